// SPDX-License-Identifier: MIT
// Verify, read back and erase over a virtual line to the simulated bootloader, and
// an update's blank blocks: proved with a range CRC instead of written. The line's
// host frames are counted, so a test sees which commands went out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChipModels.h"
#include "IspBench.h"
#include "IspSession.h"
#include "IspUpdate.h"
#include "TestSupport.h"
#include "VirtualLine.h"

namespace counter::isp {
namespace {

using test::Bench;
using test::Bytes;
using test::Erased;
using test::HostFrames;
using test::Pattern;
using test::VirtualLine;

const ChipModel& kChip = kChipModels[test::kTarget];

// An image whose blocks in `blank` are all FF, the others a pattern.
Bytes WithBlankBlocks(std::size_t size, std::initializer_list<std::size_t> blank) {
    Bytes image = Pattern(size);
    for (const std::size_t block : blank) {
        const std::size_t first = block * kChip.blockSize;
        std::fill(
            image.begin() + static_cast<std::ptrdiff_t>(first),
            image.begin() + static_cast<std::ptrdiff_t>(std::min(size, first + kChip.blockSize)),
            std::uint8_t{0xFF});
    }
    return image;
}

// After a whole erase (a chip of protocol version 2), blank blocks go out as no
// program frame at all; one CRC proves each run of them, and the flash ends up holding
// the image byte for byte. A chip of protocol version 1 cannot prove, so it gets every
// block written.
TEST(IspBlankBlocks, AreProvedNotWritten) {
    struct Case {
        const char* what;
        std::size_t size;
        std::initializer_list<std::size_t> blank;
        int programFrames;
        int crcFrames;
        const char* faults;
    };
    const Case cases[] = {
        {"no blank block", 4 * 512, {}, 4, 0, "version-2"},
        {"every other block blank", 8 * 512, {1, 3, 5, 7}, 4, 4, "version-2"},
        {"a run of three and the partial last block",
         6 * 512 + 100,
         {1, 2, 3, 6},
         3,
         2,
         "version-2"},
        {"the first block blank", 3 * 512, {0}, 2, 1, "version-2"},
        {"every block blank",
         16384,
         {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
         0,
         1,
         "version-2"},
        {"a chip of version 1", 8 * 512, {1, 3, 5, 7}, 8, 0, "version-1"},
    };
    for (const Case& c : cases) {
        // The flash held something else before: the erase, not luck, makes it blank.
        Bench bench(c.faults, Pattern(kChip.capacity));
        const Bytes image = WithBlankBlocks(c.size, c.blank);
        EXPECT_EQ(bench.Update(image), UARTISP_STATUS_DONE) << c.what;
        const Bytes flash = bench.Flash();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << c.what;
        EXPECT_EQ(std::count(flash.begin() + static_cast<std::ptrdiff_t>(image.size()), flash.end(),
                             0xFF),
                  static_cast<std::ptrdiff_t>(flash.size() - image.size()))
            << c.what;
        EXPECT_EQ(bench.frames.Of(Command::Program), c.programFrames) << c.what;
        EXPECT_EQ(bench.frames.Of(Command::RangeCrc), c.crcFrames) << c.what;
        const IspUpdateDetail detail = CurrentUpdateDetail();
        EXPECT_EQ(detail.bytesDone, image.size()) << c.what << ": written or proved";
    }
}

// A blank block that is not blank after the erase (the chip's CRC sees a flipped bit
// there) fails the update of a version-2 chip as a block that read back wrong, naming
// it; a flipped bit in a block that is written is not seen by the update at all.
TEST(IspBlankBlocks, AProofThatFailsEndsTheUpdate) {
    struct Case {
        const char* faults;
        std::uint8_t end;
        std::uint32_t failedAddress;
    };
    const Bytes image = WithBlankBlocks(8 * 512, {2, 3, 5});
    for (const Case& c :
         {Case{"version-2,readback:1024", UARTISP_STATUS_PROGRAM_FAILED, 1024},
          Case{"version-2,readback:2047", UARTISP_STATUS_PROGRAM_FAILED, 1024},
          Case{"version-2,readback:2560", UARTISP_STATUS_PROGRAM_FAILED, 2560},
          Case{"version-2,readback:2048", UARTISP_STATUS_DONE, UARTISP_NO_ADDRESS},
          Case{"version-2,readback:4096", UARTISP_STATUS_DONE, UARTISP_NO_ADDRESS}}) {
        Bench bench(c.faults);
        EXPECT_EQ(bench.Update(image), c.end) << c.faults;
        EXPECT_EQ(CurrentUpdateDetail().failedAddress, c.failedAddress) << c.faults;
    }
}

// Progress counts proved bytes as they are proved, so the percentage rises to 100
// whether blocks are written or proved.
TEST(IspBlankBlocks, ProgressCountsProvedBytes) {
    Bench bench;
    const UpdateEnvironment& env = bench.env;
    link::OpenResult opened = env.open();
    ASSERT_EQ(opened.transport->SetLineRate(4800), link::LinkStatus::Ok);
    IspSession session(*opened.transport, kChip, 4800, env.now);
    ASSERT_EQ(session.Handshake(), StepResult::Done());
    ASSERT_EQ(session.CheckIdentity(), StepResult::Done());
    ASSERT_EQ(session.Erase(), StepResult::Done());
    std::vector<int> progress;
    const Bytes image = WithBlankBlocks(4 * 512, {0, 1});
    ASSERT_EQ(
        session.Program(image, [&](const ProgramProgress& p) { progress.push_back(p.percent); }),
        StepResult::Done());
    EXPECT_EQ(progress, (std::vector<int>{50, 75, 100}));
}

struct Verified {
    std::uint8_t code;
    IspVerifyResult result;
};

Verified Verify(Bench& bench, const Bytes& image) {
    const IspRequest request = bench.Request(image);
    IspVerifyResult result{};
    const std::uint8_t code = VerifyChip(&request, &result, bench.env);
    return {code, result};
}

// Verify compares the whole flash with the image followed by FF, what an update
// leaves: a flipped byte names its block and the count of such blocks, old bytes past
// the image's end differ too. The CRCs of the blocks find what differs, and every run
// of agreeing blocks is proved by a digest (the whole flash's alone when it agrees).
// Nothing is written.
TEST(IspVerify, NamesTheFirstDifferingBlockAndCounts) {
    struct Case {
        const char* what;
        std::size_t imageSize;
        std::vector<std::size_t> flipped;
        std::uint8_t code;
        std::uint32_t differing;
        std::uint32_t first;
        int digests;
    };
    const Case cases[] = {
        {"the same", 16384, {}, 0, 0, UARTISP_NO_ADDRESS, 1},
        {"the same, shorter than the flash", 1000, {}, 0, 0, UARTISP_NO_ADDRESS, 1},
        {"the first byte", 16384, {0}, UARTISP_ERR_DIFFERENT, 1, 0, 1},
        {"the last byte of block 0", 16384, {511}, UARTISP_ERR_DIFFERENT, 1, 0, 1},
        {"the first byte of block 1", 16384, {512}, UARTISP_ERR_DIFFERENT, 1, 512, 2},
        {"the last byte", 16384, {16383}, UARTISP_ERR_DIFFERENT, 1, 15872, 1},
        {"three blocks", 16384, {9000, 700, 9001, 16000}, UARTISP_ERR_DIFFERENT, 3, 512, 3},
        {"inside a partial last block", 1000, {999}, UARTISP_ERR_DIFFERENT, 1, 512, 2},
        {"old bytes past the image's end", 1000, {1000, 5000}, UARTISP_ERR_DIFFERENT, 2, 512, 3},
    };
    for (const Case& c : cases) {
        const Bytes image = Pattern(c.imageSize);
        Bytes flash = image;
        flash.resize(kChip.capacity, 0xFF);
        for (const std::size_t at : c.flipped) {
            flash[at] ^= 0x80;
        }
        Bench bench({}, flash);
        const Verified v = Verify(bench, image);
        EXPECT_EQ(v.code, c.code) << c.what;
        EXPECT_EQ(v.result.blocksDiffering, c.differing) << c.what;
        EXPECT_EQ(v.result.firstDiffering, c.first) << c.what;
        EXPECT_EQ(v.result.blockSize, 512u) << c.what;
        EXPECT_EQ(bench.Flash(), flash) << c.what << ": nothing written";
        EXPECT_EQ(bench.frames.Of(Command::Program) + bench.frames.Of(Command::Erase), 0) << c.what;
        EXPECT_EQ(bench.frames.Of(Command::BlockCrcs), c.code == 0 ? 0 : 8) << c.what;
        EXPECT_EQ(bench.frames.Of(Command::Digest), c.digests) << c.what;
        EXPECT_EQ(CurrentUpdateDetail().bytesDone, kChip.capacity) << c.what;
        EXPECT_EQ(CurrentUpdateDetail().phase,
                  c.code == 0 ? UARTISP_PHASE_DONE : UARTISP_PHASE_VERIFYING)
            << c.what;
    }
}

// Adding the CRC's polynomial (x^16 + x^12 + x^5 + 1: bytes 01 10 21) anywhere into
// the flash keeps every CRC over it. A chip of version 3 is caught by its digest under
// the call's own key; one of version 2 has only its CRCs to go by, which is all it
// promises.
TEST(IspVerify, AChangeThatKeepsEveryCrcIsFoundByTheDigest) {
    const Bytes image = Pattern(kChip.capacity);
    Bytes flash = image;
    flash[9 * 512 + 100] ^= 0x01;
    flash[9 * 512 + 101] ^= 0x10;
    flash[9 * 512 + 102] ^= 0x21;
    const auto block9 = [](const Bytes& bytes) { return std::span(bytes).subspan(9 * 512, 512); };
    ASSERT_EQ(Crc16(block9(flash)), Crc16(block9(image)));
    ASSERT_EQ(Crc16(flash), Crc16(image));

    Bench bench({}, flash);
    const Verified v = Verify(bench, image);
    EXPECT_EQ(v.code, UARTISP_ERR_DIFFERENT);
    EXPECT_EQ(v.result.blocksDiffering, 1u);
    EXPECT_EQ(v.result.firstDiffering, 9u * 512);

    Bench older("version-2", flash);
    EXPECT_EQ(Verify(older, image).code, 0);
    EXPECT_EQ(older.frames.Of(Command::Digest), 0);
}

// A chip that reads back wrong at one address fails the verify of the block that
// holds it, though its flash is right.
TEST(IspVerify, AChipThatReadsBackWrongDiffers) {
    const Bytes image = Pattern(4096);
    Bench bench("readback:1500", image);
    const Verified v = Verify(bench, image);
    EXPECT_EQ(v.code, UARTISP_ERR_DIFFERENT);
    EXPECT_EQ(v.result.blocksDiffering, 1u);
    EXPECT_EQ(v.result.firstDiffering, 1024u);
    EXPECT_EQ(LastErrorDetail(), "1 of 32 blocks differ from the image, the first at 0x0400");
}

// A flash update and then a verify of the same image says the same.
TEST(IspVerify, AfterAnUpdateSaysSame) {
    Bench bench;
    const Bytes image = WithBlankBlocks(10000, {4, 5});
    ASSERT_EQ(bench.Update(image), UARTISP_STATUS_DONE);
    EXPECT_EQ(Verify(bench, image).code, 0);
}

// The read gives the flash byte for byte, in pieces of at most 253 bytes.
TEST(IspRead, GivesTheFlashByteForByte) {
    const Bytes flash = Pattern(kChip.capacity);
    Bench bench({}, flash);
    const IspRequest request = bench.Request({});
    Bytes buffer(kChip.capacity + 10, 0x00);
    std::uint32_t length = 1;
    ASSERT_EQ(ReadChip(&request, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &length,
                       bench.env),
              0)
        << LastErrorDetail();
    EXPECT_EQ(length, kChip.capacity);
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), buffer.begin()));
    EXPECT_EQ(bench.frames.Of(Command::Read), static_cast<int>((kChip.capacity + 252) / 253));
    EXPECT_EQ(CurrentUpdateDetail().bytesDone, kChip.capacity);
}

