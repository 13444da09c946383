// SPDX-License-Identifier: MIT
// BridgeMini.dll as a Windows program meets it: loaded by name, its calls found
// under the vendor's undecorated names, a session with the in-process simulated
// counter, a replay file and a connection string only UTF-16 can hold, and the
// statuses of ports that are not there. The serial session over a COM port is
// counterctl's end-to-end test (tests/cli).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BridgeMini.h"

namespace {

// Sets an environment variable for the lifetime of one scope. The destructor writes an empty
// value, which for _wputenv_s removes the variable, so a value set before the test is not brought
// back. Copying is deleted because a copy's destructor would clear the variable while the original
// still needs it.
class WideEnv {
  public:
    WideEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
        _wputenv_s(name_, value.c_str());
    }
    ~WideEnv() { _wputenv_s(name_, L""); }
    WideEnv(const WideEnv&) = delete;
    WideEnv& operator=(const WideEnv&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const wchar_t* name_;
};

// Asks twice: the call with no buffer yields the length, and one more char leaves room for the
// terminator, which the conversion to std::string relies on.
std::string Detail() {
    std::vector<char> text(MA101_GetLastErrorDetail(nullptr, 0) + 1);
    MA101_GetLastErrorDetail(text.data(), static_cast<std::uint32_t>(text.size()));
    return text.data();
}

LinkConfig Record() {
    return LinkConfig{0x0E6A, 0x0103, 500, 500, 0};
}

TEST(BridgeMiniDll, ExportsTheVendorNames) {
    HMODULE library = LoadLibraryW(L"BridgeMini.dll");
    ASSERT_NE(library, nullptr);
    for (const char* name : {"MA101_ConnectBridge", "MA101_SetMode", "MA101_ClearDevBuffer",
                             "MA101_ClearBridgeBuffer", "MA101_ReadData", "MA101_DisconnectBridge",
                             "MA101_GetLastErrorDetail", "MA101_GetStreamState"}) {
        // GetProcAddress matches the exact exported spelling, so a decorated export gives null
        // here. The cast gives gtest a plain pointer to compare.
        EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(library, name)), nullptr) << name;
    }
    FreeLibrary(library);
}

TEST(BridgeMiniDll, SessionWithTheInProcessSim) {
    const WideEnv env(L"COUNTER_LINK", L"sim:scenario=fixed,fixed=100:25:2500:100");
    LinkConfig link = Record();
    ASSERT_EQ(MA101_ConnectBridge(&link, 1), MA101_OK) << Detail();
    EXPECT_GT(link.linkHandle, 0);
    const std::uint8_t mode[4] = {0x01, 0x05, 0x00, 0x01};
    ASSERT_EQ(MA101_SetMode(&link, mode, 4), MA101_OK);
    EXPECT_EQ(MA101_ClearDevBuffer(&link), MA101_OK);
    EXPECT_EQ(MA101_ClearBridgeBuffer(&link), MA101_OK);
    // The note-count frame of 25: header C1, then blank blank 2 5 in table A.
    std::vector<std::uint8_t> got;
    // A failed read only uses up one of the 400 tries, so a silent link ends the loop instead of
    // hanging the test.
    for (int reads = 0; reads < 400 && got.size() < 200; ++reads) {
        std::uint8_t byte = 0;
        std::uint32_t count = 0;
        if (MA101_ReadData(&link, &byte, 1, &count) == MA101_OK) {
            EXPECT_EQ(count, 1u);
            got.push_back(byte);
        }
    }
    int headers = 0;
    for (std::uint8_t b : got) {
        // The whole chain of comparisons is the condition of ?:, so each byte adds 1 or 0.
        headers += b == 0xB1 || b == 0xC1 || b == 0xD1 || b == 0xE1 ? 1 : 0;
    }
    // With five-byte frames, four headers fit in as few as 16 bytes (offsets 0, 5, 10, 15), so a
    // short capture still passes.
    EXPECT_GE(headers, 4) << got.size() << " bytes";
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK);
    EXPECT_EQ(link.linkHandle, 0);
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_ERR_NOT_CONNECTED);
}

TEST(BridgeMiniDll, ReplayOfAFileWithAWideName) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        (L"counter-\u8BA1\u6570\u5668-\u0416-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / L"\u663E\u793A.bin";
    const std::vector<std::uint8_t> bytes = {0xC1, 0x00, 0x00, 0x06, 0x6D};
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the connect below opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    {
        const WideEnv speed(L"COUNTER_SIM_SPEED", L"100");
        const WideEnv env(L"COUNTER_LINK", L"replay:" + file.wstring());
        LinkConfig link = Record();
        ASSERT_EQ(MA101_ConnectBridge(&link, 1), MA101_OK) << Detail();
        std::vector<std::uint8_t> got;
        for (int reads = 0; reads < 100 && got.size() < bytes.size(); ++reads) {
            std::uint8_t buffer[8];
            std::uint32_t count = 0;
            // One read may bring fewer bytes than the file holds: 2 and then 3 would make up the
            // five. Only the first count bytes of the buffer are taken.
            if (MA101_ReadData(&link, buffer, sizeof buffer, &count) == MA101_OK) {
                got.insert(got.end(), buffer, buffer + count);
            }
        }
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK);
    }
    // The error_code overload does not throw, so a failed cleanup cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(BridgeMiniDll, ConnectFailuresByCause) {
    // A well-formed string whose port or file is absent gives MA101_ERR_NO_BRIDGE; an unknown
    // scheme or a bad option value gives MA101_ERR_BAD_LINK_STRING.
    const struct {
        const wchar_t* linkString;
        std::int32_t status;
        const char* inDetail;
    } cases[] = {
        {L"serial:COM250", MA101_ERR_NO_BRIDGE, "COM250"},
        {L"serial:\\\\.\\COM251", MA101_ERR_NO_BRIDGE, "COM251"},
        {L"replay:C:\\no\\such\\file.bin", MA101_ERR_NO_BRIDGE, "file.bin"},
        {L"usb:1", MA101_ERR_BAD_LINK_STRING, "usb:1"},
        {L"sim:seed=x", MA101_ERR_BAD_LINK_STRING, "seed"},
    };
    for (const auto& c : cases) {
        const WideEnv env(L"COUNTER_LINK", c.linkString);
        LinkConfig link = Record();
        EXPECT_EQ(MA101_ConnectBridge(&link, 1), c.status);
        EXPECT_EQ(link.linkHandle, 0);
        // The detail must name the part that failed, and it is read before another connect can
        // replace it.
        EXPECT_NE(Detail().find(c.inDetail), std::string::npos) << Detail();
    }
}

}  // namespace
