// tar and cpio sessions: the archive writers' set-up and trailer, and the
// parse of a tar or cpio session's first member back into a session header.
#pragma once

// 0, or -1 with the reason in TmpMesg.
int InitialTar();
int InitialCpio();
// The cpio trailer member: 0 or the writer's error.
int WCpioSessTrailer();
// Installs the session header carried by the first member of a tar or cpio
// session; raw holds the session's first bytes as the job script gave them
// (1536 bytes). 0 or -1.
int ParseTarCpioSH(unsigned char* raw);
