// The job dispatcher: the body of the one job of an agent process. It takes
// the job script, applies the node's options, switches to the job's user,
// runs the job kind's pipeline between the pre- and post-job commands, and
// ends the job with the server.
#pragma once
#include "net/jobscript.h"

// Job kinds by usJobType.
constexpr bool IsBackupJobType(unsigned type) { return type == 1 || type == 3 || type == 5 || type == 9; }
constexpr unsigned JOB_TYPE_RESTORE = 7;
constexpr unsigned JOB_TYPE_COMPARE = 11;
constexpr unsigned JOB_TYPE_DB_LOCAL = 9;

// Node option bits (KVNODE.fOptions).
constexpr uint32_t NODE_OPT_FOLLOW_LINKS = 0x4;
constexpr uint32_t NODE_OPT_KEEP_NFS = 0x10;
constexpr uint32_t NODE_OPT_RESTORE_ATIME = 0x20;
constexpr uint32_t NODE_OPT_ONE_FS = 0x100;
constexpr uint32_t NODE_OPT_LOCAL = 0x200;
constexpr uint32_t NODE_OPT_POINT_IN_TIME = 0x400;
constexpr uint32_t NODE_OPT_CHECK_POINT = 0x800;

// Size of the raw session-header buffer of the job.
constexpr unsigned RAW_SESSION_HEADER_BUFFER = 1536;
extern unsigned char RawSessionHeader[RAW_SESSION_HEADER_BUFFER];

// Path of the temporary job report, empty when none is open.
extern char UserLogTmpPath[1024];

// 0 success; -2 the job was abandoned (the server has been told); another
// value for other failures.
int pushAgent();
void ProcNodeOpt();
int isWithCompare(const KVNODE* node);
// The end of every pipeline: the job report, grooming, then the end of the
// job or, when the writer failed, the abort. The result of that call.
int ClientExit();
void DisplayRestoreParameters();
void show_buildinfo();
int isVolumeReadOnly(const char* path);
// The file-system type of the mount at path, or null.
const char* getDiskItemFilesysType(const char* path);
// Removes the temporary job report (process exit).
void RemoveUserLogTmp();
