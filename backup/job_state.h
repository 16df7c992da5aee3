// Job-wide settings that the dispatcher derives from the job script and the
// backup engine reads: where the job writes (local device agent or server),
// whether catalogue records are sent, the open-file retry policy, the
// check-point restart file and the local database paths.
#pragma once
#include <cstdint>

// Open-file retries: count and interval in seconds, then the option bytes.
struct KVOPTION {
  uint16_t nRetryCount;
  uint16_t nRetryInterval;
  uint8_t options[128];
};

extern int IsLocalBk;          // the job backs up to a device agent on this host
extern int NOqzdb;             // no catalogue database records go to the server
extern int IsRetryAtEOS;       // locked files are retried at the end of the session
extern KVOPTION vOpt;          // open-file retry count and interval

// Check-point restart: the walk starts at CheckPointFile, in CheckPointPath.
extern int IsCheckPointBK;
extern char CheckPointFile[1024];
extern char CheckPointPath[1024];

// Local database of a local backup.
extern char GbasePath[1024];   // base path of the local database
extern char GdbPath1[1100];    // GbasePath + "/dbase/tmpcat"
extern char IngPath[1024];     // database home; sources below it are skipped
extern int dblen3;             // characters of IngPath compared
extern int dblen1;             // characters of GdbPath1 compared
extern int SkipIngBk;          // IngPath is set
