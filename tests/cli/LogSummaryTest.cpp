// SPDX-License-Identifier: MIT
// The counting of counterctl summary over record lines written by the record's own
// writer, and the lines it must pass over without losing count of the others.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "AttemptRecord.h"
#include "Json.h"
#include "LogSummary.h"

namespace {

using counter::cli::AttemptRecord;
using counter::cli::AttemptRecordLine;
using counter::cli::Json;
using counter::cli::LogSummary;

AttemptRecord Unit(const std::string& port, const std::string& result, int status, int second) {
    AttemptRecord record;
    using namespace std::chrono;
    record.started = sys_days{year{2027} / January / 5} + seconds(second);
    record.host = "line-3";
    record.port = port;
    record.resolved = port;
    record.command = "flash";
    record.result = result;
    record.status = status;
    record.message = result == "failed" ? "Programming failed. (0xE7)" : "The chip was updated.";
    record.image = counter::cli::ImageRecord{"A6.hex", 3000, 0x1A2B, std::string(64, 'a'),
                                             std::string("/srv/A6.hex")};
    record.tags = {{"batch", "7"}};
    return record;
}

// line without its line end, as the reader hands it on
std::string Line(const AttemptRecord& record) {
    std::string line = AttemptRecordLine(record);
    line.pop_back();
    return line;
}

Json Parsed(const LogSummary& summary) {
    const std::string line = summary.JsonLine();
    EXPECT_EQ(line.back(), '\n');
    return Json::parse(line);
}

TEST(LogSummary, CountsEveryRecordByResultStatusPortImageAndTag) {
    LogSummary summary(true);
    std::vector<std::string> lines;
    lines.push_back(Line(Unit("/dev/ttyUSB1", "written", 0, 30)));
    lines.push_back(Line(Unit("/dev/ttyUSB0", "written", 0, 10)));  // the earliest, not first
    AttemptRecord failed = Unit("/dev/ttyUSB1", "failed", 5, 20);
    failed.where = "failed while programming, at the block at 0x0200";
    lines.push_back(Line(failed));
    AttemptRecord other = Unit("/dev/ttyUSB0", "written", 12, 40);  // written, log not
    other.image->path = "./A6.hex";
    other.tags = {{"batch", "8"}, {"serial", "SN1"}};
    lines.push_back(Line(other));
    AttemptRecord identify = Unit("/dev/ttyUSB2", "identified", 0, 50);
    identify.command = "identify";
    identify.image.reset();
    identify.tags.clear();
    lines.push_back(Line(identify));
    // Layout 1: no schema, no tags, no absolute path.
    lines.push_back(
        R"({"time": "2027-01-05T00:00:05.000Z", "port": "/dev/ttyUSB2", "command": "verify", )"
        R"("image": {"path": "old.hex", "length": 3, "checksum": "0x0001", "sha256": ")" +
        std::string(64, 'b') +
        R"("}, "code": "0xED", "message": "differs", "status": 10, "result": "different"})");
    // A later layout, with a key of its own and a new result.
    lines.push_back(R"({"schema": 4, "time": "2027-01-05T00:01:00.000Z", "port": "/dev/ttyUSB0", )"
                    R"("command": "flash", "status": 0, "result": "resumed", "bench": {"id": 4}})");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        summary.AddLine("units.jsonl", i + 1, lines[i]);
    }
    summary.AddFile();

    const Json out = Parsed(summary);
    EXPECT_EQ(out["records"], 7);
    EXPECT_EQ(out["badLines"], 0);
    EXPECT_EQ(out["schemas"].dump(), R"({"1":1,"3":5,"4":1})");
    EXPECT_EQ(out["first"], "2027-01-05T00:00:05.000Z");
    EXPECT_EQ(out["last"], "2027-01-05T00:01:00.000Z");
    // Most first, then by name.
    EXPECT_EQ(out["results"].dump(),
              R"({"written":3,"different":1,"failed":1,"identified":1,"resumed":1})");
    EXPECT_EQ(out["statuses"].dump(), R"({"0":4,"5":1,"10":1,"12":1})");
    EXPECT_EQ(out["ports"].dump(),
              R"([{"port":"/dev/ttyUSB0","records":3,"results":{"written":2,"resumed":1}},)"
              R"({"port":"/dev/ttyUSB1","records":2,"results":{"failed":1,"written":1}},)"
              R"({"port":"/dev/ttyUSB2","records":2,"results":{"different":1,"identified":1}}])");
    EXPECT_EQ(out["images"].dump(),
              "[{\"sha256\":\"" + std::string(64, 'a') +
                  R"(","records":4,"paths":["./A6.hex","A6.hex"]},{"sha256":")" +
                  std::string(64, 'b') + R"(","records":1,"paths":["old.hex"]}])");
    EXPECT_EQ(out["tags"].dump(), R"([{"tag":"batch=7","records":3},{"tag":"batch=8","records":1},)"
                                  R"({"tag":"serial=SN1","records":1}])");
    // Status 12 wrote the chip: not a failed unit.
    EXPECT_EQ(out["failedUnits"], 2);
    ASSERT_EQ(out["failed"].size(), 2u);
    EXPECT_EQ(out["failed"][0]["line"], 3);
    EXPECT_EQ(out["failed"][0]["where"], "failed while programming, at the block at 0x0200");
    EXPECT_EQ(out["failed"][1]["result"], "different");
    EXPECT_EQ(out["failed"][1]["where"], nullptr);
}

