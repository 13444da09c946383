// SPDX-License-Identifier: MIT
// Preloaded into counterctl by the flash tests, so that UpdateMCU answers the result
// code that FAKE_UPDATE_RESULT names (hex) and every code, listed or not, can be
// seen through the real program. A result of 0 ends the update at once with the end
// value FAKE_UPDATE_END (hex, default 65). The rest of libUARTISP stays real.
#include <cstdlib>

#include "UARTISP.h"

extern "C" UARTISP_API uint32_t UpdateMCU(IspRequest* request) {
    const char* result = std::getenv("FAKE_UPDATE_RESULT");
    const auto code =
        static_cast<uint32_t>(result != nullptr ? std::strtoul(result, nullptr, 16) : 0);
    if (code == 0 && request != nullptr && request->status != nullptr) {
        const char* end = std::getenv("FAKE_UPDATE_END");
        *request->status = static_cast<uint8_t>(end != nullptr ? std::strtoul(end, nullptr, 16)
                                                               : UARTISP_STATUS_DONE);
    }
    return code;
}
