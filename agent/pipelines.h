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

// The routines the halves share through the ring's environment block
// (InitDmnEnv, SetENVShm, mylog_rsd, disp_u_path) live with the writers.
#include "restore/dmn_env.h"
