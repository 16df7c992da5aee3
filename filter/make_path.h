// Creating the missing directories of a path, and the path normalisation that
// backup and restore share. Lives here because the hard-link table of the
// filters (a name whose directories do not exist yet) needs it too.
#pragma once
#include <sys/types.h>

// Creates every missing directory of path with mode 0755: each prefix ending
// before a "/" after the first character, and with make_last also path itself.
// Nothing happens for "/".
//  - a directory made while a job user is set (SetMakePathOwner) is given to
//    that user; failure: message 280019 and -1;
//  - an existing directory whose file flags forbid changes (no-unlink,
//    immutable, append-only) has those flags cleared, so that the restore can
//    write into it; failure: a debug line above level 3 and -1;
//  - any other failure: message 300020 naming the prefix and the reason, -1.
// After the last "/" the whole path gets the same flag clearing when it
// exists. Returns 0 on success.
int make_path(const char* path, int make_last);

// The job user that make_path gives new directories to; cleared by default.
void SetMakePathOwner(uid_t uid, gid_t gid);
void ClearMakePathOwner();
// The job user new directories are given to; false when none is set.
bool GetMakePathOwner(uid_t* uid, gid_t* gid);

// Collapses every run of "/" into one, in place; a trailing "/" stays.
void NormPath(char* path);
