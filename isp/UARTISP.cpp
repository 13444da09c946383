// SPDX-License-Identifier: MIT
// The exported calls of libUARTISP over the transport of COUNTER_LINK. No
// exception leaves the library: anything unexpected becomes a result code.
#include "UARTISP.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "BridgeId.h"
#include "ChipModels.h"
#include "IspUpdate.h"
#include "Transport.h"

namespace {

// The ISP runs over the bridge the online mode connects to.
counter::link::OpenResult OpenLink() {
    // The link string is asked for on each opening and not kept here; the two bridge ids go along
    // with it in every case.
    return counter::link::OpenTransport(counter::link::LinkStringFromEnvironment(),
                                        counter::kBridgeVendorId, counter::kBridgeProductId);
}

// How far a session may move the line: COUNTER_ISP_RATE, read at every call as the
// link is.
counter::isp::RateSetting RateFromEnvironment() {
    const char* text = std::getenv("COUNTER_ISP_RATE");
    return counter::isp::ParseRateSetting(text != nullptr ? text : "");
}

counter::isp::UpdateEnvironment Environment() {
    counter::isp::UpdateEnvironment env;
    env.open = OpenLink;
    env.rate = RateFromEnvironment;
    return env;
}

// The table GetChipInfo hands out, built from the models; read-only memory, so a
// caller that writes into it fails loudly instead of changing the table.
constexpr std::array<ChipInfo, counter::isp::kChipModels.size()> MakeChipInfos() {
    // The braces zero every element first, so a field of ChipInfo that the loop doesn't set reads
    // as zero, and the constant evaluation never meets an uninitialised value.
    std::array<ChipInfo, counter::isp::kChipModels.size()> infos{};
    for (std::size_t i = 0; i < counter::isp::kChipModels.size(); ++i) {
        // Entry i describes kChipModels[i], so reordering the models also changes the indices that
        // callers of GetChipInfo see.
        infos[i].name = counter::isp::kChipModels[i].name;
        infos[i].capacity = counter::isp::kChipModels[i].capacity;
    }
    return infos;
}
// Being constexpr, the table is complete before any code runs, so GetChipInfo needs neither a lock
// nor a first-use step.
constexpr std::array<ChipInfo, counter::isp::kChipModels.size()> kChipInfos = MakeChipInfos();

}  // namespace

extern "C" {

// Returns the number of entries and points *table at static storage, which the caller must not
// free. A null table gives 0.
UARTISP_API uint32_t GetChipInfo(ChipInfo** table) {
    if (table == nullptr) {
        return 0;
    }
    // The table is constant and lives in read-only memory; the C signature has no
    // const, so callers get a pointer they must only read through.
    *table = const_cast<ChipInfo*>(kChipInfos.data());
    return static_cast<uint32_t>(kChipInfos.size());
}

UARTISP_API uint32_t UARTISP_GetUpdateDetail(IspUpdateDetail* detail) {
    if (detail == nullptr) {
        return UARTISP_ERR_PROGRAM;
    }
    *detail = counter::isp::CurrentUpdateDetail();
    return 0;
}

UARTISP_API uint32_t UARTISP_Identify(const IspRequest* request, IspIdentity* identity) {
    try {
        const counter::isp::UpdateEnvironment env = Environment();
        return counter::isp::IdentifyChip(request, identity, env);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libUARTISP: identify failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "libUARTISP: identify failed\n");
    }
    return UARTISP_ERR_PROGRAM;
}

UARTISP_API uint32_t UARTISP_GetLastLinkCause(void) {
    return counter::isp::LastLinkCause();
}

UARTISP_API uint32_t UARTISP_GetLastIdentity(IspIdentity* identity) {
    if (identity == nullptr) {
        return UARTISP_ERR_PROGRAM;
    }
    // One snapshot supplies both the identity and the result code, so the two can't disagree if
    // another sync finishes meanwhile. With no identity yet, the caller's struct is overwritten
    // with an empty one and the code is UARTISP_ERR_NO_TARGET.
    const std::optional<IspIdentity> last = counter::isp::LastIdentity();
    *identity = last.value_or(IspIdentity{});
    return last ? 0u : UARTISP_ERR_NO_TARGET;
}

UARTISP_API uint32_t UARTISP_GetLastSession(IspSessionReport* report) {
    if (report == nullptr) {
        return UARTISP_ERR_PROGRAM;
    }
    const std::optional<IspSessionReport> last = counter::isp::LastSession();
    *report = last.value_or(IspSessionReport{});
    return last ? 0u : UARTISP_ERR_NO_TARGET;
}

UARTISP_API uint32_t UARTISP_Verify(const IspRequest* request, IspVerifyResult* result) {
    try {
        const counter::isp::UpdateEnvironment env = Environment();
        return counter::isp::VerifyChip(request, result, env);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libUARTISP: verify failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "libUARTISP: verify failed\n");
    }
    return UARTISP_ERR_PROGRAM;
}

UARTISP_API uint32_t UARTISP_ReadFlash(const IspRequest* request, uint8_t* buffer, uint32_t size,
                                       uint32_t* length) {
    try {
        const counter::isp::UpdateEnvironment env = Environment();
        return counter::isp::ReadChip(request, buffer, size, length, env);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libUARTISP: read failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "libUARTISP: read failed\n");
    }
    return UARTISP_ERR_PROGRAM;
}

UARTISP_API uint32_t UARTISP_Erase(const IspRequest* request) {
    try {
        const counter::isp::UpdateEnvironment env = Environment();
        return counter::isp::EraseChip(request, env);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libUARTISP: erase failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "libUARTISP: erase failed\n");
    }
    return UARTISP_ERR_PROGRAM;
}

// Returns the full length of the text without its terminator, even when less was copied, so a
// result of size or more means truncation. A null buffer or a size of 0 just asks for the length.
UARTISP_API uint32_t UARTISP_GetLastErrorDetail(char* buffer, uint32_t size) {
    try {
        const std::string text = counter::isp::LastErrorDetail();
        if (buffer != nullptr && size > 0) {
            // An 11-character text and a size of 8 give n = 7: seven characters, the terminator in
            // buffer[7], and a result of 11. The size > 0 test keeps the unsigned size - 1 from
            // wrapping.
            const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
            std::memcpy(buffer, text.data(), n);
            buffer[n] = '\0';
        }
        return static_cast<uint32_t>(text.size());
    } catch (...) {
        // Copying the string can throw; the buffer is then emptied so the caller doesn't read old
        // contents as the reason.
        if (buffer != nullptr && size > 0) {
            buffer[0] = '\0';
        }
        return 0;
    }
}

UARTISP_API void UARTISP_SetPhaseCallback(UARTISP_PhaseCallback callback, void* context) {
    counter::isp::SetPhaseListener(callback, context);
}

UARTISP_API void UARTISP_Cancel(void) {
    // Keep this a bare call: a lock or an fprintf added here would end its use from a signal
    // handler.
    counter::isp::CancelEverything();
}

UARTISP_API uint32_t UpdateMCU(IspRequest* request) {
    try {
        const counter::isp::UpdateEnvironment env = Environment();
        return counter::isp::StartUpdate(request, env);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libUARTISP: update not started: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "libUARTISP: update not started\n");
    }
    return UARTISP_ERR_PROGRAM;
}

}  // extern "C"
