#ifndef VELMORAN_STANDINS_SCANFW_EMX_H
#define VELMORAN_STANDINS_SCANFW_EMX_H
/*
 * The engine module interface (EMX): the calls a scan engine module exports,
 * the records it exchanges with the scan server, the file-access table the
 * server hands it and the event callback it reports through.
 *
 * A module is a shared library loaded by absolute path. Each entry point is
 * looked up by its name; a module may export any of them with a leading "_"
 * instead ("_EMX_Initialize"). Every call returns a 32-bit integer.
 *
 * Engines touch objects only through the file table (EMX_FILE_TABLE): the
 * server opens, reads and writes the object for them, so an engine never
 * opens a path on its own. Raw sector and drive access are not offered: those
 * slots stay in the table for its layout and always fail.
 *
 * Field order follows the 32-bit records of the interface; numbers whose width
 * the interface fixes keep it (u16/u32 fields, 32-bit handles), pointers are
 * native. Records that carry their own size are filled in with sizeof().
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- versions --------------------------------------------------------- */

/* Major version in the top byte, minor in the next: 0x01120000 is 1.18. */
#define EMX_VERSION(major, minor) ((uint32_t)(((major) << 24) | ((minor) << 16)))
#define EMX_VERSION_1_18 0x01120000u
#define EMX_VERSION_1_17 0x01110000u
#define EMX_VERSION_1_15 0x010F0000u /* from here on the server validates the databases after loading */
#define EMX_VERSION_1_12 0x010C0000u
#define EMX_VERSION_1_11 0x010B0000u
#define EMX_VERSION_1_10 0x010A0000u
#define EMX_VERSION_MAJOR(v) (((v) >> 24) & 0xFFu)
#define EMX_VERSION_MINOR(v) (((v) >> 16) & 0xFFu)

/* ---- handles ------------------------------------------------------------ */

/* A file handle of the server's file table: 0 is "no handle" (a top-level
 * object has parent 0), -1 a failed open. Handles are numbers the server
 * hands out, never addresses. */
typedef int32_t EMX_HANDLE;
#define EMX_NO_HANDLE ((EMX_HANDLE)0)
#define EMX_INVALID_HANDLE ((EMX_HANDLE)-1)

/* ---- module information ------------------------------------------------- */

/* Filled by EMX_GetModuleInformation. The server sets wSize first: 128 for
 * versions below 1.18 (the module then writes nothing past wDbDay), 136 from
 * 1.18 on. Offsets: id 2, name 4, vendor 36, versions 118, database date 124,
 * database version (1.18) 128. */
typedef struct EMX_MODULE_INFO {
  uint16_t wSize;
  uint16_t wModuleId;     /* engine id as the module reports it */
  char szName[32];        /* engine name, zero-terminated */
  char szVendor[82];      /* vendor text, zero-terminated */
  uint16_t wVersionMajor;
  uint16_t wVersionMinor;
  uint16_t wVersionBuild;
  uint16_t wDbYear;
  uint8_t bDbMonth;
  uint8_t bDbDay;
  /* from 1.18 */
  uint16_t wDbVersionMajor;
  uint16_t wDbVersionMinor;
  uint32_t dwDbVersionBuild;
} EMX_MODULE_INFO;

#define EMX_MODULE_INFO_SIZE_OLD 128u /* versions below 1.18 */
#define EMX_MODULE_INFO_SIZE 136u     /* 1.18 */

/* ---- request and validation contexts ------------------------------------ */

/* Passed with every scan call and handed back, unchanged, with every event of
 * that call. Only the server reads it. */
#define EMX_CONTEXT_SCAN 0x3C03E4D1u
#define EMX_CONTEXT_VALIDATE 0x316E8EEFu

typedef struct EMX_REQUEST_CONTEXT {
  void* pRequest;   /* the server's scan request */
  uint32_t dwKind;  /* EMX_CONTEXT_SCAN */
} EMX_REQUEST_CONTEXT;

