/* libfusekit: reprograms the configuration flash (CF), USERCODE and user flash (UFM) of the
 * board's CPLD over I2C.
 *
 * Call order: bind the device (InitCPLDDevice), read a fuse file into an IspInfo record that you
 * own (ParserJEDFile), then program it (ISPFull). Include as <fusekit/fusekit.h> (or
 * <fusekit.h>); the update's result codes are in result_code.h, included here.
 *
 * Conventions of every function below:
 *  - Results are int: 0 on success, negative on failure. -1 means a null pointer argument: the
 *    function names the parameter in a diagnostic ("p_result is NULL") and does nothing else.
 *  - Answers come back through out-parameters: a yes/no byte holds 0 or 1; integers arrive in
 *    host order.
 *  - Diagnostics go to standard error, one per line: "(module:line) text".
 *  - The library keeps process-wide state (the binding, the progress file's path and counts,
 *    the reader's keyword lengths and E field format) without locks: one thread at a time, and
 *    one ISPFull at a time per process. No file stays open between calls.
 *  - Every device command is exactly one I2C transaction on the bound bus and slave address;
 *    nothing below ISPFull retries or polls. A failed transaction is reported once,
 *    "I2C bus IO error, code: 0x%x", and its negative code is returned unchanged (the platform
 *    I2C library's code, e.g. -EIO). */
#ifndef FUSEKIT_H
#define FUSEKIT_H

#include <stddef.h>
#include <stdint.h>

#include "result_code.h"

#if defined(FUSEKIT_BUILDING)
#define FUSEKIT_API __attribute__((visibility("default")))
#else
#define FUSEKIT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Firmware image record ---------------------------------------------------------------- */

enum {
  ISP_ROW_SIZE = 16,
  ISP_CF_ROW_COUNT = 3198,
  ISP_UFM_ROW_COUNT = 640,
  ISP_ROW_COUNT = ISP_CF_ROW_COUNT + ISP_UFM_ROW_COUNT
};

/* One fuse file's content, converted; owned by the caller and passed by pointer. CF and UFM rows
 * lie back to back: row r of the fuse file is cf_rows[r] below ISP_CF_ROW_COUNT and
 * ufm_rows[r - ISP_CF_ROW_COUNT] from there; fuse address a is bit 7 - a % 8 of byte
 * (a % 128) / 8 of row a / 128. ParserJEDFile writes only what the file lists and never clears
 * the record: clear it first (or keep it in static storage) for defined contents elsewhere.
 * ISPFull reads feabits, the rows and usercode; default_fuse_state and fuse_count are only
 * stored. A plain record without pointers: it may be copied as bytes. */
typedef struct IspInfo {
  uint16_t feabits;                                   /* E field, host order */
  uint8_t cf_rows[ISP_CF_ROW_COUNT][ISP_ROW_SIZE];   /* L fields, rows 0 to 3197 */
  uint8_t ufm_rows[ISP_UFM_ROW_COUNT][ISP_ROW_SIZE]; /* L fields, rows 3198 to 3837 */
  uint32_t usercode;                                  /* U field, host order */
  int32_t default_fuse_state;                         /* F field: 0 or 1 */
  uint32_t fuse_count;                                /* QF field */
} IspInfo;

/* ---- Binding and bus primitives ------------------------------------------------------------- */

/* Binds every later transfer to bus device "/dev/i2c<bus>" (no hyphen; a path longer than 15
 * characters is cut) and to the low 8 bits of slave_address. Only stores the two: it opens
 * nothing and never touches the bus, so a wrong bus shows only at the first command. Binding
 * again replaces the binding. Always returns 0. */
FUSEKIT_API int InitI2CDriver(int bus, int slave_address);

/* InitI2CDriver, with its result turned into ERR_INIT_DEVICE (-216) when negative: as
 * InitI2CDriver cannot fail, 0. It does not probe the device either; ISPFull's device ID read
 * is the first transfer. */
FUSEKIT_API int InitCPLDDevice(int bus, int slave_address);

