#include "net/socket.h"

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/settings.h"
#include "messages/agent_log.h"
#include "net/local_link.h"
#include "net/shm_ring.h"

SendFunction Send = blockSend;
RecvFunction Receive = blockRecv;

volatile sig_atomic_t G_SLEEP = 0;
volatile sig_atomic_t G_EXPIRE = 0;

namespace {

unsigned stall_watch_seconds = 180;
unsigned stall_pause_seconds = 5;
unsigned stall_expire_seconds = 259200;  // 72 hours

// The stall handler runs inside a blocked send; it may not log (the log may be
// in use by the very code it interrupted, and a forwarded message would write
// into the middle of a packet). It records what it did, and the send loop
// writes the message once the interrupted call has returned.
enum : int { NOTICE_NONE = 0, NOTICE_SENT = 1, NOTICE_FAILED = 2 };
volatile sig_atomic_t stall_notice = NOTICE_NONE;
volatile sig_atomic_t stall_notice_errno = 0;

// Set while this process itself has told its parent about a stall. G_SLEEP is
// also toggled by the notices of a child; only a stall this process reported
// may be followed by a "moving again" notice to its own parent (which may be
// the listener, to which a stray SIGUSR1 would be fatal).
volatile sig_atomic_t told_parent = 0;

void InstallAlarm(void (*handler)(int), struct sigaction* old = nullptr) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the stall and expiry alarms must interrupt a blocked send.
  sa.sa_flags = 0;
  sigaction(SIGALRM, &sa, old);
}

void ExpireHandler(int) {
  G_EXPIRE = 1;
  InstallAlarm(SIG_DFL);
}

void StallHandler(int) {
  int saved = errno;
  InstallAlarm(SIG_IGN);
  if (kill(getppid(), SIGUSR1) != 0 && errno != EPERM) {
    stall_notice_errno = errno;
    stall_notice = NOTICE_FAILED;
  } else {
    G_SLEEP = 1;
    told_parent = 1;
    stall_notice = NOTICE_SENT;
  }
  if (stall_pause_seconds) sleep(stall_pause_seconds);
  InstallAlarm(ExpireHandler);
  alarm(stall_expire_seconds);
  errno = saved;
}

// Returns what the stall handler did since the last call.
int LogStallNotice() {
  int what = stall_notice;
  if (what == NOTICE_NONE) return what;
  stall_notice = NOTICE_NONE;
  if (what == NOTICE_SENT)
    PAGLogMsg(1, 11, 300035, int(getppid()));
  else
    PAGLogMsg(1, 0, 300034, "", int(getppid()), strerror(stall_notice_errno));
  return what;
}

// A transfer that fails while the job writes through a local device agent
// also ends the device agent's side of the job.
void AbortDeviceAgent() {
  if (!IsLocalDeviceJob()) return;
  UAG_DEBUG("Job abortted, send CMD_ABORT(%d) to Device Agent", DAGENT_CMD_ABORT);
  char blanks[2] = {' ', ' '};
  local_cmd_and_data(DAGENT_CMD_ABORT, blanks, 2);
}

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

void SetStallWatch(unsigned watch_seconds, unsigned pause_seconds, unsigned expire_seconds) {
  stall_watch_seconds = watch_seconds ? watch_seconds : 1;
  stall_pause_seconds = pause_seconds;
  stall_expire_seconds = expire_seconds ? expire_seconds : 1;
}

void SetSendRecvFunction(int mode) {
  switch (mode) {
    case 0:
      Send = nonblockSend;
      Receive = nonblockRecv;
      break;
    case 1:
    case 2:
    case 3:
      Send = blockSend;
      Receive = blockRecv;
      break;
    default:
      break;
  }
}

