// SPDX-License-Identifier: MIT
// The unit record: its line byte for byte as scripts and logs read it, every key in
// its place, a refusal's nulls; and its time, UTC to the millisecond for fixed time
// points, a leap day and the moments around 1970, where the division of negative times
// rounds the wrong way.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "AttemptRecord.h"

namespace {

counter::cli::AttemptRecord Verified() {
    counter::cli::AttemptRecord record;
    record.started =
        std::chrono::system_clock::time_point{std::chrono::milliseconds(1'700'000'000'123)};
    record.host = "bench-1";
    record.port = "/dev/kelvray-counter";
    record.resolved = "/dev/ttyUSB0";
    record.command = "verify";
    record.attempt = 2;
    record.chip = counter::cli::ChipRecord{"MG82FE216", 16384, 512, "82 F2 16", 3, 57600};
    record.image = counter::cli::ImageRecord{"fw\tA6.hex", 3000, 0x1A2B, std::string(64, 'a'),
                                             "/srv/line 2/fw\tA6.hex"};
    record.baud = 57600;
    record.code = 0xED;
    record.message = "2 blocks differ";
    record.status = 10;
    record.result = "different";
    record.phase = "verifying";
    record.seconds = 1.5;
    record.version = "1.0.0.1";
    record.detail = "CRC";
    record.verify = counter::cli::VerifyRecord{2, "0x0400", 512};
    record.phases = {"connecting", "verifying", "connecting", "verifying"};
    return record;
}

TEST(AttemptRecordLine, HoldsEveryKeyInItsPlace) {
    const std::string keysOfEveryRecord =
        R"({"schema": 3, "time": "2023-11-14T22:13:20.123Z", "host": "bench-1", )"
        R"("port": "/dev/kelvray-counter", "resolved": "/dev/ttyUSB0", "command": "verify", )"
        R"("attempt": 2, "chip": {"name": "MG82FE216", "capacity": 16384, "blockSize": 512, )"
        R"("identity": "82 F2 16", "protocolVersion": 3, "maxBaud": 57600}, )"
        R"("image": {"path": "fw\u0009A6.hex", "absolute": "/srv/line 2/fw\u0009A6.hex", )"
        R"("length": 3000, "checksum": "0x1A2B", "sha256": ")" +
        std::string(64, 'a') +
        R"("}, "baud": 57600, "code": "0xED", "message": "2 blocks differ", "status": 10, )"
        R"("result": "different", "phase": "verifying", "seconds": 1.500, "version": "1.0.0.1")";
    EXPECT_EQ(
        counter::cli::AttemptRecordLine(Verified()),
        keysOfEveryRecord +
            R"(, "station": null, "detail": "CRC", "blocksDiffering": 2, "firstDiffering": "0x0400", )"
            R"("blockSize": 512, "phases": ["connecting", "verifying"]})"
            "\n");

    // Each key that only some records hold, alone, where it stands among the others.
    counter::cli::AttemptRecord read = Verified();
    read.detail.clear();
    read.verify->firstDiffering.reset();
    read.phases.clear();
    read.where = "failed while reading, at the block at 0x0200";
    read.format = "hex";
    read.tags = {{"serial", "SN-0042"}, {"operator", "Zhāng \"Wei\""}, {"empty", ""}};
    read.station = counter::cli::StationRecord{"/dev/serial/by-path/fixture-3", 12};
    read.hook = counter::cli::HookRecord{"on-fail", 3, "exited"};
    EXPECT_EQ(counter::cli::AttemptRecordLine(read),
              keysOfEveryRecord +
                  R"(, "station": {"fixture": "/dev/serial/by-path/fixture-3", "unit": 12}, )"
                  R"("where": "failed while reading, at the block at 0x0200", )"
                  R"("blocksDiffering": 2, "firstDiffering": null, "blockSize": 512, )"
                  R"("format": "hex", "tags": {"serial": "SN-0042", "operator": )"
                  R"("Zhāng \"Wei\"", "empty": ""}, )"
                  R"("hook": {"command": "on-fail", "status": 3, "ending": "exited"}})"
                  "\n");
    // A hook that did not exit by itself has no status.
    read.hook = counter::cli::HookRecord{"on-pass", std::nullopt, "timed out"};
    const std::string line = counter::cli::AttemptRecordLine(read);
    EXPECT_EQ(line.substr(line.find(R"("hook")")),
              R"("hook": {"command": "on-pass", "status": null, "ending": "timed out"}})"
              "\n");
}

