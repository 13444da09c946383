/* SPDX-License-Identifier: MIT */
/* libBridgeMini: the link to the counter through its MA101 USB bridge. Every call
 * takes the caller's LinkConfig by address and returns a 32-bit status, 0 for
 * success. */
#ifndef COUNTER_BRIDGEMINI_H
#define COUNTER_BRIDGEMINI_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(BRIDGEMINI_BUILDING)
#define BRIDGEMINI_API __declspec(dllexport)
#else
#define BRIDGEMINI_API __declspec(dllimport)
#endif
#else
#define BRIDGEMINI_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The caller's link record. The caller writes the first four words before a
 * connect; only the library writes linkHandle (0 or -1: no link open). */
typedef struct LinkConfig {
    uint32_t vendorId;   /* USB vendor id of the bridge, 0x0E6A */
    uint32_t productId;  /* USB product id of the bridge, 0x0103 */
    uint32_t paramA;     /* see MA101_ConnectBridge */
    uint32_t paramB;     /* see MA101_ConnectBridge */
    int32_t linkHandle;  /* filled in by MA101_ConnectBridge */
} LinkConfig;

BRIDGEMINI_API int32_t MA101_ConnectBridge(LinkConfig* link, int32_t channel);
BRIDGEMINI_API int32_t MA101_SetMode(LinkConfig* link, const uint8_t* mode, uint32_t length);
BRIDGEMINI_API int32_t MA101_ClearDevBuffer(LinkConfig* link);
BRIDGEMINI_API int32_t MA101_ClearBridgeBuffer(LinkConfig* link);
BRIDGEMINI_API int32_t MA101_ReadData(LinkConfig* link, uint8_t* buffer, uint32_t length,
                                      uint32_t* count);
BRIDGEMINI_API int32_t MA101_DisconnectBridge(LinkConfig* link);

#ifdef __cplusplus
}
#endif

#endif /* COUNTER_BRIDGEMINI_H */
