// The restore object state machine and the data walkers that feed it.
//
// Every admitted entry goes through tli_RS_SendWS: command 20 makes a
// directory, 22 opens (creates) a file, link or node, 7 hands over a data
// piece, 8 ends the entry (the last piece, then links, owner, mode, times and
// flags), 15 reports an incomplete backup copy, 2 aborts, 3 ends the job,
// 52 does nothing. This is the only place that touches restored objects.
//
// Between commands 22 and 8 the walkers read the entry's data from the ring:
// P16WriteFileData for plain data (old format, tar, cpio), P16UFFProcessData
// for the universal streams (decryption, decompression, sparse pieces,
// attribute streams), P16UFFProcessDir for a directory record's streams. The
// walkers also serve compare (mode 2), which receives the pieces through
// P16CompareSend.
//
// The session is outside input, so the state machine never creates, changes
// or follows anything outside the destination because of it: every entry path
// is relative to the destination (the writer's working directory); a path with
// a ".." component, an absolute path (unless the destination is "/"), or a
// path that runs through a symbolic link this restore created is refused with
// a message naming it and counted as missed; below a destination of its own
// no symbolic link on the way is followed at all (restore/dest_walk.h);
// hard-link targets are checked the same way; files are opened with
// O_NOFOLLOW; device and FIFO nodes are made under the destination like every
// other entry. Files and nodes are created owner-only and directories
// owner-only and writable: their modes come once their contents are in.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tape/records.h"

// ---- Commands (the codes of the packet protocol) -----------------------------------------
constexpr int RS_ABORT = 2;
constexpr int RS_EOJ = 3;
constexpr int RS_MOF = 7;        // a data piece
constexpr int RS_ENDF = 8;       // the last piece, possibly empty
constexpr int RS_TRAILER = 15;   // trailer status 1: the backup copy is incomplete
// Not a protocol code: the session does not hold the entry whole (a damaged
// record, missing bytes, a checksum that differs). The buffer is the reason
// to report with the entry's name, or null when it was reported already; the
// entry counts as missed once.
constexpr int RS_DAMAGED = 16;
constexpr int RS_MKDIR = 20;
constexpr int RS_OPENFILE = 22;
constexpr int RS_NOP = 52;

// Piece flags of tli_RS_Sparse_SendWS.
constexpr int RS_OFFSET_ABSOLUTE = 0;  // a nonzero offset is the file position
constexpr int RS_OFFSET_RELATIVE = 1;  // a nonzero offset is a hole before the piece
constexpr int RS_SPARSE_PIECE = 2;     // from a sparse stream: zero runs are restored as holes

// Restore options (bits of the job's fOptions).
constexpr uint32_t RESTORE_OPT_DETAIL_REPORT = 0x00000010;
constexpr uint32_t RESTORE_OPT_MAKE_DIRS = 0x00200000;
constexpr uint32_t RESTORE_OPT_WHOLE_PATH = 0x00400000;
constexpr uint32_t RESTORE_OPT_BASE_DIR = 0x00800000;
constexpr uint32_t RESTORE_OPT_ORIGINAL_PLACE = 0x20000000;

// Conflict policies (KVRestoreOpt, the job's OnConflictMethod).
constexpr int RESTORE_KEEP_EXISTING = 1;
constexpr int RESTORE_RENAME_NEW = 2;
constexpr int RESTORE_OVERWRITE = 3;
constexpr int RESTORE_OVERWRITE_OLDER = 4;  // only when the tape copy is newer

// ---- Entry status codes (rest_err) -----------------------------------------------------------
constexpr int REST_OK = 0;
constexpr int REST_FATAL = 100;        // disk full, file table full, abort
constexpr int REST_NO_CREATE = 106;    // file, link or directory not created (also: refused path)
constexpr int REST_NO_OWNER = 107;
constexpr int REST_NO_TIMES = 108;
constexpr int REST_NO_WRITE = 109;
constexpr int REST_NO_DATA = 110;      // hard link made, or a tar link entry
constexpr int REST_NO_LINK = 111;
constexpr int REST_NO_NODE = 112;
constexpr int REST_NO_OPEN = 120;
constexpr int REST_LOCK_CHECK = 121;
constexpr int REST_LOCKED = 122;
constexpr int REST_KEPT = 203;         // existing file kept by the conflict policy
// The entry's path was refused (it would leave the destination or run through
// a link the restore made): reported and counted as missed, and the job goes
// on. Treated like REST_KEPT at end of file (da_err cleared, no statistics,
// no item report).
constexpr int REST_REFUSED = 204;
// A compressed block of the entry's data did not inflate after the walker had
// passed it on: reported, counted as missed, nothing more written.
constexpr int REST_DAMAGED_DATA = 205;

// ---- The entry command record ------------------------------------------------------------------
struct unix_find_rcv {
  u_stat file_info;   // the entry's Unix status block
  uint16_t wr_time;   // low 16 bits of the header's packed time
  uint16_t wr_date;   // high 16 bits
  uint32_t size;      // low 32 bits of the size
  uint8_t attrib;     // low byte of the header's attributes (0x10 directory)
  uint32_t h_size;    // high 32 bits of the size
};
constexpr std::size_t UNAME_PATH_SIZE = 4097;
struct _uname {
  unix_find_rcv f;
  char shortpath[UNAME_PATH_SIZE];  // the entry's path relative to the destination
};
// Length passed with commands 20 and 22.
inline uint32_t UnameCommandSize(const _uname& u);
// Builds the record of the header's entry; shortpath is cut to fit (the
// caller refuses paths that do not fit before it gets here). 0, or -1 when
// shortpath does not fit.
int init_stat(_uname* u, const FILE_HEADER* h, const char* shortpath);

