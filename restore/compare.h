// Compare: a session read back from tape against the disk.
#pragma once

// The compare child of the compare pipeline: drains the ring that the reader
// fills, compares every entry of the session with the file below compareDir
// and reports each difference. The job status; it ends by pausing.
int paraCompareDaemon(int connfd, const char* compareDir);
