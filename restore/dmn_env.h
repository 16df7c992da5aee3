// What the two processes of a restore, compare or backup pipeline share
// through the ring's environment block: the writer's start and end, and the
// per-file report of a compare.
#pragma once

// Start of a writer half: the transfer statistics cleared, the start time
// stamped, and destDir published as rootPath.
void InitDmnEnv(const char* destDir);
// End of a writer half (and the mirror of every entry status): the statistics
// and status into the environment block; da_ret -2 for 100, 109 and -2, -1 for
// -1, else 0.
void SetENVShm(int status);
// Per-file report of a compare: path is the compare directory, relativePath
// the file below it.
void mylog_rsd(const char* path, const char* relativePath);
// The directory part of path, shortened for the 80-byte report fields, into dst.
void disp_u_path(char* dst, const char* path);
