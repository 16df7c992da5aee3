// Source paths of a backup: the common source directory of a disk record, the
// path normalisation shared with restore, and the database directory packed
// behind a node name.
#pragma once
#include <cstddef>

#include "filter/make_path.h"
#include "net/jobscript_records.h"

// Set by GetCommonPath when the disk record names one file rather than a
// directory: its base name, and the flag.
extern char CmsSingleFile[1024];
extern int IsCmdSingleBk;

// NormPath lives with make_path, below both backup and restore.

// The directory a backup of disk `index` of node starts from, into out (4096
// bytes). 0; -1 when it is not usable (message given); -2 when it is not
// readable and searchable.
int GetCommonPath(char* out, const KVNODE* node, int index);

// The second zero-terminated string behind the node's name, into out (1024
// bytes); empty when there is none. Always 0.
int GetDBDir(char* out, const KVNODE* node);