int blockSend(int fd, const void* buffer, size_t length) {
  auto p = static_cast<const char*>(buffer);
  size_t done = 0;
  if (!(G_SLEEP && told_parent)) {
    // What the socket takes at once cannot stall: the watch (an alarm and a
    // handler, set and taken back) is only armed for a send that has to wait.
    ssize_t n;
    do {
      n = send(fd, p, length, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(length)) return 0;
    if (n > 0) done = size_t(n);
  }
  struct sigaction previous {};
  InstallAlarm(StallHandler, &previous);
  alarm(stall_watch_seconds);

  int rc = 0;
  while (done < length) {
    ssize_t n = send(fd, p + done, length - done, 0);
    int err = errno;
    const bool stalled_in_this_call = LogStallNotice() == NOTICE_SENT;
    if (n >= 0 && told_parent && stalled_in_this_call) {
      // The stall alarm cut this call short; the bytes it reports were taken
      // before the stall. The peer has not moved again yet: keep the expiry
      // alarm running and wait for real progress before telling the parent.
      done += size_t(n);
      continue;
    }
    if (n >= 0) {
      if (G_SLEEP && told_parent) {
        PAGLogMsg(1, 0, 300202, "(blockSend) ", int(n), int(done + size_t(n)), int(length));
        if (sig2parent(1) != 0) {
          rc = NET_XFER_FAILED;
          break;
        }
      }
      InstallAlarm(StallHandler);
      alarm(stall_watch_seconds);
      done += size_t(n);
      continue;
    }
    if (err == EINTR) {
      if (G_EXPIRE) {
        PAGLogMsg(1, 523, 300030, "(blockSend) ");
        rc = NET_XFER_FAILED;
        break;
      }
      continue;
    }
    PAGLogMsg(1, 523, 300026, "(blockSend) ", strerror(err));
    rc = NET_XFER_FAILED;
    break;
  }

  alarm(0);
  sigaction(SIGALRM, &previous, nullptr);
  LogStallNotice();
  if (rc == NET_XFER_FAILED) AbortDeviceAgent();
  return rc;
}

int nonblockSend(int fd, const void* buffer, size_t length) {
  auto p = static_cast<const char*>(buffer);
  int zero_waits = 0;
  int busy_waits = 0;
  size_t done = 0;
  while (done < length) {
    ssize_t n = send(fd, p + done, length - done, MSG_DONTWAIT);
    if (n > 0) {
      if (G_SLEEP && told_parent && sig2parent(1) != 0) return NET_XFER_FAILED;
      done += size_t(n);
      zero_waits = busy_waits = 0;
      continue;
    }
    if (n == 0) {
      if (zero_waits == 0) PAGLogMsg(1, 0, 300203, "(nonblockSend) ", "");
      zero_waits = timeOut(zero_waits, 301200);
      if (zero_waits == -1) {
        PAGLogMsg(1, 0, 300203, "(nonblockSend) ", "time out");
        return NET_XFER_FAILED;
      }
      continue;
    }
    int err = errno;
    if (WouldBlock(err)) {
      busy_waits = timeOut(busy_waits, 307200);
      if (busy_waits == -1) {
        PAGLogMsg(1, 523, 300030, "(nonblockSend) ");
        return NET_XFER_FAILED;
      }
      if (busy_waits == 300001 && sig2parent(0) != 0) return NET_XFER_FAILED;
      continue;
    }
    if (err == EINTR) continue;
    PAGLogMsg(1, 523, 300026, "(nonblockSend) ", strerror(err));
    return NET_XFER_FAILED;
  }
  return 0;
}

int blockRecv(int fd, void* buffer, size_t length) {
  SHMWakeConsumer();  // what we wait for may be the answer to a slot not yet sent
  auto p = static_cast<char*>(buffer);
  if (length) memset(p, 0, length);
  int rc = 0;
  size_t done = 0;
  while (done < length) {
    ssize_t n = recv(fd, p + done, length - done, 0);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n == 0) {
      PAGLogMsg(1, 0, 300204, "(blockRecv) ");
      rc = NET_XFER_FAILED;
      break;
    }
    int err = errno;
    if (err == EINTR) continue;
    PAGLogMsg(1, 523, 300027, "(blockRecv) ", strerror(err));
    rc = NET_XFER_FAILED;
    break;
  }
  if (rc == NET_XFER_FAILED) AbortDeviceAgent();
  return rc;
}

int nonblockRecv(int fd, void* buffer, size_t length) {
  SHMWakeConsumer();
  auto p = static_cast<char*>(buffer);
  if (length) memset(p, 0, length);
  int waits = 0;
  size_t done = 0;
  while (done < length) {
    ssize_t n = recv(fd, p + done, length - done, MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      waits = 0;
      continue;
    }
    if (n == 0) {
      PAGLogMsg(1, 0, 300204, "(nonblockRecv) ");
      return NET_XFER_FAILED;
    }
    int err = errno;
    if (WouldBlock(err)) {
      waits = timeOut(waits, 300300);
      if (waits == -1) {
        PAGLogMsg(1, 0, 300023, "(nonblockRecv) ", int(length), int(done));
        return NET_XFER_FAILED;
      }
      continue;
    }
    if (err == EINTR) continue;
    PAGLogMsg(1, 523, 300027, "(nonblockRecv) ", strerror(err));
    return NET_XFER_FAILED;
  }
  return 0;
}

