// SPDX-License-Identifier: MIT
// Which process a busy port's detail names: the holder of the flock on the device
// node, read from text in the format of /proc/locks, whatever else has the node open.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Transports.h"

namespace {

// The node of a pseudo-terminal with a high number: devpts 00:18, inode 135 (hex 87),
// where a small terminal's inode reads alike in hex and in decimal.
std::string HolderOfPts(const std::string& locks) {
    std::istringstream text(locks);
    return counter::link::FlockHolderIn(text, 0x00, 0x18, 135);
}

TEST(FlockHolder, IsTheFlockOnTheNodeWhatElseHasItOpen) {
    struct Case {
        const char* what;
        const char* locks;
        const char* holder;
    };
    const Case cases[] = {
        {"the holder alone", "1: FLOCK  ADVISORY  WRITE 3131 00:18:135 0 EOF\n", "3131"},
        {"among others that have the node open: a POSIX lock, a waiter for the flock",
         "1: POSIX  ADVISORY  WRITE 4242 00:18:135 0 EOF\n"
         "2: FLOCK  ADVISORY  WRITE 3131 00:18:135 0 EOF\n"
         "2: -> FLOCK  ADVISORY  WRITE 5151 00:18:135 0 EOF\n",
         "3131"},
        {"the inode is decimal: inode 0x87 of the device, and 135 of another, are other files",
         "1: FLOCK  ADVISORY  WRITE 6161 00:18:87 0 EOF\n"
         "2: FLOCK  ADVISORY  WRITE 7171 00:19:135 0 EOF\n"
         "3: FLOCK  ADVISORY  WRITE 3131 00:18:135 0 EOF\n",
         "3131"},
        {"only a waiter and a POSIX lock",
         "1: POSIX  ADVISORY  WRITE 4242 00:18:135 0 EOF\n"
         "2: -> FLOCK  ADVISORY  WRITE 5151 00:18:135 0 EOF\n",
         ""},
        {"nothing locked", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HolderOfPts(c.locks), c.holder) << c.what;
    }
    // A device numbered past two hex digits.
    std::istringstream wide("1: FLOCK  ADVISORY  WRITE 9191 103:1a:135 0 EOF\n");
    EXPECT_EQ(counter::link::FlockHolderIn(wide, 0x103, 0x1A, 135), "9191");
}

}  // namespace