// Erase leaves all FF and proves it with one CRC; a chip whose read-back is wrong is
// not blank after it.
TEST(IspErase, LeavesTheFlashBlank) {
    struct Case {
        const char* faults;
        std::uint8_t code;
    };
    for (const Case c : {Case{"", 0}, Case{"readback:16383", UARTISP_ERR_ERASE},
                         Case{"erase", UARTISP_ERR_ERASE}}) {
        Bench bench(c.faults, Pattern(kChip.capacity));
        const IspRequest request = bench.Request({});
        EXPECT_EQ(EraseChip(&request, bench.env), c.code) << c.faults;
        if (c.code == 0) {
            EXPECT_EQ(bench.Flash(), Erased()) << c.faults;
        }
        EXPECT_EQ(bench.frames.Of(Command::Program), 0) << c.faults;
    }
}

// A stop that comes once the chip's identity is in, before the erase frame goes out,
// leaves the chip untouched, and the phase the call keeps (connecting) says so. A stop
// is for good, so this runs in a process of its own.
TEST(IspEraseDeathTest, AStopBeforeTheEraseFrameKeepsThePhaseConnecting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Stops every session of the process as soon as the identity reply is read.
    class StopAfterIdentity final : public link::Transport {
      public:
        explicit StopAfterIdentity(std::unique_ptr<link::Transport> inner)
            : inner_(std::move(inner)) {}
        link::LinkStatus SetLineRate(std::uint32_t baud) override {
            return inner_->SetLineRate(baud);
        }
        link::LinkStatus Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                              std::size_t& got) override {
            const link::LinkStatus status = inner_->Read(buffer, timeout, got);
            for (std::size_t i = 0; i < got; ++i) {
                replies_.Push(buffer[i]);
            }
            while (const auto frame = replies_.Next()) {
                if (frame->command == static_cast<std::uint8_t>(Command::Identify)) {
                    CancelEverything();
                }
            }
            return status;
        }
        link::LinkStatus Write(std::span<const std::uint8_t> bytes,
                               std::chrono::milliseconds timeout) override {
            return inner_->Write(bytes, timeout);
        }
        link::LinkStatus DiscardInput() override { return inner_->DiscardInput(); }
        std::string Describe() const override { return inner_->Describe(); }

      private:
        std::unique_ptr<link::Transport> inner_;
        FrameParser replies_{FrameKind::Reply, 255};
    };
    EXPECT_EXIT(
        {
            const Bytes flash = Pattern(kChip.capacity);
            Bench bench({}, flash);
            const auto open = bench.env.open;
            bench.env.open = [open] {
                link::OpenResult opened = open();
                opened.transport = std::make_unique<StopAfterIdentity>(std::move(opened.transport));
                return opened;
            };
            const IspRequest request = bench.Request({});
            const bool untouched = EraseChip(&request, bench.env) != 0 &&
                                   bench.frames.Of(Command::Identify) > 0 &&
                                   bench.frames.Of(Command::Erase) == 0 && bench.Flash() == flash &&
                                   CurrentUpdateDetail().phase == UARTISP_PHASE_CONNECTING;
            std::_Exit(untouched ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A chip of protocol version 1 updates as ever, but none of the read-back calls
// touches it beyond the wake-up and identity: 0xEC, and its flash as it was.
TEST(IspReadBack, AVersionOneChipCannotBeReadBack) {
    const Bytes flash = Pattern(kChip.capacity);
    Bench bench("version-1", flash);
    const Bytes image = Pattern(2000);
    const IspRequest request = bench.Request(image);
    IspVerifyResult result{};
    EXPECT_EQ(VerifyChip(&request, &result, bench.env), UARTISP_ERR_NO_READBACK);
    EXPECT_EQ(LastErrorDetail(), "this chip cannot be read back (bootloader protocol version 1)");
    EXPECT_EQ(result.firstDiffering, UARTISP_NO_ADDRESS);
    Bytes buffer(kChip.capacity);
    std::uint32_t length = 7;
    EXPECT_EQ(ReadChip(&request, buffer.data(), kChip.capacity, &length, bench.env),
              UARTISP_ERR_NO_READBACK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(EraseChip(&request, bench.env), UARTISP_ERR_NO_READBACK);
    EXPECT_EQ(bench.Flash(), flash);
    EXPECT_EQ(bench.frames.Of(Command::RangeCrc) + bench.frames.Of(Command::Read) +
                  bench.frames.Of(Command::Erase),
              0);
    IspIdentity identity{};
    EXPECT_EQ(IdentifyChip(&request, &identity, bench.env), 0);
    EXPECT_EQ(identity.protocolVersion, 1);
    EXPECT_EQ(bench.Update(image), UARTISP_STATUS_DONE);
}

// Refused before the link is touched, as UpdateMCU's requests are.
TEST(IspReadBack, BadRequestsAreRefused) {
    Bench bench;
    const Bytes image = Pattern(100);
    IspRequest good = bench.Request(image);
    IspRequest badIndex = good;
    badIndex.chipIndex = 9;
    IspRequest badRate = good;
    badRate.baudRate = 115200;
    IspRequest empty = good;
    empty.length = 0;
    IspRequest tooLong = good;
    tooLong.length = kChip.capacity + 1;
    IspVerifyResult result{};
    Bytes buffer(kChip.capacity);
    std::uint32_t length = 0;
    struct Case {
        const char* what;
        std::uint8_t code;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {"verify: no request", VerifyChip(nullptr, &result, bench.env), UARTISP_ERR_PROGRAM},
        {"verify: no result", VerifyChip(&good, nullptr, bench.env), UARTISP_ERR_PROGRAM},
        {"verify: bad index", VerifyChip(&badIndex, &result, bench.env), UARTISP_ERR_MODEL},
        {"verify: bad rate", VerifyChip(&badRate, &result, bench.env), UARTISP_ERR_BAUD},
        {"verify: empty image", VerifyChip(&empty, &result, bench.env), UARTISP_ERR_PROGRAM},
        {"verify: image too long", VerifyChip(&tooLong, &result, bench.env), UARTISP_ERR_PROGRAM},
        {"read: buffer one short",
         ReadChip(&good, buffer.data(), kChip.capacity - 1, &length, bench.env),
         UARTISP_ERR_PROGRAM},
        {"read: no buffer", ReadChip(&good, nullptr, kChip.capacity, &length, bench.env),
         UARTISP_ERR_PROGRAM},
        {"read: no length", ReadChip(&good, buffer.data(), kChip.capacity, nullptr, bench.env),
         UARTISP_ERR_PROGRAM},
        {"read: bad rate", ReadChip(&badRate, buffer.data(), kChip.capacity, &length, bench.env),
         UARTISP_ERR_BAUD},
        {"erase: no request", EraseChip(nullptr, bench.env), UARTISP_ERR_PROGRAM},
        {"erase: bad index", EraseChip(&badIndex, bench.env), UARTISP_ERR_MODEL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, c.expected) << c.what;
    }
    EXPECT_TRUE(bench.frames.counts.empty()) << "nothing reached the line";
}

}  // namespace
}  // namespace counter::isp
