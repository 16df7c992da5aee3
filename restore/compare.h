// Compare: a session read back from tape against the disk.
//
// The compare child drains the ring that the reader fills, parses the session
// with the stream parser and hands every entry to its own state machine,
// tli_Sparse_SendWS, which compares instead of writing: the status at open
// time (mode, link count, owner, group, device number, modification time,
// size), then the data piece by piece, or the target of a symbolic link.
// Every difference is reported once, by cmp_fail, and counted as missed; the
// job goes on. Parse errors end the job with status 3, an abort with 2.
//
// A compare reads the disk and never writes to it: files are opened read-only
// without following a link, and the access and modification times a read may
// move are put back afterwards. Entry paths come from the session, so a path
// with a ".." component, an absolute path, or (unless links are followed) a
// path that runs through a symbolic link on the disk is refused with a
// message and counted as missed.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Compare codes (cmp_err_code) ----------------------------------------------------------
constexpr int CMP_MISSING_FILE = 210;   // the disk file is missing
constexpr int CMP_MISSING_DIR = 211;    // the disk directory is missing
constexpr int CMP_NO_OPEN = 212;        // cannot open, or a character device entry carries data
constexpr int CMP_SIZE = 213;           // sizes differ
constexpr int CMP_ATTR = 214;           // a file's attributes differ
constexpr int CMP_DIR_ATTR = 215;       // a directory's attributes differ
constexpr int CMP_SHORT = 216;          // the disk file is shorter than the tape copy
constexpr int CMP_NO_LINK = 217;        // the disk link cannot be read
constexpr int CMP_DATA = 218;           // data or link target differ
constexpr int CMP_LOCK_CHECK = 219;     // the lock test failed
constexpr int CMP_LOCKED = 220;         // the disk file is locked

// Status of the compare child.
constexpr int CMP_STATUS_OK = 0;
constexpr int CMP_STATUS_ABORTED = 2;
constexpr int CMP_STATUS_FAILED = 3;

// Pieces up to this size are compared in the static buffer; larger ones in a
// heap buffer that only grows.
constexpr std::size_t CMP_BUFFER_SIZE = 264192;
constexpr std::size_t CMP_STATIC_PIECE_MAX = 262144;
constexpr std::size_t CMP_LINK_READ_MAX = 16384;

// ---- State of the entry in hand --------------------------------------------------------------
// Pending compare code of the entry, 0 when none (the rest of the entry's
// state is private to the state machine).
extern uint8_t cmp_err_code;

// ---- Hooks --------------------------------------------------------------------------------------
// The job report calls (the report writer lives above this library); nothing
// is reported while they are null. Installed by the compare pipeline.
extern void (*CompareEndReportHook)(int status, uint32_t missed);
extern void (*CompareItemReportHook)(const char* path, uint32_t size, uint32_t date, uint32_t time,
                                     uint32_t mode, int isDir);

// ---- The compare child ----------------------------------------------------------------------------
// Compares every entry of the session with the files below compareDir, the
// working directory. Ends by pausing until the parent's release of the ring
// ends it; returns (-102) only when there is no ring to work on.
int paraCompareDaemon(int connfd, const char* compareDir);
// One entry: name (below the compare directory), isDir 0x10 for a directory,
// the source path and the report path. 0, 2 after an abort, -1 when the rest
// of the record cannot be skipped, or the failing status of the parser.
int unix_CompareToWS(const char* name, int isDir, const char* srcPath, const char* reportPath);
// The data of the file entry in fh. 0 or the failing status.
int P16CompareFileData(uint32_t sizeLow, uint32_t sizeHigh);

// The compare state machine: commands 20 (directory), 22 (file), 7 (data
// piece), 8 (end of file, last piece), 2 (abort), 3 (end of job, status in
// buffer). Always 0; outcomes are in cmp_err_code and the counters.
int tli_SendWS(int command, const void* buffer, uint32_t size);
int tli_Sparse_SendWS(int command, const void* buffer, uint32_t size, uint64_t offset, int flags);
// Reports the entry's difference `code` and leaves it in cmp_err_code.
void cmp_fail(int code);
// A tar or cpio member name placed relative to the compare directory, written
// at endCommonSrcDir (P16_PATH_BUFFER bytes). 0, or -1 when it cannot be placed.
int CompSrcAndInput(char* endCommonSrcDir, const char* name);
// 1 when a compare must not look at path (see above); *why gets the reason.
int CmpPathRefused(const char* path, const char** why);
