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
    const char* name;      /* NUL-terminated 8-bit name, e.g. "MG82FE216" */
    uint8_t reserved1[8];  /* library-internal, callers do not read it */
    uint32_t capacity;     /* largest image the chip holds, in bytes */
    uint8_t reserved2[72]; /* library-internal, callers do not read it */
} ChipInfo;

/* Parameter block of UpdateMCU (28 bytes on 32-bit builds). The caller owns it,
 * the image copy behind data and the status cell. */
typedef struct IspRequest {
    int32_t reservedA;    /* 0 */
    int32_t reservedB;    /* 0 */
    uint32_t baudRate;    /* line rate of the bootloader handshake, 4800 by default */
    uint8_t reservedC;    /* 0 */
    uint8_t chipIndex;    /* index into the chip table of the target chip */
    uint8_t chipSubIndex; /* 0 */
    uint8_t reserved;     /* not set by callers */
    uint32_t length;      /* number of image bytes behind data */
    const uint8_t* data;  /* the image; read by the library until it writes an end value */
    uint8_t* status;      /* status cell, see UARTISP_STATUS_*; written by the library only */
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
 * the number of entries (4: MG82FE104, MG82FE108, MG82FE216, MG82FE232; the
 * MG82FE216 holds 16384 bytes). The table lies in read-only memory and stays valid
 * and unchanged for the life of the process; callers only read it. A null table
 * argument stores nothing and returns 0. Thread-safe. */
UARTISP_API uint32_t GetChipInfo(ChipInfo** table);

/* Writes request->data (request->length bytes, from address 0) into the chip of
 * request->chipIndex and verifies it. The link is the one COUNTER_LINK names (the
 * bridge's serial port by default, serial:PATH, or sim); the protocol is described
 * in isp/PROTOCOL.md.
 *
 * Checked first, without touching the link or the status cell:
 *   request or request->status null ............................ 0xE8
 *   chipIndex not an entry of the table ......................... 0xE3
 *   length 0, length above the chip's capacity, or data null .... 0xE8
 *     (an empty image would only erase the chip: refused, so nothing is lost)
 *   baudRate not one the chip's bootloader locks to (1200, 2400, 4800, 9600,
 *     19200, 38400, 57600, up to the chip's maximum) ............ 0xE4
 *   another update of this process still running ............... 0xEB
 * The other request fields (reservedA, reservedB, reservedC, chipSubIndex and the
 * reserved byte) are not read.
 *
 * Then, before returning, on the calling thread:
 *   the link cannot be opened ................................... 0xE9
 *   the line cannot be set to baudRate .......................... 0xEA
 *   no chip answers the wake-up (3 tries) ....................... 0xE1
 *     (a link that fails during it ............................... 0xE9)
 *   no readable identity (3 tries), or another protocol version . 0xE2
 *   the identity is that of another chip ........................ 0xE3
 *   the erase is refused or not answered (2 tries) .............. 0xE7
 * Each wait lasts the line time of what is under way plus 100 ms (the erase: plus
 * its longest erase time), so a failure returns within a few seconds. On any of
 * these results the link is closed again and the status cell is not written.
 *
 * On success the library stores 0 (a progress value) into the status cell, starts
 * a thread of its own that programs and verifies, and returns 0. That thread stores
 * the percentage of verified bytes, 0..100, each time it grows, and at last exactly
 * one end value:
 *   0x65  every block was written and its read-back CRC matched (done)
 *   0xE5  the chip stopped answering or the link went away (timeout)
 *   0xE8  the chip refused a block or one read back wrong (programming failed)
 * Before it stores the end value it has closed the link and read request->data for
 * the last time; after it, the library touches neither the request, its data nor
 * the cell again, and the next UpdateMCU is accepted at once. Until then the caller
 * keeps the request, the data and the cell alive and unchanged (it only reads the
 * cell). If the process exits during an update, the exit stops it at its next
 * wait (within about a second), closes the link and leaves the cell alone.
 *
 * The status cell is one byte. The library writes it with atomic byte stores
 * (release order) from its own thread; readers load it atomically and afresh on
 * every read, e.g. with std::atomic_ref<std::uint8_t>(cell).load() in C++ or
 * __atomic_load_n(cell, __ATOMIC_ACQUIRE) in C. Reading it is all a caller does:
 * a write by the caller races with the library. */
UARTISP_API uint32_t UpdateMCU(IspRequest* request);

#ifdef __cplusplus
}
#endif

#endif /* COUNTER_UARTISP_H */