// Refused before the port was opened: no chip, no image, no code and no phase, each
// null, and none of the keys that only some records hold.
TEST(AttemptRecordLine, ARefusalSaysNullWhereNothingCame) {
    counter::cli::AttemptRecord record;
    record.started = std::chrono::system_clock::time_point{};
    record.host = "";
    record.port = "auto";
    record.resolved = "auto";
    record.command = "flash";
    record.refused = true;
    record.code = 0x12;
    record.phase = "connecting";
    record.message = "the image is not safe to flash: it ends inside the bootloader";
    record.status = 1;
    record.result = "refused";
    record.seconds = 0.0004;
    record.version = "1.0.0.1";
    EXPECT_EQ(counter::cli::AttemptRecordLine(record),
              R"({"schema": 3, "time": "1970-01-01T00:00:00.000Z", "host": "", "port": "auto", )"
              R"("resolved": "auto", "command": "flash", "attempt": 1, "chip": null, )"
              R"("image": null, "baud": 0, "code": null, "message": "the image is not safe to )"
              R"(flash: it ends inside the bootloader", "status": 1, "result": "refused", )"
              R"("phase": null, "seconds": 0.000, "version": "1.0.0.1", "station": null})"
              "\n");
}

// --tag's words: the bounds of KEY and VALUE on both sides, a VALUE's bytes counted
// (not its characters) and checked as UTF-8.
TEST(RecordTags, AWordIsTakenOnlyWithinItsBounds) {
    struct Case {
        std::string word;
        bool taken;
    };
    const std::string eAcute = "\xC3\xA9";  // two bytes
    std::string fullValue;
    for (int i = 0; i < 128; ++i) {
        fullValue += eAcute;
    }
    const Case cases[] = {
        {"serial=SN-0042", true},
        {"Line_2.batch-7=x", true},
        {"k=", true},
        {"k=a=b", true},
        {std::string(64, 'k') + "=v", true},
        {std::string(65, 'k') + "=v", false},
        {"=v", false},
        {"novalue", false},
        {"bad key=1", false},
        {"k\xC3\xA9=1", false},
        {"k/x=1", false},
        {"k=" + fullValue, true},
        {"k=" + fullValue + "x", false},
        {"k=" + std::string(256, 'v'), true},
        {"k=\xFF", false},
        {"k=ab\xC3", false},
        {"k=\xED\xA0\x80", false},  // a surrogate
        {"k=\xC0\xAF", false},      // an overlong '/'
    };
    for (const Case& c : cases) {
        EXPECT_EQ(counter::cli::TagProblem(c.word).empty(), c.taken) << c.word;
    }
    // The refusal shows a control character escaped, never raw to the terminal.
    EXPECT_EQ(counter::cli::TagProblem("a\x1B[2J"), "'a\\x1B[2J' is no KEY=VALUE");
}

TEST(RecordTags, AKeyGivenAgainKeepsItsPlaceAndTakesTheLastValue) {
    const std::string words[] = {"serial=SN1", "operator=wei", "serial=SN2", "note=a=b"};
    const counter::cli::RecordTags expected = {
        {"serial", "SN2"}, {"operator", "wei"}, {"note", "a=b"}};
    EXPECT_EQ(counter::cli::TagsOf(words), expected);
    EXPECT_TRUE(counter::cli::TagsOf({}).empty());
}

TEST(UnitRecordTime, IsUtcToTheMillisecond) {
    using std::chrono::milliseconds;
    struct Case {
        long long sinceEpoch;  // milliseconds
        const char* shown;
    };
    for (const Case& c :
         {Case{0, "1970-01-01T00:00:00.000Z"}, Case{1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
          Case{1'709'208'000'500, "2024-02-29T12:00:00.500Z"},
          Case{1'798'761'599'999, "2026-12-31T23:59:59.999Z"}, Case{-1, "1969-12-31T23:59:59.999Z"},
          Case{-86'400'000, "1969-12-31T00:00:00.000Z"},
          Case{-2'592'000'001, "1969-12-01T23:59:59.999Z"}}) {
        const std::chrono::system_clock::time_point at{milliseconds(c.sinceEpoch)};
        EXPECT_EQ(counter::cli::UtcTime(at), c.shown) << c.sinceEpoch;
    }
}

}  // namespace
