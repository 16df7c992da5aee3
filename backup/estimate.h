// The estimate: before a session opens its tape, the sources are walked once
// without sending anything, counting the files and kilobytes the backup will
// send so that the server can show progress.
#pragma once
#include <sys/stat.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "net/jobscript_records.h"

// Counts what a backup of disk (or, without one, of path) would send into the
// job's statistics. 0, or -1 when the file-list table cannot be allocated.
int DoEstimate(KVDDISK* disk, const char* path);
// One source item.
void estimate(const char* source);
// The directory whose path is in fullpath (its stat in dir).
void estimate1(struct stat* dir, int staleFlag);
// The alarm handler: a progress report is due.
void TimeToUpdateEstimate(int sig);

extern uint16_t curLevel1;                        // depth of the estimate walk
extern size_t SrcDirLen;                          // length of the source item's path
extern volatile sig_atomic_t UpdateEstimationFlag;
