// The restore and compare pipelines: the parent reads the session from the
// server into the shared-memory ring; its child writes the entries to the disk
// (restore/restore_job.h) or compares them with it (restore/compare.h).
#pragma once
#include "net/jobscript_records.h"

// The restore of the job's session onto the node's destination: 0, -1 when
// the job was abandoned before the fork (the server has been told), 3 when
// the end of the job could not be sent, otherwise the reader's code.
int node_restore(KVNODE* node);
// The compare of the job's session with the disk (jobType 1: after a backup).
int node_compare(KVNODE* node, int jobType);

// Tape format code of a session type: restore (compare 0) or compare
// (compare 1). -1 when the job must refuse the session.
int ReadTapeFormatFor(uint16_t sessionType, int compare);