/* A database validation's context (EMX_ValidateDatabases). The engine reports
 * each database file as event EMX_EVENT_DBFILE with this context; the server
 * passes the event on to pfnFile. */
typedef void (*EMX_DBFILE_CALLBACK)(void* module, uint32_t* pDateAccumulator,
                                    const char* fileName, uint16_t status,
                                    uint32_t packedDate);
typedef struct EMX_VALIDATION_BLOCK {
  EMX_DBFILE_CALLBACK pfnFile;
  void* pModule;
  uint32_t* pDateAccumulator;
} EMX_VALIDATION_BLOCK;
typedef struct EMX_VALIDATION_CONTEXT {
  const EMX_VALIDATION_BLOCK* pBlock;
  uint32_t dwKind;  /* EMX_CONTEXT_VALIDATE */
} EMX_VALIDATION_CONTEXT;

/* Packed database date: year << 16 | month << 8 | day. */
#define EMX_PACK_DATE(y, m, d) ((uint32_t)(((y) << 16) | ((m) << 8) | (d)))

/* ---- events --------------------------------------------------------------- */

/* The one callback the server passes in EMX_GetModuleInformation:
 * (event, code, flags, text or null, context of the current call). */
typedef int32_t (*EMX_EVENT_CALLBACK)(uint16_t event, uint16_t code, uint32_t flags,
                                      const char* text, void* context);

enum {
  /* detection: code = action (EMX_ACTION_*), flags EMX_DETECT_*, text = name;
   * answered 1 */
  EMX_EVENT_DETECTION = 1,
  /* an object the engine took out of the one it scans, sent only in scans
   * with EMX_SETTING_UNPACK, before the engine scans it: code = its level
   * below the scanned object (1: a member of it), flags = its size in bytes
   * (0xFFFFFFFF from 4 GiB on), text = its name in its container or null;
   * answered 1 = stop unpacking (a limit of the request is reached or the
   * request ends: the engine ends the scan without a verdict of its own and
   * returns success, the host knows why), 0 = go on */
  EMX_EVENT_INNER_OBJECT = 2,
  /* error: code = EMXERROR_*, flags = engine detail, text = message or null;
   * marks the scan failed, answered 0 */
  EMX_EVENT_ERROR = 3,
  /* may the scan go on? answered 1 = stop, 0 = go on */
  EMX_EVENT_CONTINUE = 4,
  /* database file: code = EMX_DBFILE_*, flags = packed date (validation),
   * text = file name; answered 1 */
  EMX_EVENT_DBFILE = 5,
  /* spam data (spam scanner only): code EMX_SPAM_*, text = value; answered 1 */
  EMX_EVENT_SPAM = 6,
  /* the engine stopped at one of its own limits and did not look at all of
   * the object: code EMX_LIMIT_*, text = the engine's name for the limit or
   * null; answered 1. The host takes the object as one past its unpacking
   * limits, never as clean. */
  EMX_EVENT_LIMIT = 7,
  /* the bytes of the inner object just reported (event 2 answered 0), sent
   * only in scans with EMX_SETTING_INNER_DATA: code = its level, flags = its
   * size in bytes, text = its first byte (not terminated; valid during the
   * event only, never written). Answered as event 2: 1 = stop unpacking, 0 =
   * go on, or EMX_INNER_KNOWN_CLEAN: the server knows these bytes clean under
   * this call's settings, and the engine neither scans the object nor opens
   * it (as if it were clean). An object of 4 GiB or more is not handed over:
   * the engine ends its unpacking with event 7 (EMX_LIMIT_SIZE) instead. */
  EMX_EVENT_INNER_DATA = 8,
  /* the module put a database set in use (its first load, a reload the server
   * asked for, or one of its own automatic reloads), sent without a context
   * once the new set answers scans: flags = the engine id (all 32 bits);
   * answered 1. The server drops what it learned from the set before. */
  EMX_EVENT_DATABASES = 9
};

/* The answer to event 8 that skips the object handed over. */
#define EMX_INNER_KNOWN_CLEAN 2

