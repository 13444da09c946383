// SPDX-License-Identifier: MIT
// Preloaded into counterctl by the read tests: UARTISP_ReadFlash tells connecting,
// reading and leaving, with FAKE_READ_DONE (decimal) of the flash's bytes counted
// as read when it tells the leave, and then succeeds with an erased flash; the phase
// listener and the detail are this library's own, so a progress line of any count can
// be seen through the real program. The rest of libUARTISP stays real.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "UARTISP.h"

namespace {

// The progress view reads the detail from its own thread as well.
std::mutex lock;
IspUpdateDetail detail{UARTISP_PHASE_IDLE, 0, 0, UARTISP_NO_ADDRESS};
UARTISP_PhaseCallback listener = nullptr;
void* listenerContext = nullptr;

void Tell(std::uint32_t phase, std::uint32_t done, std::uint32_t total) {
    UARTISP_PhaseCallback callback = nullptr;
    void* context = nullptr;
    {
        const std::lock_guard<std::mutex> guard(lock);
        detail = IspUpdateDetail{phase, done, total, UARTISP_NO_ADDRESS};
        callback = listener;
        context = listenerContext;
    }
    if (callback != nullptr) {
        callback(phase, context);
    }
}

}  // namespace

extern "C" UARTISP_API void UARTISP_SetPhaseCallback(UARTISP_PhaseCallback callback,
                                                     void* context) {
    const std::lock_guard<std::mutex> guard(lock);
    listener = callback;
    listenerContext = context;
}

extern "C" UARTISP_API uint32_t UARTISP_GetUpdateDetail(IspUpdateDetail* out) {
    if (out == nullptr) {
        return UARTISP_ERR_PROGRAM;
    }
    const std::lock_guard<std::mutex> guard(lock);
    *out = detail;
    return 0;
}

extern "C" UARTISP_API uint32_t UARTISP_ReadFlash(const IspRequest*, uint8_t* buffer, uint32_t size,
                                                  uint32_t* length) {
    const char* done = std::getenv("FAKE_READ_DONE");
    Tell(UARTISP_PHASE_CONNECTING, 0, size);
    Tell(UARTISP_PHASE_READING, 0, size);
    Tell(UARTISP_PHASE_LEAVING,
         static_cast<std::uint32_t>(done != nullptr ? std::strtoul(done, nullptr, 10) : size),
         size);
    std::memset(buffer, 0xFF, size);
    *length = size;
    Tell(UARTISP_PHASE_DONE, size, size);
    return 0;
}
