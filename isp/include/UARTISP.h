/* SPDX-License-Identifier: MIT */
/* libUARTISP: in-system programming of the counter's microcontroller over the
 * bridge's UART. Two calls: GetChipInfo hands out the library's chip table,
 * UpdateMCU writes an image into the chip named by the request; beside them the
 * library's own calls identify, verify, read back and erase a chip. The structures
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
    uint32_t baudRate;    /* line rate of the bootloader handshake, 4800 by default; the
                             session may then move to a faster one (see UpdateMCU) */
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

/* The flash address of no block (IspUpdateDetail.failedAddress). */
#define UARTISP_NO_ADDRESS 0xFFFFFFFFu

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
 * The rate. Every call that talks to a chip (UpdateMCU, UARTISP_Identify,
 * UARTISP_Verify, UARTISP_ReadFlash, UARTISP_Erase) wakes the chip at baudRate, the
 * handshake rate, and then, with a bootloader of protocol version 3, moves the line
 * to the fastest rate the chip table gives for the target chip (57600 for the
 * MG82FE216) that the link can set and the chip takes. A chip that takes the rate
 * but is not heard there is gone back from: the call goes on at baudRate (within a
 * second) and the detail text says so. A bootloader of version 1 or 2 stays at
 * baudRate. COUNTER_ISP_RATE, read at every call as COUNTER_LINK is, keeps the
 * handshake rate ("handshake", for a cable that cannot carry a fast one) or caps the
 * rate ("19200"); unset, empty or "fast" is the fastest; any other value fails the
 * call with 0xE9 before the link is opened. UARTISP_GetLastSession reports the rate
 * a call ran at.
 *
 * Only what differs. With a bootloader of protocol version 3 the update compares
 * the flash with the image followed by FF up to the chip's capacity (what a whole
 * erase and a write leave) by CRCs: one of the whole flash, which answers for a chip
 * that is blank or holds the image already, and those of its blocks (four a request)
 * where the whole differs. Only the blocks that differ are then erased and, unless they are to be
 * blank, written and verified (one erase of the whole chip instead where no block
 * that must hold data holds it already, e.g. on a blank chip); equal blocks count as
 * verified bytes at once. The chip ends exactly as a whole erase and a write would
 * leave it. With a bootloader of version 1 or 2 the whole chip is erased and the
 * image written as ever. After a successful update the detail text
 * (UARTISP_GetLastErrorDetail) says the rate it ran at and how many blocks it wrote,
 * e.g. "57600 baud; wrote 1 of 32 blocks".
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
 *   no readable identity (3 tries), or a protocol version not 1,
 *     2 or 3 (isp/PROTOCOL.md) .................................. 0xE2
 *   the identity is that of another chip ........................ 0xE3
 *   version 3: the comparison's CRCs refused .................... 0xE2
 *   version 3: the comparison's CRCs not answered ............... 0xE5
 *   the erase is refused or not answered (2 tries; version 3:
 *     the whole erase, or the first block's) .................... 0xE7
 * Each wait lasts the line time of what is under way plus 100 ms (the erase: plus
 * its longest erase time), so a failure returns within a few seconds. On any of
 * these results the link is closed again and the status cell is not written.
 *
 * On success the library stores 0 (a progress value) into the status cell, starts
 * a thread of its own that programs and verifies, and returns 0. That thread stores
 * the percentage of verified bytes, 0..100, each time it grows, and at last exactly
 * one end value. (A bootloader of protocol version 2 is not sent the image's blocks
 * that are all FF: the erase made them so, and one range CRC for each run of them
 * proves it, so they count as verified bytes too.) The end values:
 *   0x65  every block was written and its read-back CRC matched, or proved blank (done)
 *   0xE5  the chip stopped answering or the link went away (timeout); also a
 *         chip that answers without confirming the blocks sent: each wait is
 *         measured from the last block confirmed, and the whole programming is
 *         bounded by three times its line and programming time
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

/* ---- Beside the two calls: what a tool needs to tell its user more ----
 * These calls are this library's own additions; a caller that keeps to GetChipInfo
 * and UpdateMCU never needs them. */

/* Phases of an update (IspUpdateDetail.phase). With a bootloader of protocol version 3,
 * CONNECTING also covers the comparison of the flash with the image, which changes
 * nothing; ERASING is the first erase (of the whole chip, or of the first block to
 * change); the other blocks are erased on the way, in PROGRAMMING. An update stopped
 * before an erase went out keeps CONNECTING. */
#define UARTISP_PHASE_IDLE 0u        /* no update has run in this process */
#define UARTISP_PHASE_CONNECTING 1u  /* opening the link, wake-up, sync and identity */
#define UARTISP_PHASE_ERASING 2u     /* the whole-chip erase */
#define UARTISP_PHASE_PROGRAMMING 3u /* blocks going out and being confirmed */
#define UARTISP_PHASE_VERIFYING 4u   /* every block sent; the last confirmations awaited */
#define UARTISP_PHASE_DONE 5u        /* the last update succeeded */

typedef struct IspUpdateDetail {
    uint32_t phase;         /* UARTISP_PHASE_*: of the update running, or of the last one's end */
    uint32_t bytesDone;     /* bytes programmed and confirmed so far */
    uint32_t bytesTotal;    /* the request's length */
    uint32_t failedAddress; /* flash address of the block that failed, else UARTISP_NO_ADDRESS */
} IspUpdateDetail;

/* Detail of the update this process runs or last ran; 0 on success, 0xE8 for a null
 * pointer. An update that failed keeps the phase it failed in: CONNECTING for 0xE1,
 * 0xE2, 0xE3, 0xE9 and 0xEA, ERASING for 0xE7, PROGRAMMING or VERIFYING for the end
 * values 0xE5 and 0xE8, which also name the block in failedAddress (for 0xE5 the
 * oldest block still unconfirmed). A request refused before the link is touched
 * (0xE3, 0xE4, 0xE8, 0xEB) starts no update and leaves the detail as it was. The
 * update's thread stores its last detail before the status cell's end value, so a
 * caller that saw the end value reads the final detail. Thread-safe. */
UARTISP_API uint32_t UARTISP_GetUpdateDetail(IspUpdateDetail* detail);

typedef struct IspIdentity {
    char name[16];           /* chip model name, NUL-terminated, e.g. "MG82FE216" */
    uint32_t capacity;       /* flash bytes */
    uint32_t blockSize;      /* program block size in bytes */
    uint8_t identity[3];     /* the identity bytes the bootloader reported */
    uint8_t protocolVersion; /* the bootloader protocol version from its sync reply */
    uint32_t maxBaud;        /* fastest rate the chip's bootloader takes */
} IspIdentity;

/* Synchronous dry run: opens the link, wakes and syncs the bootloader at
 * request->baudRate, reads and checks the identity against request->chipIndex, leaves
 * the bootloader, closes the link. Changes nothing on the chip. Only baudRate and
 * chipIndex of the request are read (length, data and status are not). Returns 0 on
 * success or the codes UpdateMCU returns:
 *   request or identity null ................................... 0xE8
 *   chipIndex not an entry of the table ......................... 0xE3
 *   baudRate not one the chip takes ............................. 0xE4
 *   an update (or another Identify) of this process running ..... 0xEB
 *   the link cannot be opened (or fails) ........................ 0xE9
 *   the line cannot be set to baudRate .......................... 0xEA
 *   no chip answers the wake-up (3 tries) ....................... 0xE1
 *   no readable identity, or a protocol version not 1 to 3 ...... 0xE2
 *   the identity is that of another chip ........................ 0xE3
 * *identity is zeroed first; on 0 and on the identity check's 0xE3 it holds what the
 * chip reported: identity bytes, capacity, block size and protocol version, with the
 * name and maxBaud of the table's chip of that identity (empty name and 0 when the
 * table has none). After 0xE2 for another protocol version, protocolVersion holds
 * it. Each wait is bounded as UpdateMCU's are, so it returns within seconds. */
UARTISP_API uint32_t UARTISP_Identify(const IspRequest* request, IspIdentity* identity);

/* The identity the last sync of this process read, as UARTISP_Identify fills it: every
 * call that syncs (UpdateMCU, UARTISP_Identify, UARTISP_Verify, UARTISP_ReadFlash,
 * UARTISP_Erase) keeps what the chip reported once its identity record was read, also
 * when it is another chip than asked (0xE3), so a caller can record which chip a
 * flash or a read went to. A call that opens the link forgets the previous one first,
 * so after a sync that read no identity there is none. Returns 0 and fills *identity,
 * 0xE1 when no identity is kept (*identity zeroed), 0xE8 for a null identity.
 * Thread-safe. */
UARTISP_API uint32_t UARTISP_GetLastIdentity(IspIdentity* identity);

/* Why the link of the last call that syncs could not be opened (its 0xE9 before any
 * byte went out), for a tool that words the fix: a port another program holds wants
 * that program closed, not the cable checked. The numbers are those of the bridge
 * library's MA101_ERR_* for the same causes. UARTISP_LINK_OK when the last call's
 * link opened (or no call ran). Thread-safe. */
#define UARTISP_LINK_OK 0u
#define UARTISP_LINK_NOT_FOUND 1u  /* no such port; for auto, no bridge */
#define UARTISP_LINK_MANY 2u       /* auto: several bridges, none chosen */
#define UARTISP_LINK_PERMISSION 3u /* the port exists but may not be opened */
#define UARTISP_LINK_BUSY 4u       /* another program holds the port */
#define UARTISP_LINK_OTHER 11u     /* anything else; the detail text says what */
UARTISP_API uint32_t UARTISP_GetLastLinkCause(void);

/* What the last call that talks to a chip did with the line and, for an update of a
 * bootloader of protocol version 3, with each block of the flash (100 bytes on every
 * build). Block b is bit b % 8 of byte b / 8 of each bit map. */
typedef struct IspSessionReport {
    uint32_t handshakeRate;   /* the rate of the wake-up: the request's baudRate */
    uint32_t rate;            /* the rate the session ran at after it (handshakeRate: it stayed) */
    uint32_t triedRate;       /* a faster rate the chip took that then found no answer, so the
                                 session went back to handshakeRate; 0 when none */
    uint32_t blockSize;       /* the chip's block size; 0 when no update compared the flash */
    uint32_t blocks;          /* blocks of the chip's flash (capacity / blockSize) */
    uint32_t blocksToChange;  /* blocks that differed from the image (FF beyond it) */
    uint32_t blocksWritten;   /* of those, the ones that hold their part of it now, confirmed */
    uint32_t wholeErase;      /* 1: the chip was erased whole before the blocks were written */
    uint32_t protocolVersion; /* the bootloader's, from its sync reply; 0 before one */
    uint8_t changing[32];     /* the blocks to change */
    uint8_t written[32];      /* the blocks to change that hold their target now: new */
    uint8_t touched[32];      /* the blocks to change that are erased or partly written: neither
                                 old nor new. A block to change in neither map is as it was. */
} IspSessionReport;

#ifdef __cplusplus
static_assert(sizeof(IspSessionReport) == 132, "IspSessionReport has no padding");
#else
_Static_assert(sizeof(IspSessionReport) == 132, "IspSessionReport has no padding");
#endif

/* The report of the last call of this process that opened a link, as the update's thread
 * leaves it so far while an update runs (an update stopped by UARTISP_Cancel or the
 * exit leaves its blocks as the maps say). Returns 0 and fills *report; 0xE1 when no
 * call reached a chip yet (*report zeroed); 0xE8 for a null report. Thread-safe. */
UARTISP_API uint32_t UARTISP_GetLastSession(IspSessionReport* report);

/* ---- Reading the chip back: verify, read, erase ----
 * These need a bootloader of protocol version 2 (isp/PROTOCOL.md), which answers a
 * CRC of an address range and a read of one. */

/* Result codes of the read-back calls, beside UpdateMCU's, which keep their meaning
 * here (0xE1 no answer, 0xE2 no identity, 0xE3 other chip, 0xE4 rate, 0xE7 erase
 * failed, 0xE9 link, 0xEA line setting, 0xEB busy). */
#define UARTISP_ERR_NO_READBACK 0xECu /* a bootloader of protocol version 1: no read-back */
#define UARTISP_ERR_DIFFERENT 0xEDu   /* verify: the chip does not hold the image */
#define UARTISP_ERR_READ 0xEEu        /* a read or CRC request refused or never answered */

/* Phase beside UARTISP_PHASE_*: reading the flash back (UARTISP_ReadFlash). */
#define UARTISP_PHASE_READING 6u
/* Phase beside UARTISP_PHASE_*: the leave command after a call's last step succeeded,
 * before DONE. A call that failed sends it too but keeps the phase it failed in. */
#define UARTISP_PHASE_LEAVING 7u

/* What UARTISP_Verify found (12 bytes on every build). */
typedef struct IspVerifyResult {
    uint32_t blocksDiffering; /* blocks of the flash that differ from the image and FF */
    uint32_t firstDiffering;  /* flash address of the first such block, else UARTISP_NO_ADDRESS */
    uint32_t blockSize;       /* the chip's block size the comparison used */
} IspVerifyResult;

#ifdef __cplusplus
static_assert(sizeof(IspVerifyResult) == 12, "IspVerifyResult is three 32-bit words");
#else
_Static_assert(sizeof(IspVerifyResult) == 12, "IspVerifyResult is three 32-bit words");
#endif

/* The three calls below are synchronous, on the calling thread. Each reads
 * request->baudRate and request->chipIndex as UARTISP_Identify does (Verify also
 * length and data: the image, from address 0); none of them reads or writes the
 * status cell. Each opens the link, wakes, syncs and identifies the chip as UpdateMCU
 * does, with the same refusals and codes:
 *   request (or another pointer argument) null .................. 0xE8
 *   chipIndex not an entry of the table ......................... 0xE3
 *   baudRate not one the chip takes ............................. 0xE4
 *   an update or another call of this process running ........... 0xEB
 *   the link cannot be opened (or fails) ........................ 0xE9
 *   the line cannot be set to baudRate .......................... 0xEA
 *   no chip answers the wake-up (3 tries) ....................... 0xE1
 *   no readable identity, or a protocol version not 1 to 3 ...... 0xE2
 *   the identity is that of another chip ........................ 0xE3
 *   the bootloader speaks protocol version 1, which has no read
 *     or CRC command (nothing on the chip is touched) ........... 0xEC
 *   a read, CRC or digest request refused, or not answered
 *     (3 tries) ................................................. 0xEE
 * Each wait is bounded by the line time of the request and its reply plus the chip's
 * read time and 100 ms, so a failure returns within seconds. Each call leaves the
 * bootloader and closes the link before it returns. On failure the detail text
 * (UARTISP_GetLastErrorDetail) says why, e.g. "this chip cannot be read back
 * (bootloader protocol version 1)"; UARTISP_GetUpdateDetail reports phase, bytesDone
 * and bytesTotal (the chip's capacity) while they run (VERIFYING for Verify, READING
 * for ReadFlash, ERASING then VERIFYING for Erase) and keeps the phase a failure
 * happened in. */

/* Compares the chip's whole flash with request->data (request->length bytes, 1 up to
 * the chip's capacity, from address 0; else 0xE8 before the link is touched) followed
 * by FF up to the capacity, which is what an update of the image leaves, without
 * writing anything: old bytes beyond the image's end are a difference. The CRCs of the
 * blocks find the blocks that differ; on a chip of protocol version 3 every block whose
 * CRC agrees is proved by a digest under a key drawn for the call, so a change made to
 * keep a block's CRC is found too (isp/PROTOCOL.md, "What a comparison proves").
 * Returns 0 when every block is equal, 0xED when some differ, or one of the codes
 * above. *result is zeroed first (firstDiffering UARTISP_NO_ADDRESS); after 0 and 0xED
 * it holds the count of differing blocks of the flash, the address of the first and
 * the chip's block size. */
UARTISP_API uint32_t UARTISP_Verify(const IspRequest* request, IspVerifyResult* result);

/* Reads the chip's whole flash (its capacity, e.g. 16384 bytes for the MG82FE216)
 * into buffer, which holds size bytes: size below the capacity gives 0xE8 before the
 * link is touched. What was read is checked against the chip's own CRC of its whole
 * flash before 0 is returned. *length is 0 first and the count of bytes stored on success
 * (the capacity). On failure the buffer's contents are unspecified. */
UARTISP_API uint32_t UARTISP_ReadFlash(const IspRequest* request, uint8_t* buffer, uint32_t size,
                                       uint32_t* length);

/* Erases the whole chip and proves it blank with one range CRC against all FF over
 * its capacity. Returns 0, or 0xE7 when the erase is refused or not answered (2 tries)
 * or the flash is not blank after it, or one of the codes above. */
UARTISP_API uint32_t UARTISP_Erase(const IspRequest* request);

/* Text of the reason for the last link failure of this library (the transport's
 * detail, as MA101_GetLastErrorDetail gives it), or of the last update's or
 * Identify's failure (English, one line, e.g. "the chip did not confirm the block at
 * 0x0400 (sent 3 times)"); after a successful update, what it did (the rate and the
 * blocks written, as UpdateMCU says); empty after any other success. Copies at most size - 1 bytes
 * and a NUL into buffer when size > 0 (a null buffer only with size 0), never writes past size, and
 * returns the text's full length without the NUL, so a caller can size its buffer with a first call
 * of size 0. Thread-safe. */
UARTISP_API uint32_t UARTISP_GetLastErrorDetail(char* buffer, uint32_t size);

/* Called at the moment a phase (UARTISP_PHASE_*) of UpdateMCU or of a read-back
 * call begins, with the context given to UARTISP_SetPhaseCallback, on whichever thread
 * enters the phase: the caller's for CONNECTING and ERASING of UpdateMCU and for every
 * phase of the read-back calls, the update's own thread for PROGRAMMING's successors.
 * Each phase reached is told once, in order, and UARTISP_GetUpdateDetail already
 * reports it when the call comes:
 *   UpdateMCU        CONNECTING, ERASING, PROGRAMMING, VERIFYING, LEAVING, DONE
 *   UARTISP_Verify   CONNECTING, VERIFYING, LEAVING, DONE
 *   UARTISP_ReadFlash CONNECTING, READING, LEAVING, DONE
 *   UARTISP_Erase    CONNECTING, ERASING, VERIFYING, LEAVING, DONE
 * A failure ends the sequence at the phase it happened in (no LEAVING, no DONE); a
 * request refused before the link is touched tells nothing, and UARTISP_Identify,
 * which keeps no update detail, tells nothing either. The callback holds up the
 * library's work, the chip's line included, while it runs: it must not block (store
 * the phase and return; a queue under a lock of its own is fine) and must not call
 * UARTISP_SetPhaseCallback. */
typedef void (*UARTISP_PhaseCallback)(uint32_t phase, void* context);

/* Makes callback (null: none) the one phase listener of this process, with context
 * handed back on each call. When it returns, the previous callback is not running and
 * is never called again, so its context may go. Thread-safe. */
UARTISP_API void UARTISP_SetPhaseCallback(UARTISP_PhaseCallback callback, void* context);

/* Asks every call of this library that runs now or starts later in this process to
 * stop at its next wait and send nothing more, as the process's exit does: a program
 * that was told to stop (Ctrl-C) calls it, also from a signal handler (it is one
 * atomic store). UpdateMCU stopped before the erase was sent answers 0xE9 with
 * UARTISP_GetUpdateDetail's phase still UARTISP_PHASE_CONNECTING, so the chip was not
 * changed; stopped later, it answers 0xE9 (erasing) or leaves the cell alone
 * (programming), as at exit. UARTISP_Identify and the read-back calls answer 0xE9.
 * There is no way back: it is meant for a program about to end. */
UARTISP_API void UARTISP_Cancel(void);

#ifdef __cplusplus
}
#endif

#endif /* COUNTER_UARTISP_H */
