// SPDX-License-Identifier: MIT
// UARTISP.dll as a 32-bit Windows program meets it: the vendor's undecorated names,
// the 28-byte request and the 88-byte chip entries at their offsets, and a whole
// update of the in-process simulated chip followed through the status cell.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "UARTISP.h"

namespace {

// Compile-time asserts pin the struct offsets first, so a layout slip stops the build before any
// test runs. The tests then move outward: sizes as C sees them, exports looked up by name, the
// chip table read by raw byte offset, and one full update. That last test passes its settings
// through environment variables, starts the update, polls a shared byte until an end value
// appears, and only then reads the flash file.
static_assert(sizeof(void*) == 4, "the Windows build is 32-bit");
static_assert(offsetof(IspRequest, baudRate) == 8 && offsetof(IspRequest, chipIndex) == 13 &&
              offsetof(IspRequest, length) == 16 && offsetof(IspRequest, data) == 20 &&
              offsetof(IspRequest, status) == 24);
static_assert(offsetof(ChipInfo, name) == 0 && offsetof(ChipInfo, capacity) == 12);
static_assert(sizeof(IspVerifyResult) == 12 && offsetof(IspVerifyResult, firstDiffering) == 4 &&
              offsetof(IspVerifyResult, blockSize) == 8);

extern "C" int CounterLayoutsFromC(void);

TEST(UartIspDll, TheCHeadersGiveTheSameLayouts) {
    // Three sizes are packed into one number, 28, 88 and 12 giving 2808812; each is smaller than
    // its multiplier, so a mismatch shows which size moved.
    EXPECT_EQ(CounterLayoutsFromC(), (28 * 1000 + 88) * 100 + 12);
}

TEST(UartIspDll, ExportsTheVendorNames) {
    HMODULE library = LoadLibraryW(L"UARTISP.dll");
    ASSERT_NE(library, nullptr);
    for (const char* name :
         {"GetChipInfo", "UpdateMCU", "UARTISP_Identify", "UARTISP_GetUpdateDetail",
          "UARTISP_GetLastErrorDetail", "UARTISP_Verify", "UARTISP_ReadFlash", "UARTISP_Erase",
          "UARTISP_Cancel", "UARTISP_GetLastIdentity", "UARTISP_GetLastLinkCause",
          "UARTISP_SetPhaseCallback"}) {
        // GetProcAddress matches the exact spelling, so a decorated export such as _Name@4 would
        // come back null here.
        EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(library, name)), nullptr) << name;
    }
    FreeLibrary(library);
}

TEST(UartIspDll, ChipTableAtItsStride) {
    ChipInfo* table = nullptr;
    ASSERT_EQ(GetChipInfo(&table), 4u);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(table);
    // Stepping in bytes, to offset 176 for entry 2, tests the 88-byte stride itself; table[2]
    // would follow whatever size the compiler gave ChipInfo.
    const auto* target = reinterpret_cast<const ChipInfo*>(bytes + 2 * 88);
    EXPECT_STREQ(target->name, "MG82FE216");
    EXPECT_EQ(target->capacity, 16384u);
}

TEST(UartIspDll, FlashesTheSimulatedChip) {
    // The process id keeps test runs going on at the same time from sharing a flash file.
    const std::filesystem::path flash =
        std::filesystem::temp_directory_path() /
        ("counter-isp-" + std::to_string(GetCurrentProcessId()) + ".bin");
    std::filesystem::remove(flash);
    _wputenv_s(L"COUNTER_LINK", L"sim");
    _wputenv_s(L"COUNTER_SIM_SPEED", L"100");
    _wputenv_s(L"COUNTER_SIM_FLASH", flash.wstring().c_str());

    std::vector<std::uint8_t> image(1000);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // The cast wraps modulo 256: index 36 gives 255 and index 37 gives 6.
        image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    std::uint8_t cell = 0;
    IspRequest request{};
    request.baudRate = 4800;
    request.chipIndex = 2;
    request.length = static_cast<std::uint32_t>(image.size());
    request.data = image.data();
    request.status = &cell;
    // Only the low byte is compared, so the upper bits of the return value do not matter.
    ASSERT_EQ(UpdateMCU(&request) & 0xFFu, UARTISP_OK);
    std::uint8_t seen = 0;
    // The library's thread ends every update with an end value; the loop only follows it.
    for (;;) {
        // The library's thread writes this byte while the test reads it, hence the atomic access.
        seen = std::atomic_ref<std::uint8_t>(cell).load();
        if (seen == UARTISP_STATUS_DONE || seen == UARTISP_STATUS_TIMEOUT ||
            seen == UARTISP_STATUS_PROGRAM_FAILED) {
            break;
        }
        // Any value that is not an end value has to be a percentage.
        ASSERT_LE(seen, 100u);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen, UARTISP_STATUS_DONE);
    std::ifstream in(flash, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // The file holds the whole 16384-byte flash, however short the image.
    ASSERT_EQ(written.size(), 16384u);
    EXPECT_EQ(written.substr(0, image.size()), std::string(image.begin(), image.end()));
    // Bytes 1000 to 16383, beyond the image, must all be erased.
    EXPECT_EQ(written.find_first_not_of('\xFF', image.size()), std::string::npos);
    // Windows would refuse to delete the file while this stream holds it open.
    in.close();
    std::filesystem::remove(flash);
    _wputenv_s(L"COUNTER_LINK", L"");
    _wputenv_s(L"COUNTER_SIM_FLASH", L"");
}

}  // namespace