/* The three bus primitives: one platform I2C call each on the bound bus and address, whose
 * result (bytes transferred, or negative) they return unchanged and without a diagnostic.
 * Pointers are passed on unchecked. I2CMasterWrite sends `length` bytes; I2CMasterRead reads
 * them; I2CRestarRead writes, then after a repeated start reads, in one transaction. The name
 * I2CRestarRead, without a t after "Restar", is the exported name: do not correct it. */
FUSEKIT_API int I2CMasterWrite(const uint8_t* p_data, int length);
FUSEKIT_API int I2CMasterRead(uint8_t* p_data, int length);
FUSEKIT_API int I2CRestarRead(const uint8_t* p_write, uint8_t* p_read, int write_length,
                              int read_length);

/* ---- Device commands ------------------------------------------------------------------------
 * Each sends its command bytes (shown) in one transaction and returns 0, -1 for a null pointer
 * (nothing sent), or the bus code of a failed transfer. After a failed transfer an
 * out-parameter holds whatever the bus left in it, unless noted. */

/* E0 00 00 00, reads 4 bytes: the device ID in host order (0x012BB043 for the supported
 * device). A failed transfer returns -1, not the bus code as the other commands do: this is
 * the interface's long-standing result (ISPFull reports any failure here as
 * ERR_CHECK_DEVICE_ID), kept for callers that test for -1. */
FUSEKIT_API int GetDeviceID(uint32_t* p_device_id);

/* F0 00 00 00, reads 1 byte: *p_result = 1 when its bit 7 is set (busy), else 0. *p_result is 0
 * before the transfer, so it reads 0 after a failed one. */
FUSEKIT_API int IsBusy(uint8_t* p_result);

/* 3C 00 00 00, reads the 32-bit status register into host order. */
FUSEKIT_API int ReadStatusRegister(uint32_t* p_status_reg);

/* 74 08 00 (three bytes): enables the configuration interface in transparent mode. */
FUSEKIT_API int EnableConfigurationInterfaceTransparentMode(void);

/* FB 00 00 00, reads FEABITS (16 bits) into host order. */
FUSEKIT_API int ReadFEABITS(uint16_t* p_feabits);

/* 0E 0C 00 00: erases the configuration flash and the user flash. */
FUSEKIT_API int EraseCFAndUFM(void);

/* 46 00 00 00: points the row commands at CF row 0. */
FUSEKIT_API int ResetConfigurationFlashAddress(void);

/* 70 00 00 00 and the 16 bytes of p_page, in one 20-byte write: programs the next row. */
FUSEKIT_API int ProgramPage(const uint8_t* p_page);

/* C2 00 00 00 and usercode least significant byte first. */
FUSEKIT_API int ProgramUSERCODE(uint32_t usercode);

/* 79 00 00 (three bytes): reloads the configuration. After a successful send it waits 1 s
 * before returning (resumed if a signal handler interrupts the wait); after a failed one it
 * returns at once. */
FUSEKIT_API int Refresh(void);

/* C0 00 00 00, reads 4 bytes into *p_usercode in the order received, not reordered: on the
 * little-endian target they equal the value ProgramUSERCODE sent when the device returns them
 * in the order it got them. */
FUSEKIT_API int ReadUSERCODE(uint32_t* p_usercode);

/* 73 00 00 01 (last operand byte 1), reads the next row's 16 bytes as received. */
FUSEKIT_API int ReadOnePage(uint8_t* p_page);

/* FF FF FF FF. */
FUSEKIT_API int Bypass(void);

/* 47 00 00 00: points the row commands at UFM row 0. */
FUSEKIT_API int ResetUFMAddress(void);

/* 5E 00 00 00: programs the DONE bit. */
FUSEKIT_API int ProgramDONE(void);

/* 26 00 00 (three bytes): disables the configuration interface. */
FUSEKIT_API int DisableConfigurationInterface(void);

