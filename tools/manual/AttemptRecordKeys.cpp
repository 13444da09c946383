// SPDX-License-Identifier: MIT
// Prints the unit record's keys as the counterctl manual page lists them, in roff,
// from the table the record's writer writes them by: the keys of every record as a
// tagged list, then a paragraph of those that only some records hold. The page's
// build puts it in place of the include file's @ATTEMPT_RECORD_KEYS@ line.
#include <cstdio>
#include <string>

#include "AttemptRecord.h"

namespace {

using counter::cli::AttemptRecordKey;

void AppendKey(std::string& out, const AttemptRecordKey& key) {
    out += ".B ";
    out += key.name;
    out += '\n';
    out += key.manual;
    out += '\n';
    for (const AttemptRecordKey& inner : key.keys) {
        AppendKey(out, inner);
    }
}

}  // namespace

int main() {
    std::string out = ".PP\nThe keys, always present and in this order:\n";
    bool always = true;
    for (const AttemptRecordKey& key : counter::cli::AttemptRecordKeys()) {
        if (key.always) {
            out += ".TP\n";
        } else if (always) {
            out += ".PP\nThen, where they apply:\n";
            always = false;
        }
        AppendKey(out, key);
    }
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0
               ? 0
               : 1;
}