#define EMX_LIMIT_SIZE 1u  /* bytes of one object or of all it unpacked */
#define EMX_LIMIT_FILES 2u /* objects unpacked */
#define EMX_LIMIT_DEPTH 3u /* containers inside containers */
#define EMX_LIMIT_TIME 4u  /* the engine's own time for one scan */

#define EMX_ACTION_NONE 0u
#define EMX_ACTION_DISINFECTED 1u /* the object was cleaned in place */

#define EMX_DETECT_GREYWARE 0x008u
/* The text holds extra parts split by the byte 0x01: "prefix\1name\1extra". */
#define EMX_DETECT_EXTRA 0x100u

#define EMX_SPAM_LEVEL 1u /* text: decimal level 0..9 */
#define EMX_SPAM_TESTS 2u /* text: names of the tests that fired */

/* Database file statuses (event 5 during a validation; 276..280 also at any
 * time without a context). */
#define EMX_DBFILE_NEW 16u       /* a new database file, accepted */
#define EMX_DBFILE_UPDATED 17u   /* a newer copy of a file in use, accepted */
#define EMX_DBFILE_DELETE 18u    /* a file the new set makes obsolete */
#define EMX_DBFILE_MISSING 276u
#define EMX_DBFILE_INVALID 277u  /* 277..280: the file is unusable */
#define EMX_DBFILE_INVALID_LAST 280u

enum {
  EMXERROR_SUCCESS = 0,
  EMXERROR_UNKNOWN = 1,
  EMXERROR_INIT_MULTIPLE = 2,
  EMXERROR_NOTINIT = 3,
  EMXERROR_NOMEM = 4,
  EMXERROR_NOPGMFILE = 5,
  EMXERROR_NODBFILE = 6,
  EMXERROR_BADDBFILE = 7,
  EMXERROR_FILEOPEN = 8,
  EMXERROR_FILEENCRYPTED = 9,
  EMXERROR_FILEREAD = 10,
  EMXERROR_FILEWRITE = 11,
  EMXERROR_SECTORREAD = 12,
  EMXERROR_SECTORWRITE = 13,
  EMXERROR_WRITEPROTECT = 14,
  EMXERROR_NOTSUPPORTED = 15,
  EMXERROR_INVALIDPARAMETER = 16,
  EMXERROR_WRONGAPI = 17,
  EMXERROR_ABORTED = 18,
  EMXERROR_FILESIZE = 19,
  EMXERROR_MALFUNCTION = 20
};

/* ---- the file table the server gives each engine -------------------------- */

/* Open types of pfnOpen. */
#define EMX_OPEN_READ 0
#define EMX_OPEN_WRITE 1
#define EMX_OPEN_READWRITE 2
#define EMX_OPEN_CREATE 3 /* create anew for read-write */

/* Seek origins. */
#define EMX_SEEK_SET 0
#define EMX_SEEK_CUR 1
#define EMX_SEEK_END 2

/* Last file error codes (pfnLastFileError): the server maps its file errors
 * onto these. */
#define EMX_FILEERR_NONE 1000u     /* no error / cannot open */
#define EMX_FILEERR_OTHER 1001u
#define EMX_FILEERR_NOMEM 1002u
#define EMX_FILEERR_OPEN 1003u
#define EMX_FILEERR_IO 1004u
#define EMX_FILEERR_CORRUPT 1005u
#define EMX_FILEERR_NOTFOUND 1006u
#define EMX_FILEERR_MEMBER 1007u
#define EMX_FILEERR_HANDLE 1008u
#define EMX_FILEERR_ARGUMENT 1009u
#define EMX_FILEERR_ENCRYPTED 1010u

/* Slots every host fills; a host that also offers pfnMemoryView (slot 15)
 * says EMX_FILE_TABLE_COUNT_VIEW. A module reads slot 15 only when dwCount
 * covers it. */
#define EMX_FILE_TABLE_COUNT 14u
#define EMX_FILE_TABLE_COUNT_VIEW 15u