TEST(LogSummary, ALineWithoutARecordIsCountedAsBadAndNowhereElse) {
    struct Case {
        const char* line;
        const char* reason;
    };
    const Case cases[] = {
        {"garbage here", "not JSON"},
        {R"({"schema": 2, "port": "a"} trailing)", "not JSON"},
        {R"(["port", "a"])", "not a JSON object"},
        {R"("written")", "not a JSON object"},
        {"42", "not a JSON object"},
        {R"({"port": "a", "status": "0", "result": "written"})",
         "key status is not a whole number"},
        {R"({"port": "a", "status": 0.5})", "key status is not a whole number"},
        {R"({"port": 7, "status": 0})", "key port is not a string"},
        {R"({"port": "a", "result": ["written"]})", "key result is not a string"},
        {R"({"port": "a", "tags": {"serial": 12}})", "tag serial is not a string"},
        {R"({"port": "a", "tags": ["serial"]})", "key tags is not an object"},
        {R"({"port": "a", "image": "A6.hex"})", "key image is not an object"},
        {R"({"port": "a", "image": {"sha256": 1}})", "key image.sha256 is not a string"},
        {"{\"port\": \"\xff\"}", "not JSON"},
    };
    for (const Case& c : cases) {
        LogSummary summary(true);
        summary.AddLine("a.jsonl", 1, "");  // an empty line is no line of the log's
        summary.AddLine("a.jsonl", 2, c.line);
        const Json out = Parsed(summary);
        EXPECT_EQ(out["records"], 0) << c.line;
        EXPECT_EQ(out["badLines"], 1) << c.line;
        EXPECT_EQ(out["firstBadLines"].dump(),
                  std::string(R"([{"file":"a.jsonl","line":2,"reason":")") + c.reason + "\"}]")
            << c.line;
        EXPECT_EQ(out["results"].dump(), "{}") << c.line;
        EXPECT_EQ(out["ports"].dump(), "[]") << c.line;
        EXPECT_EQ(out["first"], nullptr) << c.line;
    }

    // A last line cut off mid-write says so; one that parses is a record all the same.
    LogSummary summary(true);
    summary.AddLine("a.jsonl", 1, R"({"schema": 2, "time": "2027-01-05T00:0)", false);
    summary.AddLine("b.jsonl", 1, R"({"port": "a", "status": 0, "result": "blank"})", false);
    // A record read as far as it goes: no status, no time, yet a failed unit.
    summary.AddLine("b.jsonl", 2, R"({"port": "a", "result": "failed"})");
    const Json out = Parsed(summary);
    EXPECT_EQ(out["records"], 2);
    EXPECT_EQ(out["firstBadLines"][0]["reason"], "cut short");
    EXPECT_EQ(out["statuses"].dump(), R"({"0":1})");
    EXPECT_EQ(out["failed"].dump(),
              R"([{"file":"b.jsonl","line":2,"time":"","port":"a","command":"","result":"failed",)"
              R"("status":null,"message":"","where":null}])");
}

