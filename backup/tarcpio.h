// tar and cpio sessions: the cpio end-of-archive entry, and the session header
// carried by the first member of a tar or cpio session. The member codec and
// its tables are in tape/tar_cpio.h.
#pragma once
#include "tape/tar_cpio.h"

// Sends the cpio "TRAILER!!!" entry. 0, or -1 when it cannot be sent.
int WCpioSessTrailer();
// Installs the session header carried by the first member of a tar or cpio
// session; raw holds the session's first bytes as the job script gave them
// (at least 1536 bytes of room). Reads the rest of that member from the
// server, so the session's next read starts at the first object. 0 or -1.
int ParseTarCpioSH(unsigned char* raw);