/* ---- Status decoders ------------------------------------------------------------------------
 * Each reads the status register once (ReadStatusRegister) and answers yes or no through
 * *p_result. A failed read prints "Fail to read status register" and returns its code, leaving
 * the preset answer noted below. Reports such as "Busy flag is assert when check done flag"
 * are not failures: the result is still 0, with the negative answer. */

/* Did the last command fail? Yes when the fail flag (0x2000) or the busy flag (0x1000) is set;
 * busy counts as failed (and is reported). Preset 1: a failed read means "failed". */
FUSEKIT_API int IsFail(uint8_t* p_result);

/* Is the key protection flag (0x20) set? No preset: a failed read leaves *p_result as the
 * caller had it. */
FUSEKIT_API int HasPasswordProtected(uint8_t* p_result);

/* Is OTP enabled (0x40 or 0x20000)? Preset 1. */
FUSEKIT_API int IsEnableOTP(uint8_t* p_result);

/* Is the done flag (0x100) set while neither busy nor fail is? Busy is tested first, then
 * fail, then done. Preset 0. */
FUSEKIT_API int IsDone(uint8_t* p_result);

/* Did the refresh succeed: done set, busy clear and the refresh error field (0x03800000) zero?
 * Busy is tested first, then done. It does not look at the fail flag, unlike IsDone. Preset 0. */
FUSEKIT_API int IsRefreshSuccessful(uint8_t* p_result);

/* ---- Programming sequence ------------------------------------------------------------------- */

/* Puts the image into the bound device: checks the device ID (0x012BB043), key protection, OTP
 * and FEABITS (under the mask 0xFFF2), erases, programs and reads back each CF row, USERCODE
 * and each UFM row, programs DONE, disables the configuration interface and refreshes the
 * device, with up to five attempts. Blocks for at least about 6 s of fixed waits. Returns 0,
 * -1 for a null record (nothing done, the progress file untouched), or the result code of the
 * step that stopped it (result_code.h). A failure once the erase has been checked is followed
 * by a clean-up that erases and refreshes the device again ("Start clean up..." on standard
 * output); the returned code is still the failed step's.
 *
 * progress_file_path goes to InitUpdateProgress with a total of 7676 steps (a null path keeps
 * the path already set); one step follows each row programmed and each row verified, so the
 * file climbs to 99, never 100 (the caller writes 100). A progress file that cannot be written
 * only adds "Fail to update progress" diagnostics. The step count is not reset: call
 * ResetProgress between two ISPFull calls in one process. The record is only read. */
FUSEKIT_API int ISPFull(const IspInfo* p_isp_info, const char* progress_file_path);

/* Writes "p_isp_info is NULL" for a null record; does nothing at all for any other. */
FUSEKIT_API void PrintISPInfo(const IspInfo* p_isp_info);

/* ---- Reading a device back ------------------------------------------------------------------
 * ISPVerify and ISPRead ask the bound device what it holds with the commands and steps of
 * ISPFull's checks and verification, in the same order and with the same waits: device ID, key
 * protection, transparent mode (1 ms, then the ready wait and the fail flag), key protection
 * again, FEABITS, USERCODE, the CF address reset (1 s) and every CF row, bypass, the UFM address
 * reset (1 s) and every UFM row, bypass, the fail flag. They never erase, program or refresh, so
 * the device keeps running its configuration, and they write no progress file. Once transparent
 * mode has been asked for, they always leave the device as they found it, after a failure half
 * way too: both row addresses back at row 0 with the CF selected (as after a refresh), the
 * configuration interface disabled, bypass. Each takes about 2 s of fixed waits plus one
 * transfer per row. */

/* Called after each row read, finished_rows of total_rows (3838); p_context as given. */
typedef void (*IspProgressHandler)(uint32_t finished_rows, uint32_t total_rows, void* p_context);

typedef enum IspVerifyOutcome {
  IspVerifyOutcomeHolds = 0,    /* the device holds the image, DONE set */
  IspVerifyOutcomeDiffers = 1,  /* `difference` names the first difference found */
  IspVerifyOutcomeUnknown = 2   /* it could not tell: `code` names the step */
} IspVerifyOutcome;

