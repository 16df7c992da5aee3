// The estimate: the backup's walk without sending, counting the files and
// kilobytes the backup will send so that the server can show progress. It runs
// on a thread of its own beside the backup's walk, with state of its own; the
// walk's thread sends what it found between objects.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "net/jobscript_records.h"

// Starts counting what a backup of disk (or, without one, of path) will send.
// 0, or -1 when the item list cannot be copied. A raw-device session is
// measured at once (one device).
int BeginEstimate(KVDDISK* disk, const char* path);
// Ends the estimate of the session. With finish (the walk ended normally) it
// waits for the count to end and sends the final figure unless it went
// already; otherwise (the session failed, the job is aborted) the count stops
// where it is and nothing more is sent.
void EndEstimate(bool finish);
// Stops a running count without sending anything (the common exit).
void StopEstimate();
// BeginEstimate, then EndEstimate(true): the whole estimate before anything
// else happens.
int DoEstimate(KVDDISK* disk, const char* path);
