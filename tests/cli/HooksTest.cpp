// SPDX-License-Identifier: MIT
// --on-pass and --on-fail end to end: counterctl against the in-process simulated
// counter, and against counter-sim processes for several ports, with hooks that are
// small shell scripts writing what they were given into files of the test's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Hook.h"
#include "Sha256.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

using counter::test::ReadFile;
using counter::test::ShellQuote;
using Result = counter::test::CommandResult;

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The value of NAME in a file of env(1)'s lines; "(unset)" when it has none.
std::string Variable(const std::string& environment, const std::string& name) {
    for (const std::string& line : Lines(environment)) {
        if (line.rfind(name + "=", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return "(unset)";
}

// A process that is gone, or a zombie waiting for init.
bool Gone(const std::string& pid) {
    const std::string state = ReadFile("/proc/" + pid + "/stat");
    return state.empty() || state.find(") Z ") != std::string::npos;
}

class Hooks : public ::testing::Test {
  protected:
    fs::path WriteImage(const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(i * 13 + 7);
        }
        return folder_.Write(name, bytes);
    }

    // counterctl in the test's folder with the simulated counter; env adds variables.
    Result Run(const std::string& args, const std::string& env = "") const {
        return counter::test::RunCommand(
            "cd " + ShellQuote(dir_) +
                " && env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG COUNTER_LANG=en "
                "COUNTER_LINK=sim COUNTER_SIM_SPEED=100 COUNTER_SIM_FLASH='" +
                flash_.string() + "' " + env + " '" COUNTERCTL "' " + args,
            dir_);
    }

    std::string Read(const std::string& name) const { return ReadFile(dir_ / name); }
    bool Exists(const std::string& name) const { return fs::exists(dir_ / name); }

    const counter::test::TempDir folder_{"hooks"};
    const fs::path dir_ = folder_.path();
    const fs::path flash_ = dir_ / "flash.bin";
};

// A unit that passed runs --on-pass alone, once, with the record's facts in its
// environment (a tag's KEY mapped to a name, its VALUE never spliced into the shell's
// text) and the record as logged, before the hook, on its stdin. Its stdout goes to
// stderr, so --json stdout holds the record alone, which tells how the hook ended.
TEST_F(Hooks, APassRunsOnlyOnPassWithTheRecordsFactsAndTheRecordOnItsInput) {
    const fs::path image = WriteImage("A6_V12.bin", 3000);
    const Result run =
        Run("flash --json --log units.log --tag serial-no=SN-0042 --tag op.name='$(touch "
            "spliced)' --on-pass 'env > pass.env; cat > pass.in; echo lamp green' "
            "--on-fail 'touch fail.ran' A6_V12.bin",
            "COUNTERCTL_TAG_stale=old");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(Exists("fail.ran"));
    EXPECT_FALSE(Exists("spliced"));
    EXPECT_NE(run.err.find("\nlamp green\n"), std::string::npos) << run.err;
    EXPECT_EQ(Count(run.out, "\n"), 1u) << run.out;

    const std::string environment = Read("pass.env");
    const std::string sha = counter::Sha256Hex(counter::test::ReadBytes(image));
    const std::pair<const char*, std::string> expected[] = {
        {"COUNTERCTL_PORT", "auto"},
        {"COUNTERCTL_RESULT", "written"},
        {"COUNTERCTL_STATUS", "0"},
        {"COUNTERCTL_CHIP", "MG82FE216"},
        {"COUNTERCTL_IMAGE_SHA256", sha},
        {"COUNTERCTL_COMMAND", "flash"},
        {"COUNTERCTL_TAG_serial_no", "SN-0042"},
        {"COUNTERCTL_TAG_op_name", "$(touch spliced)"},
    };
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(Variable(environment, name), value) << name;
    }
    EXPECT_EQ(Variable(environment, "COUNTERCTL_TAG_stale"), "(unset)") << "no tag of this run";

    const std::string hook =
        R"(, "hook": {"command": "on-pass", "status": 0, "ending": "exited"}})";
    const std::string logged = Read("units.log");
    EXPECT_EQ(logged, run.out);
    ASSERT_NE(logged.find(hook), std::string::npos) << logged;
    // The input is the same line without the hook's own key.
    EXPECT_EQ(Read("pass.in"), logged.substr(0, logged.find(hook)) + "}\n");
}

// The hook's environment is this process's with the facts set, less what would
// mislead it: tags of another run, and the port that makes a counterctl a port's
// process. Windows compares names without case.
TEST(HookEnvironment, SetsTheFactsAndDropsWhatIsNotThisRuns) {
    using Words = std::vector<std::string>;
    const Words current = {"PATH=/bin",
                           "COUNTERCTL_TAG_old=1",
                           "COUNTERCTL_CHILD_PORT=/dev/a",
                           "=C:=C:\\work",
                           "counterctl_tag_lower=2",
                           "COUNTERCTL_PORT=stale",
                           "COUNTERCTL_PORTS=kept"};
    const std::vector<counter::cli::EnvironmentVariable> facts = {{"COUNTERCTL_PORT", "sim"},
                                                                  {"COUNTERCTL_TAG_serial", "7"}};
    EXPECT_EQ(counter::cli::HookEnvironment(current, facts, false),
              (Words{"PATH=/bin", "=C:=C:\\work", "counterctl_tag_lower=2", "COUNTERCTL_PORTS=kept",
                     "COUNTERCTL_PORT=sim", "COUNTERCTL_TAG_serial=7"}));
    EXPECT_EQ(counter::cli::HookEnvironment(current, facts, true),
              (Words{"PATH=/bin", "=C:=C:\\work", "COUNTERCTL_PORTS=kept", "COUNTERCTL_PORT=sim",
                     "COUNTERCTL_TAG_serial=7"}));
    EXPECT_EQ(counter::cli::TagVariableName("op.name-2_x"), "COUNTERCTL_TAG_op_name_2_x");
}

// Each chip command tells its own facts; the ones without an image leave its hash empty.
TEST_F(Hooks, EachCommandTellsItsResultAndImage) {
    const fs::path image = WriteImage("fw.bin", 3000);
    ASSERT_EQ(Run("flash fw.bin").status, 0);
    const std::string sha = counter::Sha256Hex(counter::test::ReadBytes(image));
    struct Case {
        std::string args;
        std::string result;
        bool image;
    };
    const Case cases[] = {
        {"identify", "identified", false}, {"verify fw.bin", "same", true},
        {"read back.bin", "read", true},   {"read -", "read", true},
        {"erase", "blank", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove(dir_ / "pass.env");
        const Result run = Run("-q " + c.args + " --on-pass 'env > pass.env'");
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string environment = Read("pass.env");
        EXPECT_EQ(Variable(environment, "COUNTERCTL_COMMAND"), c.args.substr(0, c.args.find(' ')));
        EXPECT_EQ(Variable(environment, "COUNTERCTL_RESULT"), c.result);
        EXPECT_EQ(Variable(environment, "COUNTERCTL_CHIP"), "MG82FE216");
        const std::string hash = Variable(environment, "COUNTERCTL_IMAGE_SHA256");
        if (!c.image) {
            EXPECT_EQ(hash, "");
        } else if (c.result != "read") {
            EXPECT_EQ(hash, sha);
        } else {
            EXPECT_EQ(hash.size(), 64u) << hash;  // of the chip's whole flash
        }
    }
}

// A unit that failed runs --on-fail alone, once for all its attempts, with the unit's
// status: a failed write retried, a verify that found the chip different and an image
// refused before the link opened. The last record of the unit carries the hook.
TEST_F(Hooks, AFailureRunsOnlyOnFailOnceForTheUnit) {
    WriteImage("fw.bin", 3000);
    folder_.Write("empty.bin", "");
    struct Case {
        std::string args;
        std::string env;
        int status;
        std::string result;
        std::size_t records;
    };
    const Case cases[] = {
        {"flash --retries 1 fw.bin", "COUNTER_SIM_FAULT=verify:1", 5, "failed", 2},
        {"verify fw.bin", "", 10, "different", 1},
        {"flash empty.bin", "", 1, "refused", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove(dir_ / "units.log");
        fs::remove(dir_ / "fail.txt");
        fs::remove(flash_);
        const Result run = Run("-q " + c.args +
                                   " --log units.log --on-pass 'touch pass.ran' --on-fail 'echo "
                                   "\"$COUNTERCTL_STATUS $COUNTERCTL_RESULT\" >> fail.txt'",
                               c.env);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_FALSE(Exists("pass.ran"));
        EXPECT_EQ(Read("fail.txt"), std::to_string(c.status) + " " + c.result + "\n");
        const std::vector<std::string> records = Lines(Read("units.log"));
        ASSERT_EQ(records.size(), c.records);
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(Count(records[i], R"("hook": {"command": "on-fail", "status": 0)"),
                      i + 1 == records.size() ? 1u : 0u)
                << records[i];
        }
    }
}

// A hook that fails, is killed or hangs past --hook-timeout is said once on stderr and
// recorded, and the unit's result and the command's status stand. A hung hook is
// killed with what it started.
TEST_F(Hooks, AHookThatFailsOrHangsIsSaidAndRecordedAndTheStatusStands) {
    struct Case {
        std::string hook;
        std::string said;
        std::string recorded;
    };
    const Case cases[] = {
        {"cat > /dev/null; exit 3", "counterctl: --on-pass hook ended with status 3\n",
         R"("hook": {"command": "on-pass", "status": 3, "ending": "exited"})"},
        {"kill -KILL $$", "counterctl: --on-pass hook was killed by SIGKILL\n",
         R"("hook": {"command": "on-pass", "status": null, "ending": "killed by SIGKILL"})"},
        {"sleep 600 & echo $! > left.pid; wait",
         "counterctl: --on-pass hook was killed after 0.3 s (--hook-timeout)\n",
         R"("hook": {"command": "on-pass", "status": null, "ending": "timed out"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hook);
        const Result run =
            Run("-q identify --json --hook-timeout 0.3 --on-pass " + ShellQuote(c.hook));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, c.said);
        EXPECT_NE(run.out.find(R"("result": "identified")"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.recorded), std::string::npos) << run.out;
    }
    const std::string left = Read("left.pid");
    ASSERT_FALSE(left.empty());
    EXPECT_TRUE(counter::test::WaitFor([&] { return Gone(left.substr(0, left.find('\n'))); }))
        << "what the hook started is killed with it";
}

// A stop while the hook runs ends the hook with what it started, and the command as a
// stop does, with the record logged. Sent once the hook has started what it waits on.
TEST_F(Hooks, AStopWhileAHookRunsEndsItAndTheCommand) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const fs::path child = dir_ / ("run-" + std::to_string(signal));
        fs::create_directories(child);
        counter::test::Child identify(
            {COUNTERCTL, "identify", "--log", (child / "units.log").string(), "--on-pass",
             "sleep 600 & echo $! > " + ShellQuote(child / "left.pid") + "; wait"},
            {{"COUNTER_LANG", "en"},
             {"COUNTER_LINK", "sim"},
             {"COUNTER_SIM_SPEED", "100"},
             {"COUNTER_SIM_FLASH", flash_.string()}},
            child, false);
        ASSERT_TRUE(counter::test::WaitFor([&] {
            return ReadFile(child / "left.pid").find('\n') != std::string::npos;
        })) << identify.Stderr();
        identify.Signal(signal);
        EXPECT_EQ(identify.Wait(std::chrono::milliseconds(20000)), 9) << identify.Stderr();
        EXPECT_NE(identify.Stderr().find(std::string("counterctl: interrupted by ") +
                                         (signal == SIGTERM ? "SIGTERM" : "Ctrl-C") +
                                         " while the --on-pass hook ran; the hook was ended\n"),
                  std::string::npos)
            << identify.Stderr();
        EXPECT_NE(
            ReadFile(child / "units.log")
                .find(R"("hook": {"command": "on-pass", "status": null, "ending": "stopped"})"),
            std::string::npos);
        const std::string left = ReadFile(child / "left.pid");
        EXPECT_TRUE(counter::test::WaitFor([&] { return Gone(left.substr(0, left.find('\n'))); }));
    }
}