/* The first difference, in the order of the checks. */
typedef enum IspDifference {
  IspDifferenceNone = 0,
  IspDifferenceFeabits = 1,   /* FEABITS under the mask 0xFFF2 that ISPFull compares */
  IspDifferenceUsercode = 2,
  IspDifferenceCFRow = 3,     /* `row`: the CF row, 0 to 3197 */
  IspDifferenceUFMRow = 4,    /* `row`: the UFM row, 0 to 639 */
  IspDifferenceDone = 5       /* every row matches, but the done flag is clear */
} IspDifference;

/* What ISPVerify found. Values the device was not asked for are 0 and their *_read member 0. */
typedef struct IspVerifyResult {
  int32_t outcome;      /* IspVerifyOutcome */
  int32_t difference;   /* IspDifference */
  uint32_t row;         /* the row in its area, for a row difference; else 0 */
  int32_t code;         /* 0 when it holds; else the result code of the difference
                           (ERR_FEABITS_MISMATCH, ERR_USERCODE_MISMATCH, ERR_CF_MISMATCH,
                           ERR_UFM_MISMATCH, ERR_DONE_DEASSERTED) or of the step that could not
                           tell (a bus error: ERR_CHECK_DEVICE_ID, ERR_READ_CF_PAGE, ...; another
                           device: ERR_DEVICE_ID_MISMATCH; key protection: ERR_KEY_PROTECTED; the
                           fail flag after a read: ERR_RESULT_FAIL) */
  uint32_t device_id;   /* as read */
  uint32_t usercode;    /* the device's, as read */
  uint16_t feabits;     /* the device's, as read, unmasked */
  uint8_t device_id_read;
  uint8_t usercode_read;
  uint8_t feabits_read;
} IspVerifyResult;

/* Compares the bound device with *p_isp_info (feabits, usercode and the rows; default_fuse_state
 * and fuse_count are not looked at) and stops at the first difference: FEABITS, USERCODE, each
 * CF row, each UFM row, then the done flag (the fail flag is checked first, and again at a row
 * that differs, so that a read the device refused is never taken for a difference). Returns 0
 * when it could tell (the device holds the image, or *p_result names the first difference); -1
 * for a null record or result (nothing sent); otherwise the result code of the step that could
 * not tell, also in *p_result with IspVerifyOutcomeUnknown. progress may be null. Reports only
 * what stops it from telling, on standard error. */
FUSEKIT_API int ISPVerify(const IspInfo* p_isp_info, IspVerifyResult* p_result,
                          IspProgressHandler progress, void* p_context);

/* Reads the bound device's image into *p_isp_info: FEABITS, USERCODE, every CF and UFM row, with
 * default_fuse_state 0 and fuse_count 491264, as a complete fuse file gives them. It does not
 * look at the done flag. *p_device_id (may be null) receives the device ID when it was read.
 * Returns 0; -1 for a null record (nothing sent); otherwise the result code of the step that
 * failed (a bus error, another device, key protection, the fail flag after the reads). On any
 * failure the whole record is cleared and fuse_count is 0, which no complete image has: never a
 * partly read record that looks whole. progress may be null. */
FUSEKIT_API int ISPRead(IspInfo* p_isp_info, uint32_t* p_device_id, IspProgressHandler progress,
                        void* p_context);

/* What ISPReadConfiguration found besides the image. */
typedef struct IspReadFacts {
  uint32_t device_id;        /* as read */
  uint32_t status_register;  /* read after every row, before transparent mode is left */
  uint8_t device_id_read;
  uint8_t status_read;
  uint8_t whole;             /* 1: the device held a complete configuration (done flag set, fail
                                flag clear); 0: blank, half programmed, or never activated */
} IspReadFacts;

/* ISPRead, then one status register read: *p_facts says whether the image read is a complete
 * configuration that a later update may program back. A record of a device that held none is
 * still returned (its rows are what the flash holds) with whole 0: never program it as a backup.
 * Returns what ISPRead returns; on any failure whole is 0. p_facts must not be null. */
