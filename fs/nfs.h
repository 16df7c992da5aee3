// stat with a time-out for NFS mount points, so that a server that does not
// answer costs the scan at most the time-out.
//
// The stat runs in a short-lived child process and the agent waits for its
// answer on a pipe. A hanging NFS call sleeps in a wait that only a fatal
// signal ends, so the waiting side must be the one that is not stuck: on
// time-out the child is killed (SIGKILL always ends a killable wait) and the
// mount counts as not answering. The agent's own SIGTERM handler stays in
// place all along; only SIGCHLD is set to its default for the call, so that
// the child's end does not reach a pipeline's SIGCHLD handler.
#pragma once
#include <sys/stat.h>

// Seconds to wait: "QZ_ENV_NFS_TIMEOUT" when it is a positive integer, else 5.
constexpr int NFS_DEFAULT_TIMEOUT = 5;
int NfsTimeoutSeconds();

// The probe run in the child; ::stat unless a test replaces it.
using NfsProbe = int (*)(const char* path, struct stat* st);
extern NfsProbe nfsStatProbe;

// 0 with sbuf filled, or -1 when the probe failed or did not answer in time.
// When no child can be made, the probe runs here without a time-out.
int nfsStat(const char* pMountPoint, struct stat* sbuf);