// Several ports: each port's process runs its own unit's hook, once, and the hooks of
// the ports run at once: each waits until every port's hook has begun, which hooks
// run one after another would never see (the first would time out).
TEST(HooksManyPorts, EachPortRunsItsHookOnceAndTheHooksRunAtOnce) {
    const counter::test::TempDir folder("hooks-many");
    const fs::path dir = folder.path();
    const char* faults[] = {"", "no-answer", ""};
    std::vector<std::unique_ptr<counter::test::CounterSimProcess>> sims;
    std::string ports;
    for (std::size_t i = 0; i < std::size(faults); ++i) {
        const counter::test::ScopedEnv env{
            {"COUNTER_SIM_FAULT", std::string(faults[i])},
            {"COUNTER_SIM_FLASH", (dir / ("flash" + std::to_string(i) + ".bin")).string()},
            {"COUNTER_SIM_SPEED", "50"}};
        sims.push_back(std::make_unique<counter::test::CounterSimProcess>());
        ASSERT_FALSE(sims.back()->path().empty()) << i;
        ports += "-p '" + sims.back()->path() + "' ";
    }
    const std::string meet =
        "echo \"$COUNTERCTL_PORT\" >> began; [ -z \"${COUNTERCTL_CHILD_PORT+set}\" ] || exit 9; "
        "until [ $(wc -l < began) -ge 3 ]; do sleep 0.05; "
        "done; echo \"$COUNTERCTL_PORT\" >> ";
    const Result run = counter::test::RunCommand(
        "cd " + ShellQuote(dir) +
            " && env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG -u COUNTER_LINK COUNTER_LANG=en "
            "COUNTER_SIM_SPEED=50 '" COUNTERCTL "' identify --json --hook-timeout 60 " +
            ports + "--on-pass " + ShellQuote(meet + "passed") + " --on-fail " +
            ShellQuote(meet + "failed"),
        dir);
    EXPECT_EQ(run.status, 4) << run.err;
    std::vector<std::string> passed = Lines(ReadFile(dir / "passed"));
    std::sort(passed.begin(), passed.end());
    std::vector<std::string> wanted = {sims[0]->path(), sims[2]->path()};
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(passed, wanted);
    EXPECT_EQ(ReadFile(dir / "failed"), sims[1]->path() + "\n");
    const std::vector<std::string> records = Lines(run.out);
    ASSERT_EQ(records.size(), std::size(faults) + 1) << run.out;
    for (std::size_t i = 0; i < std::size(faults); ++i) {
        EXPECT_NE(records[i].find(std::string(R"("hook": {"command": ")") +
                                  (i == 1 ? "on-fail" : "on-pass") +
                                  R"(", "status": 0, "ending": "exited"})"),
                  std::string::npos)
            << records[i];
    }
}

}  // namespace