FUSEKIT_API int ISPReadConfiguration(IspInfo* p_isp_info, IspReadFacts* p_facts,
                                     IspProgressHandler progress, void* p_context);

/* Erases the bound device's CF, UFM, USERCODE and DONE fuse and refreshes it, so that it runs no
 * configuration: the checks before ISPFull's erase (device ID, key protection, transparent mode,
 * OTP), the erase and its wait, then a refresh, which on an erased device loads nothing. For a
 * rollback that has no previous configuration to restore. Returns 0, -1 never (no pointer), or the
 * result code of the step that failed (ERR_ERASE, ERR_RESULT_FAIL, a check's code, ERR_REFRESH). */
FUSEKIT_API int ISPErase(void);

/* ---- Fuse file reader ----------------------------------------------------------------------- */

typedef enum JEDECFileFieldType {
  JEDECFileFieldTypeNote = 0,
  JEDECFileFieldTypeDefaultFuseState = 1,
  JEDECFileFieldTypeFuseCount = 2,
  JEDECFileFieldTypeFuseList = 3,
  JEDECFileFieldTypeUserCode = 4,
  JEDECFileFieldTypeFeatureRow = 5,
  JEDECFileFieldTypeStartOfText = 6,
  JEDECFileFieldTypeEndOfText = 7
} JEDECFileFieldType;

enum { JEDEC_FILE_FIELD_TYPE_COUNT = 8 };

/* The open fuse file and its current line; defined inside the reader. */
typedef struct JedFile JedFile;
typedef struct JedLine JedLine;

/* A field handler: called with the field's first line current, reads the field's further lines
 * itself, and returns 0 or a negative value. */
typedef int (*JEDECFileFieldHandler)(JedFile* p_jed_file, JedLine* p_line, IspInfo* p_isp_info);

/* One keyword of jedec_file_format_table. syntax_length is set by ParserJEDFile. */
typedef struct JEDECFileFieldEntry {
  JEDECFileFieldType type;
  const char* syntax;
  JEDECFileFieldHandler handler;
  size_t syntax_length;
} JEDECFileFieldEntry;

typedef enum JEDECFieldValueFormat {
  JEDECFieldValueFormatAscii = 0,
  JEDECFieldValueFormatHex = 1,
  JEDECFieldValueFormatBinary = 2,
  JEDECFieldValueFormatNone = 3
} JEDECFieldValueFormat;

enum { JEDEC_FIELD_VALUE_FORMAT_COUNT = 3 };

/* One value format of jedec_file_field_value_format_table: the characters that announce it. */
typedef struct JEDECFieldValueFormatEntry {
  JEDECFieldValueFormat type;
  const char* characters;
} JEDECFieldValueFormatEntry;

/* The STX and ETX keywords: the bytes 0x02 and 0x03, each followed by NUL. */
FUSEKIT_API extern const char JEDECFileFieldTypeStartOfTextFieldSyntax[2];
FUSEKIT_API extern const char JEDECFileFieldTypeEndOfTextFieldSyntax[2];

/* The field keywords in matching order: NOTE, F, QF, L, U, E, STX, ETX. Writable: a caller may
 * replace a handler (a null handler passes the line over), at its own risk; every parse
 * rewrites the syntax_length members. */
FUSEKIT_API extern JEDECFileFieldEntry jedec_file_format_table[JEDEC_FILE_FIELD_TYPE_COUNT];

/* The value formats of the U and E fields: "A" ASCII, "H" hexadecimal, "0" or "1" binary (the
 * first bit doubles as the format character). Writable, like the table above. */
FUSEKIT_API extern JEDECFieldValueFormatEntry
    jedec_file_field_value_format_table[JEDEC_FIELD_VALUE_FORMAT_COUNT];

