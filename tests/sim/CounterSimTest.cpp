// SPDX-License-Identifier: MIT
// counter-sim from the outside: its help lists every option key of the table with a
// typed value and every fault item, and a setting of the simulated chip that does
// not parse stops it (and the in-process link) with the item's name.
#include <gtest/gtest.h>

#include <string>

#include "Bootloader.h"
#include "SimOptions.h"
#include "TestSupport.h"

namespace {

using counter::test::RunCommand;
using counter::test::ScopedEnv;
using counter::test::TempDir;

const std::string kProgram = COUNTER_BINARY_DIR "/bin/counter-sim";

TEST(CounterSim, HelpListsTypedFlagsEveryKeyAndTheFaults) {
    TempDir dir("counter-sim");
    const auto help = RunCommand("'" + kProgram + "' --help", dir.path());
    ASSERT_EQ(help.status, 0) << help.err;
    for (const counter::sim::SimOptionKey& row : counter::sim::SimOptionKeys()) {
        const std::string key = std::string(row.key) + "=" + std::string(row.type);
        EXPECT_NE(help.out.find(key), std::string::npos) << key;
        if (!row.flag.empty()) {
            const std::string flag = std::string(row.flag) + " " + std::string(row.type);
            EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
        }
    }
    EXPECT_NE(help.out.find("--baud INT"), std::string::npos) << "a number reads as a number";
    EXPECT_EQ(help.out.find(" TEXT"), std::string::npos) << "no value is untyped";
    for (const char* item :
         {"no-answer", "bad-id", "wrong-id", "erase", "verify:N", "drop:N", "readback:N",
          "version-1", "version-2", "maxbaud:N", "switch-lost", "COUNTER_SIM_FAULT"}) {
        EXPECT_NE(help.out.find(item), std::string::npos) << item;
    }
}

TEST(CounterSim, AnUnknownFaultItemIsAnErrorNamingIt) {
    TempDir dir("counter-sim");
    struct Case {
        const char* faults;
        const char* named;
    };
    // An item that takes no argument refuses one, as the chip would otherwise run
    // with a fault the user did not ask for in the form given.
    for (const Case c :
         {Case{"no-answer,bogus", "'bogus'"}, Case{"verify:x", "'verify:x'"}, Case{"erase,,", "''"},
          Case{"no-answer:3", "'no-answer:3'"}, Case{"bad-id:1", "'bad-id:1'"},
          Case{"wrong-id:0", "'wrong-id:0'"}, Case{"erase:1", "'erase:1'"},
          Case{"version-1:2", "'version-1:2'"}, Case{"drop:2,erase:", "'erase:'"},
          Case{"version-2,switch-lost:1", "'switch-lost:1'"}}) {
        const auto run = RunCommand(
            "COUNTER_SIM_FAULT='" + std::string(c.faults) + "' '" + kProgram + "'", dir.path());
        EXPECT_EQ(run.status, 2) << c.faults;
        EXPECT_TRUE(run.out.empty()) << c.faults << ": no terminal is offered";
        EXPECT_NE(run.err.find("COUNTER_SIM_FAULT"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;

        ScopedEnv env({{"COUNTER_SIM_FAULT", std::string(c.faults)}});
        const counter::sim::SimOptionsResult options = counter::sim::SimOptionsFromEnvironment();
        EXPECT_FALSE(options.Ok()) << c.faults;
        EXPECT_NE(options.error.find(c.named), std::string::npos) << options.error;
    }
    ScopedEnv env({{"COUNTER_SIM_FAULT", std::string("no-answer, drop:3")}});
    EXPECT_TRUE(counter::sim::SimOptionsFromEnvironment().Ok());
}

}  // namespace