// ---- State ---------------------------------------------------------------------------------------
extern int KVRestoreOpt;       // conflict policy
extern uint8_t rest_err;       // status of the entry in hand
extern int rest_fd;            // its descriptor, -1 when none
extern int IsLnk;              // the entry is a symbolic link
extern int IsHlnk;             // the entry was made as a hard link
extern int isSpecial;          // block device, character device or FIFO
extern uint64_t usRead;        // bytes of the entry handed over so far
extern char linkpath[4096];    // symbolic-link target
extern int myDir;              // directories made or found
// The restore's destination, options and common source directory (tar hard-link
// targets), set once per job by InitObjectRestore.
extern char RestDestDir[4096];
extern uint32_t RestJobOptions;
extern const char* RestCommonSrcDir;

// Set-up of a job: destination (the working directory), job options, the
// session's common source directory. Resets the state, forgets the symbolic
// links of an earlier job. Call after changing into the destination.
void InitObjectRestore(const char* destDir, uint32_t options, const char* commonSrcDir);
// Closes a leftover descriptor and forgets the links made (end of job).
void EndObjectRestore();
// Workers that finish small new files beside the walk (0: the walk finishes
// every file itself); taken by InitObjectRestore.
extern int RestoreFinishWorkers;
// Waits for the files handed to the workers and reports what failed there;
// REST_FATAL when one of them could not be written, else 0.
int FinishRestoredFiles();
// 1 when the job puts every entry back at its source path (the destination
// "/", or the session's root with the paths below it kept, or the original
// place asked for): there the links that stand on the way are followed.
int IsOriginalPlace(const char* destDir, uint32_t options, const char* commonSrcDir);

// ---- Hooks ------------------------------------------------------------------------------------------
// The end-of-job report (command 3): the restore's destination and the
// directory count. Installed by the program (the report writer lives above
// this library); nothing is reported while it is null.
extern void (*RestoreEndReportHook)(const char* destination, int nDir);
// Compare mode of the walkers: where the pieces and the end of an entry go.
using P16PieceSink = int (*)(int command, const void* buffer, uint32_t size, uint64_t offset, int flags);
extern P16PieceSink P16CompareSend;

// ---- The state machine ----------------------------------------------------------------------------
// 0, or 100 on a cancelled job; per-entry outcomes are in rest_err.
int tli_RS_SendWS(int command, const void* buffer, uint32_t size);
// A compressed block of the entry in hand (csize bytes at p, inflating to
// osize), taken as it is when the entry's file goes to a worker, which
// inflates it; sessionAt: the session offset after it, for the message when
// it does not inflate. False when the caller must inflate it and hand the
// piece over as usual.
bool tli_RS_TakeDeflated(const unsigned char* p, uint32_t csize, uint32_t osize, uint64_t sessionAt);
int tli_RS_Sparse_SendWS(int command, const void* buffer, uint32_t size, uint64_t offset, int flags);
// Sets rest_err, logs the entry's message and counts what the code says.
void rest_fail(int code, const char* path);
// The target of a tar hard-link member under the destination, into out
// (4096 bytes). 0, or -1 when it does not fit.
int GetTarHDLinkPath(char* out);

// ---- Data walkers ----------------------------------------------------------------------------------
constexpr int P16_MODE_RESTORE = 1;
constexpr int P16_MODE_COMPARE = 2;
// Plain data of formats 0, 2 and 3 (formats 1 and 5 go to P16UFFProcessData(1)).
int P16WriteFileData(uint32_t sizeLow, uint32_t sizeHigh);
int P16UFFProcessData(int mode);
int P16UFFProcessDir(int mode);
// What the attribute streams of the file (from its open command on) and of
// the last directory record have given: flags and extended attributes.
struct AttrStreamState;
extern AttrStreamState RestAttrState;
extern AttrStreamState DirAttrState;

// ---- Path safety -----------------------------------------------------------------------------------
// 0 when the restore may create or change `path` (relative to the destination,
// or absolute below it); 1 when the path is refused: a ".." component, an
// absolute path outside the destination, or a path running through a symbolic
// link this restore created. *why gets the reason.
int UagRestorePathRefused(const char* path, const char** why);
// The same, with the path's key below the destination (components joined by
// "/", no ".", "" for the destination itself) into *key when it may be used.
int UagRestoreKey(const char* path, std::string* key, const char** why);
// Refuses path as above with a message naming the entry; counts it as missed.
// 0 when the path may be used, -1 when it was refused.
int UagCheckRestorePath(const char* path);
int UagCheckRestoreKey(const char* path, std::string* key);
// Records that this restore made a symbolic link at path / that path is no
// longer one.
void UagNoteRestoredLink(const char* path);
void UagForgetRestoredLink(const char* path);
// 1 when path itself is a symbolic link this restore made.
int UagIsRestoredLink(const char* path);
void UagForgetAllRestoredLinks();

inline uint32_t UnameCommandSize(const _uname& u) {
  return static_cast<uint32_t>(__builtin_strlen(u.shortpath) + 60);
}
