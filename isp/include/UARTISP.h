/* SPDX-License-Identifier: MIT */
/* libUARTISP: in-system programming of the counter's microcontroller over the
 * bridge's UART. Two calls: GetChipInfo hands out the library's chip table,
 * UpdateMCU writes an image into the chip named by the request. The structures
 * keep the vendor library's 32-bit layouts (28-byte request, 88-byte chip entry),
 * so a 32-bit Windows build can load either library. */
#ifndef COUNTER_UARTISP_H
#define COUNTER_UARTISP_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(UARTISP_BUILDING)
#define UARTISP_API __declspec(dllexport)
#else
#define UARTISP_API __declspec(dllimport)
#endif
#else
#define UARTISP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the chip table. Entries follow each other at sizeof(ChipInfo)
 * (88 bytes on 32-bit builds). Callers use only name and capacity. */
typedef struct ChipInfo {
    const char* name;        /* NUL-terminated 8-bit name, e.g. "MG82FE216" */
    uint8_t reserved1[8];    /* library-internal, callers do not read it */
    uint32_t capacity;       /* largest image the chip holds, in bytes */
    uint8_t reserved2[72];   /* library-internal, callers do not read it */
} ChipInfo;

/* Parameter block of UpdateMCU (28 bytes on 32-bit builds). The caller owns it,
 * the image copy behind data and the status cell. */
typedef struct IspRequest {
    int32_t reservedA;       /* 0 */
    int32_t reservedB;       /* 0 */
    uint32_t baudRate;       /* line rate of the bootloader handshake, 4800 by default */
    uint8_t reservedC;       /* 0 */
    uint8_t chipIndex;       /* index into the chip table of the target chip */
    uint8_t chipSubIndex;    /* 0 */
    uint8_t reserved;        /* not set by callers */
    uint32_t length;         /* number of image bytes behind data */
    const uint8_t* data;     /* the image; read by the library until it writes an end value */
    uint8_t* status;         /* status cell, see UARTISP_STATUS_*; written by the library only */
} IspRequest;

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
static_assert(sizeof(ChipInfo) == 88, "ChipInfo keeps the 88-byte stride");
static_assert(sizeof(IspRequest) == 28, "IspRequest keeps its 28-byte layout");
#else
_Static_assert(sizeof(ChipInfo) == 88, "ChipInfo keeps the 88-byte stride");
_Static_assert(sizeof(IspRequest) == 28, "IspRequest keeps its 28-byte layout");
#endif
#endif

/* End values of the status cell; every other value is a progress value 0..100. */
#define UARTISP_STATUS_DONE 0x65u
#define UARTISP_STATUS_TIMEOUT 0xE5u
#define UARTISP_STATUS_PROGRAM_FAILED 0xE8u

/* Result codes of UpdateMCU (only the low 8 bits count). */
#define UARTISP_OK 0x00u
#define UARTISP_ERR_NO_TARGET 0xE1u
#define UARTISP_ERR_READ_INFO 0xE2u
#define UARTISP_ERR_MODEL 0xE3u
#define UARTISP_ERR_BAUD 0xE4u
#define UARTISP_ERR_TIMEOUT 0xE5u
#define UARTISP_ERR_ERASE 0xE7u
#define UARTISP_ERR_PROGRAM 0xE8u
#define UARTISP_ERR_BRIDGE_LINK 0xE9u
#define UARTISP_ERR_BRIDGE_MODE 0xEAu
#define UARTISP_ERR_BUSY 0xEBu

/* Stores the address of the library's constant chip table into *table and returns
 * the number of entries. The table stays valid and unchanged for the life of the
 * process. */
UARTISP_API uint32_t GetChipInfo(ChipInfo** table);

/* Writes request->data (request->length bytes) into the chip of request->chipIndex.
 * See the library's documentation for the full contract of the status cell. */
UARTISP_API uint32_t UpdateMCU(IspRequest* request);

#ifdef __cplusplus
}
#endif

#endif /* COUNTER_UARTISP_H */
