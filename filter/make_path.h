// Creating the missing directories of a path, for the restore side of the
// filters (the hard-link table links a name whose directories do not exist
// yet).
#pragma once

// Creates every missing directory of path with mode 0755: each prefix ending
// before a "/" after the first character, and with make_last also path itself.
// Existing directories are fine. Nothing happens for "/". Failure: message
// 300020 naming the prefix and the reason, and -1. Returns 0 on success.
int make_path(const char* path, int make_last);