long timeOutDelayMs(int count) {
  if (count + 1 >= 300001) return ((long(count) - 299999) / 100 + 1) * 1000;
  return 10;
}

int timeOut(int count, int limit) {
  static long last_logged = -1;
  int c = count + 1;
  if (c > limit) return -1;
  long ms = timeOutDelayMs(count);
  if (c >= 300001) {
    long s = ms / 1000;
    if (s != last_logged) {
      PAGLogMsg(0x31, 0, 300201, "(timeOut) ", c, int(s));
      last_logged = s;
    }
  }
  nmsleep(unsigned(ms));
  return c;
}

void nmsleep(unsigned ms) {
  struct timeval tv;
  tv.tv_sec = ms >= 1000 ? ms / 1000 : 0;
  tv.tv_usec = (ms % 1000) * 1000;
  if (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno != EINTR)
    PAGLogMsg(1, 0, 0, "%s failed in select, %s", "(nmseleep)", strerror(errno));
}

int sig2parent(int wake) {
  pid_t parent = getppid();
  if (kill(parent, SIGUSR1) != 0 && errno != EPERM) {
    PAGLogMsg(1, 0, 300034, "", int(parent), strerror(errno));
    return -1;
  }
  if (wake) {
    G_SLEEP = 0;
    told_parent = 0;
    PAGLogMsg(1, 11, 300036, int(parent));
  } else {
    PAGLogMsg(1, 11, 300035, int(parent));
    G_SLEEP = 1;
    told_parent = 1;
  }
  return 0;
}

void StallNoticeHandler(int) {
  // Notices alternate: stalled, moving again, stalled, ...
  G_SLEEP = G_SLEEP ? 0 : 1;
}

void InstallStallNoticeHandler() {
  static bool installed = false;
  if (installed) return;
  signal(SIGUSR1, StallNoticeHandler);
  installed = true;
}

int getSockBufSize(int fd, int option) {
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(fd, SOL_SOCKET, option, &v, &len) != 0) return -1;
  return v;
}

namespace {

// Linux doubles a buffer size set with setsockopt (room for its bookkeeping)
// and reports the doubled value; right after our own set, halve it to compare
// with what was asked.
int ReportedAsSet(int fd, int option) {
  int v = getSockBufSize(fd, option);
  return v < 0 ? v : v / 2;
}

int SetRaw(int fd, int option, int size) {
  return setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) == 0 ? 0 : -1;
}

}  // namespace

int SetConfiguredSockBufSize(int fd, int option) {
  return UagFlagIsSet(SockBufSizeFlag) ? setSockBufSize(fd, option, &Socket_BufSize) : 0;
}

int setSockBufSize(int fd, int option, int* size) {
  int want = *size;
  if (want == 0) return 0;
  if (want < 0) {
    int initial, max;
    if (probeMaxSockBufSize(option, &initial, &max) != 0) return -1;
    want = max;
  } else if (want < 4096) {
    want = 4096;
  }
  *size = want;

  int remembered = getSockBufSize(fd, option);
  if (remembered < 0) return -1;
  if (SetRaw(fd, option, want) != 0) return -1;
  int now = ReportedAsSet(fd, option);
  if (now == want || want >= remembered) return 0;
  return SetRaw(fd, option, remembered);
}

int probeMaxSockBufSize(int option, int* initial, int* max) {
  *initial = -1;
  *max = -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  *initial = getSockBufSize(fd, option);
  if (*initial < 0) {
    close(fd);
    return -1;
  }
  long candidate = 2L * *initial;
  bool any_set = false;
  for (bool last = false; !last;) {
    if (candidate > 65535) {
      candidate = 65535;
      last = true;
    }
    int c = int(candidate);
    if (setSockBufSize(fd, option, &c) != 0) break;
    any_set = true;
    *max = int(candidate);
    candidate += 1024;
  }
  int reported = any_set ? ReportedAsSet(fd, option) : getSockBufSize(fd, option);
  if (reported < 0) {
    close(fd);
    return -1;
  }
  *max = reported < candidate ? int(candidate) : reported;
  close(fd);
  return 0;
}

void NetClose(int* fd) {
  if (*fd != -1) close(*fd);
  *fd = -1;
}

void connrelease(int sig) {
  signal(SIGPIPE, SIG_IGN);
  if (sig == SIGPIPE) {
    PAGLogMsg(1, 0, 300024);
    UAG_DEBUG("G_FRONTEND_ABORT received (%s)", "connrelease");
    exit(1);
  }
  if (debugLevel > 1) PAGLogMsg(3, 0, 300001, "(connrelease) ", validHost ? IAS.KVServerName : IAS.IPaddr);
}