TEST(LogSummary, TheTextListsTheLastFailedUnitsAndNamesTheFirstBadLines) {
    LogSummary text(false);
    LogSummary json(true);
    for (int i = 1; i <= 30; ++i) {
        for (LogSummary* summary : {&text, &json}) {
            summary->AddLine("u.jsonl", static_cast<std::uint64_t>(2 * i - 1),
                             Line(Unit("/dev/ttyUSB0", "failed", 5, i)));
            summary->AddLine("u.jsonl", static_cast<std::uint64_t>(2 * i), "{\"x\": ");
        }
    }
    text.AddFile();
    json.AddFile();
    const Json all = Parsed(json);
    EXPECT_EQ(all["failedUnits"], 30);
    EXPECT_EQ(all["failed"].size(), 30u);
    EXPECT_EQ(all["badLines"], 30);
    EXPECT_EQ(all["firstBadLines"].size(), LogSummary::kBadLinesNamed);

    const std::string out = text.Text();
    EXPECT_NE(out.find("bad lines: 30 (u.jsonl:2 not JSON; u.jsonl:4 not JSON; u.jsonl:6 not "
                       "JSON; u.jsonl:8 not JSON; u.jsonl:10 not JSON; ...)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("failed units: 30\n  ... 10 earlier ones (--json lists them all)\n"
                       "  2027-01-05T00:00:11.000Z  /dev/ttyUSB0  flash  failed  5  "
                       "Programming failed. (0xE7)\n"),
              std::string::npos)
        << out;
    const std::string last =
        "  2027-01-05T00:00:30.000Z  /dev/ttyUSB0  flash  failed  5  Programming failed. (0xE7)\n";
    EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
}

TEST(LogSummary, TheTextReadsInAStableOrder) {
    LogSummary summary(false);
    AttemptRecord b = Unit("b", "written", 0, 1);
    AttemptRecord a = Unit("a", "written", 0, 2);
    AttemptRecord odd = Unit("a\x1b[2J", "failed", 4, 3);
    odd.image.reset();
    odd.tags.clear();
    odd.message = "No chip answered.";
    summary.AddLine("u", 1, Line(b));
    summary.AddLine("u", 2, Line(a));
    summary.AddLine("u", 3, Line(odd));
    summary.AddFile();
    EXPECT_EQ(summary.Text(),
              "records: 3 in 1 file (layout 3: 3)\n"
              "bad lines: 0\n"
              "first: 2027-01-05T00:00:01.000Z\n"
              "last: 2027-01-05T00:00:03.000Z\n"
              "results: written 2, failed 1\n"
              "statuses: 0 2, 4 1\n"
              "ports:\n"
              "  a  1 (written 1)\n"
              "  a\\x1B[2J  1 (failed 1)\n"
              "  b  1 (written 1)\n"
              "images:\n"
              "  " +
                  std::string(64, 'a') +
                  "  2  A6.hex\n"
                  "tags:\n"
                  "  batch=7  2\n"
                  "failed units: 1\n"
                  "  2027-01-05T00:00:03.000Z  a\\x1B[2J  flash  failed  4  No chip answered.\n");

    // An empty log says so without a line that ends in a blank.
    LogSummary empty(false);
    empty.AddFile();
    EXPECT_EQ(empty.Text(),
              "records: 0 in 1 file\nbad lines: 0\nfirst: -\nlast: -\nresults: -\nstatuses: -\n"
              "ports:\nimages:\ntags:\nfailed units: 0\n");
}

}  // namespace