/* Reads the JEDEC fuse file at jed_file_path into *p_isp_info: everything before the first STX
 * (0x02) is skipped, then each line that starts a field is matched against
 * jedec_file_format_table and handed to its handler; fields it does not know, and notes, are
 * skipped through their '*' line. Reading does not stop at the ETX. The record is written as
 * the file is read and never cleared, so a failed parse leaves it partly written.
 *
 * Returns 0; -1 for a null argument; ERR_OPEN_FIRMWARE (-219) when the file cannot be opened or
 * is not a regular file (a FIFO or a device is refused without blocking); ERR_PARSE_FIRMWARE
 * (-218) when it is larger than 16 MiB (refused before a line is read), holds no STX, or a line
 * or field is rejected ("Fail to parser" after the field's own diagnostics); ERR_CLOSE_FIRMWARE
 * (-217) when closing fails, whatever the result was. One diagnostic, "line size %d is
 * incorrect", has no line end: the next one continues its line.
 *
 * A file that parses may still be unfit to program (cut short, damaged, incomplete): the
 * reader follows the fields, not the checksums. fuseupdate and fusekit-check-jed judge it
 * further before programming. */
FUSEKIT_API int ParserJEDFile(const char* jed_file_path, IspInfo* p_isp_info);

/* Reads the fuse file at jed_file_path as ParserJEDFile does, into *p_isp_info cleared first, and
 * judges it as fuseupdate does before it erases: a file that parses but is cut short (no ETX),
 * damaged (a transmission or fuse checksum that differs), incomplete (rows in no L field and no F
 * field for them, no L field at all) or for another device (a QF field other than 491264), or
 * that holds fields after its ETX, is refused. fuseupdate, fusekit, fusekit-check-jed and this
 * function share one implementation. On success the record is the image to program: rows that no
 * L field lists hold the F field's default state. After a refusal it is not an image to program.
 *
 * Returns 0 when the file may be programmed; -1 for a null path or record; ERR_OPEN_FIRMWARE
 * (missing, unreadable, not a regular file), ERR_PARSE_FIRMWARE (larger than 16 MiB, rejected by
 * the reader, or refused by the checks above) or ERR_CLOSE_FIRMWARE otherwise. When p_reason is
 * not null it receives the reason as one sentence without a line end ("" on success), cut to
 * reason_size bytes with its NUL; JED_FILE_REASON_SIZE holds every reason whole. The reader's
 * own diagnostics go to standard error as with ParserJEDFile. */
enum { JED_FILE_REASON_SIZE = 192 };
FUSEKIT_API int CheckJEDFile(const char* jed_file_path, IspInfo* p_isp_info, char* p_reason,
                             size_t reason_size);

/* ---- Progress file --------------------------------------------------------------------------
 * A percentage, 0 to 100, as decimal digits without a line end, in a file other software
 * watches. The module keeps the path (at most 63 characters), the total steps (initially 1)
 * and the finished steps for the life of the process. The file is opened and closed in each
 * call and rewritten in place, so a reader never finds it empty; a FIFO at the path never
 * blocks a call. */

/* Sets the total (always, first), then the path unless it is null (kept) or 64 characters or
 * longer (kept; returns -1, silently). The step count is not reset. Touches no file. */
FUSEKIT_API int InitUpdateProgress(const char* progress_file_path, uint32_t total_steps);

/* Writes `progress`, above 100 written as 100. -1, silently, when the file cannot be opened
 * for writing (no path set yet included); the results of the write itself are not examined. */
FUSEKIT_API int UpdateProgress(uint32_t progress);

/* Counts one step (even when the write then fails), and writes finished * 100 / total in
 * single precision, truncated, low 8 bits, capped at 99: never 100. On a failed write reports
 * "Fail to upgrade progress" and returns -1. */
FUSEKIT_API int FishOneStepAndUpdateProgress(void);

/* Sets the step count to 0 and writes 0; the result of that write. */
FUSEKIT_API int ResetProgress(void);

/* Reads one decimal number from the file into *p_progress when it lies from 0 to 100. -1 with a
 * diagnostic for a null pointer, a file that cannot be opened, no number, or a number out of
 * range; *p_progress is written on success only. */
FUSEKIT_API int ReadProgress(uint8_t* p_progress);

#ifdef __cplusplus
}
#endif

#endif
