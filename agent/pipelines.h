// The backup pipeline: the parent walks the disks and packs the session's
// packets into the shared-memory ring; its child sends every filled slot to
// the server. Also the routines the halves of every pipeline share through the
// ring's environment block.
#pragma once
#include "net/jobscript_records.h"

// The backup of the node's disks: 0, -1 abandoned after PAGAgentAbort, 3
// when the end of the job could not be sent, otherwise a session's code.
int node_backup(KVNODE* node);
// The sender child: -1 on a ring or send failure; otherwise it never returns.
int paraSendDaemon(int fd);

// Start of a writer half: the statistics cleared and destDir as rootPath.
void InitDmnEnv(const char* destDir);
// End of a writer half: its statistics and status into the environment.
void SetENVShm(int status);
// Per-file report of a compare: path is the compare directory, relativePath
// the file below it.
void mylog_rsd(const char* path, const char* relativePath);
// The directory part of path, shortened for the 80-byte report fields, into dst.
void disp_u_path(char* dst, const char* path);