typedef struct EMX_FILE_TABLE {
  uint32_t dwCount; /* EMX_FILE_TABLE_COUNT or EMX_FILE_TABLE_COUNT_VIEW */
  /* 1: EMX_FILEERR_* of the last failed file operation of this thread */
  uint32_t (*pfnLastFileError)(void);
  /* 2: (parent or 0, path, open type, three values only traced) -> handle or -1 */
  EMX_HANDLE (*pfnOpen)(EMX_HANDLE parent, const char* path, int32_t type,
                        int32_t reserved1, int32_t reserved2, int32_t reserved3);
  /* 3, 4: non-zero on success; *pdwDone gets the bytes moved (0 at the end) */
  int32_t (*pfnRead)(EMX_HANDLE h, void* buffer, uint32_t size, uint32_t* pdwDone);
  int32_t (*pfnWrite)(EMX_HANDLE h, const void* buffer, uint32_t size, uint32_t* pdwDone);
  /* 5: 1 when closed or the close is postponed; 0 for 0 or -1 */
  int32_t (*pfnClose)(EMX_HANDLE h);
  /* 6, 7: size, current position, or -1 */
  int64_t (*pfnSize)(EMX_HANDLE h);
  int64_t (*pfnPosition)(EMX_HANDLE h);
  /* 8: new position or -1 (also for an unknown origin) */
  int64_t (*pfnSeek)(EMX_HANDLE h, int64_t offset, uint16_t origin);
  /* 9: non-zero when the object was cut at its current position */
  int32_t (*pfnTruncate)(EMX_HANDLE h);
  /* 10: not offered, always -1 */
  int32_t (*pfnReserved10)(void);
  /* 11, 12: not offered, always 0 */
  int32_t (*pfnReserved11)(void);
  int32_t (*pfnReserved12)(void);
  /* 13: raw sector transfer (drive, sector, write flag, buffer, byte count,
   * out count): not offered, always 0 */
  int32_t (*pfnSectorIo)(uint32_t drive, uint32_t sector, int32_t write, void* buffer,
                         uint16_t bytes, uint32_t* pdwDone);
  /* 14: drive geometry (drive, 24-byte record): not offered, always 0 */
  int32_t (*pfnDriveGeometry)(uint16_t drive, void* geometry24);
  /* 15: non-zero when the object open under h lies contiguous in the
   * server's memory: *ppData and *pSize get its bytes. They stay valid while
   * h is open and nothing writes to the object; the module only reads
   * through them and writes nothing to the object meanwhile. 0: read the
   * object through pfnRead. */
  int32_t (*pfnMemoryView)(EMX_HANDLE h, const void** ppData, int64_t* pSize);
} EMX_FILE_TABLE;

/* ---- EMX_ScanFileEx ---------------------------------------------------------- */

typedef struct EMX_SCAN_PARAMS {
  uint16_t wSize;       /* sizeof(EMX_SCAN_PARAMS) */
  uint16_t wCleaning;   /* 1: disinfect what is found */
  uint32_t dwReserved1; /* 0 */
  uint32_t dwReserved2; /* 0 */
  EMX_HANDLE hParent;   /* 0 for a top-level object */
  const char* pszPath;  /* name to open through pfnOpen */
  const char* pszCustomSettings; /* per-call settings or null */
  void* pContext;       /* EMX_REQUEST_CONTEXT* of the call, or null */
} EMX_SCAN_PARAMS;

/* Words of the per-call settings (pszCustomSettings, blank-separated) that a
 * virus engine understands; engines that do not know them ignore them.
 * Without EMX_SETTING_UNPACK an engine scans the object as it is: the host
 * takes containers apart itself. */
/* open the archives and other containers of the object (each inner object
 * is reported as EMX_EVENT_INNER_OBJECT) */
