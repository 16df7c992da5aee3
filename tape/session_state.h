// The session in hand, shared by the side that writes sessions and the side
// that reads them back: its header, the directory its paths are relative to,
// and the restore target record.
#pragma once
#include "tape/records.h"

// Backup: the header being prepared for the session written. Restore and
// compare: the job's session header, unpacked from the job script.
extern SESSION_HEADER sh;
// Backup: the disk's common source directory. Restore and compare: the
// session's root directory, which every entry path continues.
extern char CommonSrcDir[4096];

// The restore target record; the backup only uses its Directory.
struct ROOT {
  char ServerName[48];
  char Directory[1024];
  char LoginName[48];
  char Password[48];  // never log it
};
