#include "fs/nfs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "messages/agent_log.h"

NfsProbe nfsStatProbe = ::stat;

int NfsTimeoutSeconds() {
  const char* v = getenv("QZ_ENV_NFS_TIMEOUT");
  if (!v || *v < '0' || *v > '9') return NFS_DEFAULT_TIMEOUT;
  char* end = nullptr;
  errno = 0;
  long n = strtol(v, &end, 10);
  // Milliseconds of the wait must fit an int.
  if (errno || *end != '\0' || n <= 0 || n > INT_MAX / 1000) return NFS_DEFAULT_TIMEOUT;
  return int(n);
}

namespace {

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The child: answer with the probe's stat record, or with nothing.
[[noreturn]] void ProbeChild(int wfd, const char* path) {
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct stat st;
  if (nfsStatProbe(path, &st) == 0) {
    const char* p = reinterpret_cast<const char*>(&st);
    size_t left = sizeof st;
    while (left) {
      ssize_t w = write(wfd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      left -= size_t(w);
    }
  }
  _exit(0);
}

// Reads the child's answer until it is complete, the child closes the pipe,
// or the deadline passes. True with a complete record.
bool ReadAnswer(int rfd, struct stat* out, int timeoutMs) {
  char buf[sizeof(struct stat)];
  size_t got = 0;
  long long deadline = NowMs() + timeoutMs;
  while (got < sizeof buf) {
    long long left = deadline - NowMs();
    if (left <= 0) return false;
    struct pollfd pfd{rfd, POLLIN, 0};
    int r = poll(&pfd, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = read(rfd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  memcpy(out, buf, sizeof buf);
  return true;
}

// Kills and reaps the child. A child that SIGKILL cannot end (an uninterruptible
// wait) is left after two seconds rather than hanging the agent.
void EndChild(pid_t pid) {
  kill(pid, SIGKILL);
  for (int i = 0; i < 200; ++i) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    struct timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  PAGLogMsg(1, 0, 0, "<nfsStat> Child %d does not end; left behind", int(pid));
}

}  // namespace

int nfsStat(const char* pMountPoint, struct stat* sbuf) {
  if (!pMountPoint || !sbuf) return -1;
  const int timeoutMs = NfsTimeoutSeconds() * 1000;

  int pfd[2];
  if (pipe2(pfd, O_CLOEXEC) != 0) return nfsStatProbe(pMountPoint, sbuf) == 0 ? 0 : -1;

  // SIGTERM stays blocked across the fork so that the child never runs the
  // agent's handler; the parent takes a pending one as soon as it unblocks.
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &saved);
  void (*oldChld)(int) = signal(SIGCHLD, SIG_DFL);

  pid_t pid = fork();
  if (pid == 0) {
    close(pfd[0]);
    ProbeChild(pfd[1], pMountPoint);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  close(pfd[1]);

  int result = -1;
  if (pid < 0) {
    result = nfsStatProbe(pMountPoint, sbuf) == 0 ? 0 : -1;
  } else {
    PAGLogMsg(0x21, 0, 0, "<nfsStat> Forked child %d", int(pid));
    if (ReadAnswer(pfd[0], sbuf, timeoutMs)) result = 0;
    EndChild(pid);
  }
  close(pfd[0]);
  signal(SIGCHLD, oldChld);
  return result;
}
