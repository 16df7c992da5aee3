// The backup session driver: one session per device item of the job's node.
// It decides the session's tape format, encryption and compression, prepares
// the session header and its catalogue record, runs the estimate, opens the
// tape, writes the header and the root entry, walks every source item of the
// disk, closes the session and reports it.
//
// All state is process-wide and lives in the disk-side process of the backup
// pipeline; one session runs at a time.
#pragma once
#include <sys/stat.h>

#include <cstdint>

#include "net/jobscript.h"
#include "tape/db_records.h"
#include "tape/records.h"
#include "tape/session_state.h"  // sh, CommonSrcDir, ROOT

// Session statuses of the catalogue record.
constexpr uint16_t SESSION_STATUS_NORMAL = 1;
constexpr uint16_t SESSION_STATUS_CANCELLED = 2;
constexpr uint16_t SESSION_STATUS_FAILED = 3;
constexpr uint16_t SESSION_STATUS_JOB_FLAGGED = 4;

// Option bits of the job script read by the driver.
constexpr uint32_t JOB_OPT_ENCRYPT = 0x00800000;   // KVQJDATATRANSFER.fOptions
constexpr uint32_t JOB_OPT_COMPRESS = 0x01000000;
constexpr uint32_t JOB_OPT_NO_ESTIMATE = 0x00100000;
constexpr uint32_t NODE_OPT_NO_ESTIMATE = 0x00000040;  // KVNODE.fOptions
constexpr uint32_t DISK_OPT_SUSPENDED = 0x00000001;    // KVDDISK.fOptions
constexpr uint32_t DISK_OPT_NO_SNAPSHOT = 0x00000200;
constexpr uint32_t DISK_OPT_SNAP_MASK = 0x00000C00;
constexpr uint32_t DISK_OPT_COMPRESS = 0x00002000;
constexpr uint32_t DISK_OPT_ENCRYPT = 0x00004000;
constexpr uint32_t DISK_OPT_TAR = 0x02000000;
constexpr uint32_t DISK_OPT_CPIO = 0x04000000;

// File systems of a disk record (usFileSystem).
constexpr uint16_t DISK_FS_SNAPSHOT = 15;
constexpr uint16_t DISK_FS_IMAGE = 17;
constexpr uint16_t DISK_FS_RAW = 18;


// Files to retry at the end of the session: always ends with an empty node.
struct RETRY_LIST {
  int namestart;       // offset of the name within wholepath
  char* wholepath;     // owned copy of the full path
  RETRY_LIST* next;
};
extern RETRY_LIST* retry_filelist;
extern RETRY_LIST* retry_pointer;

extern char fullpath[4096];      // path buffer the walk extends and cuts back
extern char SnapFSBase[512];     // mount point of the source, snapshot base or raw device
extern char IsTarCpio;           // the session is written as tar or cpio
extern uint16_t SessionStatus;
extern double TotalBytes, TotalKBytes;
extern int missedFileCount;
extern int nDirs;
extern TAPEBACKUPDATA* dbData;   // the session's catalogue records, per session
extern uint32_t session_start_Time;
extern KVDDISK* CurrentDisk;     // the disk of the session in hand, or null
// The process's common exit, installed by start-up; the walk calls it when the
// server is gone. Without one the process exits with status 1.
extern void (*BackupCleanupHook)(int sig);

// One backup session for one disk (or the whole node without one): 0, 3 when
// the tape could not be opened or closed, -1 when the session could not be
// prepared.
int push_ws_node_bk(KVNODE* node, KVDDISK* disk);
void PrepareSessionHeader(const char* root, STATISTICS_BLOCK* stats, KVDDISK* disk, KVNODE* node);
void InitDBfield();
// Mount point of the file system holding path: 0, or -1 (message given).
int GetBaseFSPath(char* out, const char* path);
int PreBackup(KVDDISK* disk);
int proc_ws(KVDDISK* disk, KVNODE* node, ROOT* root);
int AfterBackup(uint32_t startTime);
// The second user signal with the asynchronous-abort option: a cancel.
void abort_handler(int sig);

// The session type a description forces ("INGRES_DB" ...), or 0.
uint16_t SpecialSessionType(const char* description);
// The session method for the job's backup method and job type.
uint8_t SessionMethodFor(uint32_t apFlag, uint16_t jobType);
