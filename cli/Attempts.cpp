// SPDX-License-Identifier: MIT
// One attempt, recorded once: the plain behaviour of a command on one port, which
// the waiting, the second sync and the retries build on.
#include "Attempts.h"

namespace counter::cli {

AttemptEnd RunAttempts(const UnitOptions&, const std::string&,
                       const std::function<AttemptEnd(int attempt)>& attempt,
                       const std::function<void(int attempt, const AttemptEnd& end)>& recorded,
                       const std::function<void(std::string_view line)>&) {
    const AttemptEnd end = attempt(1);
    recorded(1, end);
    return end;
}

void NoteInterruptedSession(const std::string&) {}

}  // namespace counter::cli
