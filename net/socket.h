// Socket layer: exact-length transfers on the server connection, in a blocking
// and a polling flavour, the stall watch that tells the parent process when the
// server stops taking data, socket buffer sizing, and closing.
//
// Every transfer returns 0 when all bytes moved and 100 on any failure or
// abort; the failure is logged once where it happens.
#pragma once
#include <csignal>
#include <cstddef>

// Result of a failed transfer: the value of the abort command, so that callers
// treat it like an abort from the server.
constexpr int NET_XFER_FAILED = 100;

// The transfer routines in force (blockSend/blockRecv by default).
using SendFunction = int (*)(int fd, const void* buffer, size_t length);
using RecvFunction = int (*)(int fd, void* buffer, size_t length);
extern SendFunction Send;
extern RecvFunction Receive;

int blockSend(int fd, const void* buffer, size_t length);
int blockRecv(int fd, void* buffer, size_t length);
int nonblockSend(int fd, const void* buffer, size_t length);
int nonblockRecv(int fd, void* buffer, size_t length);

// 0 selects the non-blocking pair, 1..3 the blocking pair; other values change nothing.
void SetSendRecvFunction(int mode);

// 1 while this process has told its parent that the peer is stalled; in the
// parent it is toggled by the SIGUSR1 notices.
extern volatile sig_atomic_t G_SLEEP;
// Set when the long stall alarm of the blocking send has expired.
extern volatile sig_atomic_t G_EXPIRE;

// One poll wait of the non-blocking flavour: returns count + 1, or -1 when that
// exceeds limit. The first 300000 waits last 10 ms, later ones one second more
// for every further 100 waits.
int timeOut(int count, int limit);
// The pause timeOut makes for a given count, in milliseconds (no sleep).
long timeOutDelayMs(int count);

// Millisecond wait with a descriptor-less select; an interruption counts as done.
void nmsleep(unsigned ms);

// Tells the parent process that the peer stalled (wake 0) or moves again (wake 1).
int sig2parent(int wake);

// SIGUSR1 handler of a process whose child sends: alternates G_SLEEP.
void StallNoticeHandler(int sig);
// Installs StallNoticeHandler for SIGUSR1 unless this process (or the parent
// it was forked from) already did: the writers call it for every object.
void InstallStallNoticeHandler();

// The stall watch: seconds without progress before the parent is told, the
// pause after telling it, and how long a stalled send may wait in all
// (180 s, 5 s, 72 hours). Tests shorten them; nothing else should.
void SetStallWatch(unsigned watch_seconds, unsigned pause_seconds, unsigned expire_seconds);

// option is SO_SNDBUF or SO_RCVBUF. *size 0 leaves the socket alone, below 0
// probes the largest size, 1..4095 becomes 4096; *size holds the size used.
// setSockBufSize with Socket_BufSize, only when the size was configured
// (-s N, -smax): the 16 KiB default is smaller than what Linux starts with,
// and a fixed size also stops the kernel from growing the buffer with the
// traffic. 0 when nothing was configured.
int SetConfiguredSockBufSize(int fd, int option);
int setSockBufSize(int fd, int option, int* size);
int probeMaxSockBufSize(int option, int* initial, int* max);
int getSockBufSize(int fd, int option);

// Closes *fd unless it is -1 and sets it to -1.
void NetClose(int* fd);

// SIGPIPE handler of the job pipelines (exits with status 1); called with 0 it
// only notes the release of the connection.
void connrelease(int sig);
