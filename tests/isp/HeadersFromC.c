/* SPDX-License-Identifier: MIT */
/* Both libraries' headers as a Windows C program includes them: plain C11, every
 * warning an error, the 32-bit layouts asserted by the headers themselves. */
#include <stddef.h>

#include "BridgeMini.h"
#include "UARTISP.h"

_Static_assert(sizeof(LinkConfig) == 20, "LinkConfig is five 32-bit words");
_Static_assert(offsetof(IspRequest, status) == 24, "the status cell's pointer ends the request");
_Static_assert(offsetof(ChipInfo, capacity) == 12, "capacity stands at offset 12");
_Static_assert(offsetof(IspVerifyResult, blockSize) == 8, "the verify result is three words");

int CounterLayoutsFromC(void);
void CounterListenFromC(void);

/* A listener as a C program writes one: the callback type takes a plain function. */
static void CounterHearPhase(uint32_t phase, void* context) {
    *(uint32_t*)context = phase;
}

void CounterListenFromC(void) {
    static uint32_t lastPhase;
    UARTISP_SetPhaseCallback(CounterHearPhase, &lastPhase);
    UARTISP_SetPhaseCallback(NULL, NULL);
}

int CounterLayoutsFromC(void) {
    return (int)((sizeof(IspRequest) * 1000 + sizeof(ChipInfo)) * 100 + sizeof(IspVerifyResult));
}

/* The identity call as a C caller takes it, with the types its declaration names. */
typedef uint32_t (*CounterLastIdentityCall)(IspIdentity* identity);
CounterLastIdentityCall CounterLastIdentityFromC(void);

CounterLastIdentityCall CounterLastIdentityFromC(void) {
    return UARTISP_GetLastIdentity;
}

/* The link-cause call and its constants compile as C. */
int CounterLinkCauseFromC(void);

int CounterLinkCauseFromC(void) {
    const uint32_t cause = UARTISP_GetLastLinkCause();
    return cause == UARTISP_LINK_BUSY ? 1 : 0;
}