#define EMX_SETTING_UNPACK "/unpack"
/* with EMX_SETTING_UNPACK: mails too (mbox, TNEF, data in HTML) */
#define EMX_SETTING_UNPACK_MAIL "/unpack-mail"
/* with EMX_SETTING_UNPACK: each inner object's bytes follow its event 2 as
 * event 8 (EMX_EVENT_INNER_DATA), so the host can give them to engines that
 * cannot open the container themselves and answer for bytes it knows clean */
#define EMX_SETTING_INNER_DATA "/inner-data"

/* ---- entry points ------------------------------------------------------------ */

/* 1 when the module speaks `version`; fills *info (up to info->wSize bytes)
 * and keeps the file table and callback for later calls. */
typedef int32_t (*PFN_EMX_GetModuleInformation)(uint32_t version, EMX_MODULE_INFO* info,
                                                const EMX_FILE_TABLE* files,
                                                EMX_EVENT_CALLBACK callback);
typedef int32_t (*PFN_EMX_Initialize)(void);   /* non-zero on success */
typedef int32_t (*PFN_EMX_Uninitialize)(void); /* non-zero on success */
/* (path, parent or 0, cleaning flag, request context or null): non-zero when
 * the object was scanned; verdicts arrive as events during the call. */
typedef int32_t (*PFN_EMX_ScanFile)(const char* path, EMX_HANDLE parent, uint16_t cleaning,
                                    void* context);
typedef int32_t (*PFN_EMX_ScanFileEx)(const EMX_SCAN_PARAMS* params);
typedef int32_t (*PFN_EMX_ReportScanningStatus)(void); /* non-zero: can scan */
typedef int32_t (*PFN_EMX_CustomSettings)(const char* settings);
/* (directory of a new database set or null for the set in use, validation
 * context or null): non-zero when the set is usable. */
typedef int32_t (*PFN_EMX_ValidateDatabases)(const char* directory, void* context);
typedef int32_t (*PFN_EMX_ReloadDatabases)(void);
typedef int32_t (*PFN_EMX_AutoReloadOff)(void);
typedef int32_t (*PFN_EMX_AutoReloadOn)(void);
/* (folder or null): where the module makes its scratch files from now on,
 * a folder the server made for it (owned by the server, mode 0700); null:
 * the module's own default. Non-zero when taken. Optional. */
typedef int32_t (*PFN_EMX_SetScratchDirectory)(const char* directory);
/* Optional: what the module promises, EMX_CAPABILITY_* bits. */
typedef uint32_t (*PFN_EMX_GetCapabilities)(void);
/* Its verdict on an object depends on nothing but the object's bytes, the
 * call's settings and the database set in use, and it announces every new
 * set with EMX_EVENT_DATABASES: the server may keep its clean verdicts. A
 * module that keeps a result cache of its own keeps it off (the server's
 * cache knows what reading made a verdict; an engine's would not). */
#define EMX_CAPABILITY_CONTENT_VERDICTS 0x1u
/* (path, parent or 0, scan-archive option, 0): 1 when whitelisted. */
typedef int32_t (*PFN_NVE_CheckFileInWhiteList)(const char* path, EMX_HANDLE parent,
                                                uint32_t scanArchives, uint32_t reserved);

/* The entry points as a module defines and exports them (it may define any
 * of them with a leading "_" instead). Hosts resolve them by name with the
 * PFN_ types above. */
#define EMX_ENTRY __attribute__((visibility("default")))
EMX_ENTRY int32_t EMX_GetModuleInformation(uint32_t version, EMX_MODULE_INFO* info, const EMX_FILE_TABLE* files,
                                           EMX_EVENT_CALLBACK callback);
