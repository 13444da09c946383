/* SPDX-License-Identifier: MIT */
/* libBridgeMini: the link to the counter through its MA101 USB bridge, a USB-UART
 * bridge whose far side is the counter's display line (9600 baud, 8N1). Every call
 * takes the caller's LinkConfig by address and returns a 32-bit status, 0 for
 * success; the statuses are the MA101_* values below.
 *
 * Which line the bridge is comes from the environment, read at every connect:
 *   COUNTER_LINK unset or "auto"  the serial port whose USB id is the record's
 *                                 vendorId:productId (0E6A:0103)
 *   COUNTER_LINK=serial:PATH      that serial port or pseudo-terminal
 *   COUNTER_LINK=sim              the simulated counter, in process; COUNTER_SIM_OPTIONS
 *   COUNTER_LINK=sim:OPTIONS      and the text after "sim:" set its scenario and faults,
 *                                 COUNTER_SIM_SPEED makes it run N times faster
 *   COUNTER_LINK=replay:FILE      the bytes of FILE (a regular file), played once from
 *                                 the first read at the line rate (times
 *                                 COUNTER_SIM_SPEED), then silence; MA101_GetStreamState
 *                                 tells when all of it has been read
 *
 * Threads: any call may come from any thread. The library keeps its open links in
 * one table under one lock; calls on one link are serialised in the order they came
 * (a call waits at most one bounded read, 50 ms, for another on the same link, even
 * when that thread reads again at once). A caller must not change a
 * LinkConfig while another of its threads is inside a call with it. */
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

/* Statuses. Each failure has its own value, so a caller can tell the user what to do. */
#define MA101_OK 0x00
/* No bridge found: no port has the USB id, no such serial port, no such replay file.
 * The detail says which, and for "auto" the USB id looked for. */
#define MA101_ERR_NO_BRIDGE 0x01
/* More than one port has the USB id: name one with COUNTER_LINK=serial:PATH. The
 * detail lists the ports by path. */
#define MA101_ERR_MANY_BRIDGES 0x02
/* The port exists but this user may not open it. MA101_GetLastErrorDetail gives the
 * two fixes: the package's udev rule 70-kelvray-counter.rules, which hands the bridge
 * to the user at the seat (TAG+="uaccess") and names it /dev/kelvray-counter, or, for
 * a login without a seat, the 'dialout' group. */
#define MA101_ERR_PERMISSION 0x03
/* Another program holds the port (or another link of this process). A refused
 * opener changes nothing of the line: the port is locked before it is set up. */
#define MA101_ERR_BUSY 0x04
/* The port went away while open (unplugged, the program at the line's far end
 * ended, the simulated counter's link dropped); MA101_ReadData says so on the first
 * read after the bytes already taken from the port, and every later call on the link
 * says it at once. Only MA101_DisconnectBridge helps. */
#define MA101_ERR_VANISHED 0x05
/* Timeout: no byte came within the read time. Also every read after a replay's end:
 * to a reader a replay read to its end is a silent counter, not a lost one. */
#define MA101_ERR_NO_DATA 0x06
/* A null pointer, a zero length, a channel other than 1, mode bytes outside the table
 * of MA101_SetMode, a LinkConfig word out of range (paramA and paramB up to 60000
 * are taken), a replay: of anything but a regular file (a folder, a device such as
 * /dev/zero, a FIFO). */
#define MA101_ERR_BAD_ARGUMENT 0x07
/* linkHandle names no open link of this library. */
#define MA101_ERR_NOT_CONNECTED 0x08
/* A valid mode this bridge cannot do: parity, two stop bits, a rate the port refuses. */
#define MA101_ERR_NOT_SUPPORTED 0x09
/* COUNTER_LINK names no transport ("bogus", "serial:" without a path), or a setting
 * of the simulated counter (sim:OPTIONS, COUNTER_SIM_OPTIONS, COUNTER_SIM_SPEED,
 * COUNTER_SIM_FAULT) does not parse; the detail names the string or the setting. */
#define MA101_ERR_BAD_LINK_STRING 0x0A
/* Any other failure of the port; MA101_GetLastErrorDetail says what. */
#define MA101_ERR_IO 0x0B
/* Not a failure: from MA101_GetStreamState only, a replay: link whose every byte has
 * been delivered and read. */
#define MA101_END_OF_STREAM 0x0C

/* The caller's link record. The caller writes the first four words before a connect;
 * only the library writes linkHandle. */
typedef struct LinkConfig {
    uint32_t vendorId;  /* USB vendor id of the bridge, 0x0E6A; used by "auto" */
    uint32_t productId; /* USB product id of the bridge, 0x0103; used by "auto" */
    uint32_t paramA;    /* read time in ms: the longest one MA101_ReadData waits for a
                           byte, capped at 50 ms per call; 0..60000 */
    uint32_t paramB;    /* write time in ms: the longest the library waits for the line
                           to take bytes it sends to the counter; 0..60000. None of the
                           six calls sends data, so it is checked and kept only. */
    int32_t linkHandle; /* > 0: the open link, a number from the library's table
                           (1, 2, 3, ..., not reused while the process lives unless the
                           count wraps); 0: no link. -1 is never handed out. */
} LinkConfig;

