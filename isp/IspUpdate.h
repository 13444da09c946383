// SPDX-License-Identifier: MIT
// UpdateMCU's work, apart from the C entry point so tests can hand in their own
// line and clock: check the request, refuse a second update while one runs, open
// the link and prepare the chip synchronously, then program and verify from a
// thread of the library's own that reports through the status cell.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "IspSession.h"
#include "Transport.h"
#include "UARTISP.h"

namespace counter::isp {

struct UpdateEnvironment {
    // Opens the line to the chip (the library: the transport of COUNTER_LINK).
    std::function<link::OpenResult()> open;
    NowFunction now = [] { return IspClock::now(); };
    // How far a session may move the line after the handshake (the library:
    // COUNTER_ISP_RATE); none given: the chip's fastest.
    std::function<RateSetting()> rate = [] { return RateSetting{}; };
};

// The contract of UpdateMCU (UARTISP.h) over env.
std::uint8_t StartUpdate(IspRequest* request, const UpdateEnvironment& env);

// The contract of UARTISP_Identify (UARTISP.h) over env.
std::uint8_t IdentifyChip(const IspRequest* request, IspIdentity* identity,
                          const UpdateEnvironment& env);

// The contracts of UARTISP_Verify, UARTISP_ReadFlash and UARTISP_Erase (UARTISP.h)
// over env.
std::uint8_t VerifyChip(const IspRequest* request, IspVerifyResult* result,
                        const UpdateEnvironment& env);
std::uint8_t ReadChip(const IspRequest* request, std::uint8_t* buffer, std::uint32_t size,
                      std::uint32_t* length, const UpdateEnvironment& env);
std::uint8_t EraseChip(const IspRequest* request, const UpdateEnvironment& env);

// What UARTISP_GetUpdateDetail and UARTISP_GetLastErrorDetail hand out: a copy taken
// under the lock that the update's thread writes them under.
IspUpdateDetail CurrentUpdateDetail();
std::string LastErrorDetail();
// What UARTISP_GetLastIdentity hands out: the identity the last sync read, if any.
std::optional<IspIdentity> LastIdentity();
// What UARTISP_GetLastSession hands out: the last call's rates and blocks, if it
// reached a chip.
std::optional<IspSessionReport> LastSession();
// What UARTISP_GetLastLinkCause hands out: why the last connect could not open its link.
std::uint32_t LastLinkCause();
// What UARTISP_SetPhaseCallback does: callback (or none) hears every phase an update
// or a read-back call enters, on the thread that enters it.
void SetPhaseListener(UARTISP_PhaseCallback callback, void* context);
// What UARTISP_Cancel does: every session of this process, running or to come,
// stops at its next wait. One atomic store, safe in a signal handler.
void CancelEverything();

// Records the reason of a failure found outside the update's own work.
void SetLastErrorDetail(std::string detail);

}  // namespace counter::isp