EMX_ENTRY int32_t EMX_Initialize(void);
EMX_ENTRY int32_t EMX_Uninitialize(void);
EMX_ENTRY int32_t EMX_ScanFile(const char* path, EMX_HANDLE parent, uint16_t cleaning, void* context);
EMX_ENTRY int32_t EMX_ScanFileEx(const EMX_SCAN_PARAMS* params);
EMX_ENTRY int32_t EMX_ReportScanningStatus(void);
EMX_ENTRY int32_t EMX_CustomSettings(const char* settings);
EMX_ENTRY int32_t EMX_ValidateDatabases(const char* directory, void* context);
EMX_ENTRY int32_t EMX_ReloadDatabases(void);
EMX_ENTRY int32_t EMX_AutoReloadOff(void);
EMX_ENTRY int32_t EMX_AutoReloadOn(void);
EMX_ENTRY int32_t EMX_SetScratchDirectory(const char* directory);
EMX_ENTRY uint32_t EMX_GetCapabilities(void);
EMX_ENTRY int32_t NVE_CheckFileInWhiteList(const char* path, EMX_HANDLE parent, uint32_t scanArchives,
                                           uint32_t reserved);

#ifdef __cplusplus
}  /* extern "C" */

/* Layout checks: the 32-bit-defined parts keep their offsets. */
static_assert(sizeof(EMX_MODULE_INFO) == EMX_MODULE_INFO_SIZE, "module information record");
static_assert(__builtin_offsetof(EMX_MODULE_INFO, szVendor) == 36, "vendor offset");
static_assert(__builtin_offsetof(EMX_MODULE_INFO, wVersionMajor) == 118, "version offset");
static_assert(__builtin_offsetof(EMX_MODULE_INFO, wDbYear) == 124, "database date offset");
static_assert(__builtin_offsetof(EMX_MODULE_INFO, wDbVersionMajor) == EMX_MODULE_INFO_SIZE_OLD,
              "1.18 part starts after the old record");
static_assert(__builtin_offsetof(EMX_SCAN_PARAMS, hParent) == 12, "parent handle offset");
#endif

/* The name of an EMX error code, "Internal error" for 0 and unknown codes. */
static inline const char* EmxErrorName(uint32_t code) {
  static const char* const names[] = {
      "Internal error", "EMXERROR_UNKNOWN", "EMXERROR_INIT_MULTIPLE", "EMXERROR_NOTINIT",
      "EMXERROR_NOMEM", "EMXERROR_NOPGMFILE", "EMXERROR_NODBFILE", "EMXERROR_BADDBFILE",
      "EMXERROR_FILEOPEN", "EMXERROR_FILEENCRYPTED", "EMXERROR_FILEREAD", "EMXERROR_FILEWRITE",
      "EMXERROR_SECTORREAD", "EMXERROR_SECTORWRITE", "EMXERROR_WRITEPROTECT",
      "EMXERROR_NOTSUPPORTED", "EMXERROR_INVALIDPARAMETER", "EMXERROR_WRONGAPI",
      "EMXERROR_ABORTED", "EMXERROR_FILESIZE", "EMXERROR_MALFUNCTION"};
  return code < sizeof(names) / sizeof(names[0]) ? names[code] : names[0];
}

/* Names of the entry points, in the order of the server's table. */
#define EMX_NAME_GetModuleInformation "EMX_GetModuleInformation"
#define EMX_NAME_Initialize "EMX_Initialize"
#define EMX_NAME_Uninitialize "EMX_Uninitialize"
#define EMX_NAME_ScanFile "EMX_ScanFile"
#define EMX_NAME_ScanFileEx "EMX_ScanFileEx"
#define EMX_NAME_CustomSettings "EMX_CustomSettings"
#define EMX_NAME_ValidateDatabases "EMX_ValidateDatabases"
#define EMX_NAME_ReloadDatabases "EMX_ReloadDatabases"
#define EMX_NAME_AutoReloadOff "EMX_AutoReloadOff"
#define EMX_NAME_AutoReloadOn "EMX_AutoReloadOn"
#define EMX_NAME_ReportScanningStatus "EMX_ReportScanningStatus"
#define EMX_NAME_CheckFileInWhiteList "NVE_CheckFileInWhiteList"
#define EMX_NAME_SetScratchDirectory "EMX_SetScratchDirectory"
#define EMX_NAME_GetCapabilities "EMX_GetCapabilities"

#endif /* VELMORAN_STANDINS_SCANFW_EMX_H */