/* Opens the line of COUNTER_LINK for the bridge's UART channel `channel`, which must
 * be 1, at 9600 baud 8N1, and sets linkHandle. A record whose linkHandle names an
 * open link has that link closed first (the record stands for one link). On failure
 * linkHandle is 0. Statuses: OK, NO_BRIDGE, MANY_BRIDGES, PERMISSION, BUSY,
 * BAD_LINK_STRING, BAD_ARGUMENT, VANISHED (gone while being set up), IO. */
BRIDGEMINI_API int32_t MA101_ConnectBridge(LinkConfig* link, int32_t channel);

/* Sets the bridge's mode from `length` bytes, which must be 4:
 *   byte 0  interface: 0x01 UART (the only one)
 *   byte 1  line rate: 0x00 300, 0x01 600, 0x02 1200, 0x03 2400, 0x04 4800, 0x05 9600,
 *           0x06 19200, 0x07 38400, 0x08 57600, 0x09 115200
 *   byte 2  parity: 0x00 none (0x01 odd and 0x02 even are NOT_SUPPORTED)
 *   byte 3  stop bits: 0x01 one (0x02 two is NOT_SUPPORTED)
 * The counter's display line is 01 05 00 01: UART, 9600 baud, no parity, one stop bit.
 * Statuses: OK, BAD_ARGUMENT, NOT_SUPPORTED, NOT_CONNECTED, VANISHED, IO. */
BRIDGEMINI_API int32_t MA101_SetMode(LinkConfig* link, const uint8_t* mode, uint32_t length);

/* Drops what the device side holds: bytes received by the port (the operating
 * system's and the adapter's buffers) and not yet read. Statuses: OK, NOT_CONNECTED,
 * VANISHED, IO. */
BRIDGEMINI_API int32_t MA101_ClearDevBuffer(LinkConfig* link);

/* Drops what the library itself holds: bytes it took from the port ahead of the
 * caller's reads. Statuses: OK, NOT_CONNECTED. */
BRIDGEMINI_API int32_t MA101_ClearBridgeBuffer(LinkConfig* link);

/* Reads up to `length` bytes into buffer and stores their number in *count (count
 * may be null). Returns OK as soon as at least one byte is there, so a frame is
 * handed on the moment its last byte arrives; the library reads ahead up to 64
 * bytes when more are waiting. With none, it waits min(paramA, 50) ms: a silent
 * counter costs no processor time, and a caller that tests a stop flag between reads
 * sees it within 50 ms. A failed read (NO_DATA, VANISHED, NOT_CONNECTED) always
 * takes that time, so a caller retrying at once never spins. *count is 0 on every
 * failure. Statuses: OK, NO_DATA, VANISHED, NOT_CONNECTED, BAD_ARGUMENT, IO. */
BRIDGEMINI_API int32_t MA101_ReadData(LinkConfig* link, uint8_t* buffer, uint32_t length,
                                      uint32_t* count);

/* Closes the link and sets linkHandle to 0; a vanished link is closed the same way.
 * Waits for a read in progress on the link (at most 50 ms). Statuses: OK,
 * NOT_CONNECTED (linkHandle names no open link; the record is left as it is),
 * BAD_ARGUMENT. */
BRIDGEMINI_API int32_t MA101_DisconnectBridge(LinkConfig* link);

/* Not a bridge call: whether the link may still deliver bytes, asked without waiting.
 * OK: the link is open and bytes may still come (a silent counter included).
 * END_OF_STREAM: a replay: link has delivered every byte of its file and the caller
 * has read them all (MA101_ReadData goes on answering NO_DATA). VANISHED: the port
 * has gone (also found here, not only by a read: a port that hung up). NOT_CONNECTED:
 * linkHandle names no open link. BAD_ARGUMENT: a null record. A reader that must stop
 * at a replay's end asks this between reads; one that treats the end as silence never
 * needs to. */
BRIDGEMINI_API int32_t MA101_GetStreamState(LinkConfig* link);

/* Not a bridge call: the detail of the last failed call on this thread (what went
 * wrong and, where there is one, the fix), as UTF-8, in English. A link failure names
 * its reason: no bridge (and the USB id or the path looked for), several bridges (by
 * path), permission denied (with the two fixes above), busy, vanished (naming the
 * link), a bad link string or a bad simulator setting (naming it), a replay: of
 * something that is not a regular file. Never writes past size bytes: copies at most
 * size - 1 bytes and a terminating NUL into buffer when size > 0, nothing when size is
 * 0 (buffer may then be null), and returns the full length, so a caller can size a
 * buffer with a first call. A successful call leaves the detail as it was. */
BRIDGEMINI_API uint32_t MA101_GetLastErrorDetail(char* buffer, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* COUNTER_BRIDGEMINI_H */
