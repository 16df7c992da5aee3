// The hard-link table of a restore: the first name restored for each
// (device, inode) pair of the session, so that later names of the same file
// become hard links to it instead of copies.
#pragma once
#include <sys/stat.h>

#include <cstdint>

// One remembered name. Device and inode are those recorded on tape; they are
// kept at full width so that no two files of the session can share an entry.
struct ml {
  uint64_t m_dev;
  uint64_t m_ino;
  char* m_name;  // the path first restored for this file
};

// The table: mlinks entries in the order they were first seen, room for
// Total_ml; it grows by ML_GROWTH entries and lives for the whole restore
// process.
constexpr int ML_GROWTH = 5000;
extern struct ml** ml;
extern int mlinks;
extern int Total_ml;

// Looks up the tape entry st of path. Not seen before: remembers path and
// returns 0 (the caller creates the file). Seen before: replaces path by a
// hard link to the earlier name (creating missing directories when needed),
// sets the entry's access and modification times, and returns 1. Returns -1
// after a logged failure.
int postml(const char* path, const struct stat* st);
// The look-up of postml without touching the disk: 0 when path is the first
// name of the file (remembered; also when it is the remembered name itself),
// 1 with *earlier set to the first name (the caller makes the link), -1
// after a logged failure.
int lookupml(const char* path, const struct stat* st, const char** earlier);

// Releases the table (the end of a restore, or a test).
void free_ml();
