// The agent log: one file per object home, shared by the agent's processes,
// rotated to "<name>.old" when it grows past LogFileSize.
#include "messages/agent_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/byteorder.h"
#include "messages/catalog.h"

char LogDir[2048];
char LogFileName[512];
char LogFullPath[2560];
FILE* LogFileFd = nullptr;
uint32_t LogFileSize = 102400000;
uint8_t UagDebugMode = 0x10;
char IsToScreen = 0;
char noTime = 0;
int DebugFd = -1;

static int NoForward(unsigned char, const void*, uint16_t, const void*, uint16_t) { return 0; }
LogSendHook SendToFrontEnd1 = NoForward;

// Set when the log had to be closed after a failed write or rotation: the next
// message reopens it for appending instead of losing every later line.
static bool log_reopen_pending = false;
static bool log_write_failing = false;  // the last line could not be written

static void ReopenLogIfNeeded() {
  if (LogFileFd || !log_reopen_pending || LogFullPath[0] == '\0') return;
  LogFileFd = fopen(LogFullPath, "a");
  if (LogFileFd) log_reopen_pending = false;
}

int creat_empty_file(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0660);
  if (fd < 0) {
    if (errno == EEXIST) return 0;
    fprintf(stderr, "%sFailed to create %s (%s)\n", "", path, strerror(errno));
    return -1;
  }
  close(fd);
  if (chmod(path, 0660) != 0) {
    fprintf(stderr, "%sFailed in chmod for %s (%s)\n", "", path, strerror(errno));
    return -1;
  }
  return 0;
}

int AgentLogInit(const char* basedir, const char* logfname, LogSendHook hook) {
  SendToFrontEnd1 = hook ? hook : NoForward;
  snprintf(LogDir, sizeof LogDir, "%s/logs", basedir);
  snprintf(LogFileName, sizeof LogFileName, "%s", logfname);
  snprintf(LogFullPath, sizeof LogFullPath, "%s/%s", LogDir, LogFileName);

  struct stat st;
  if (stat(LogDir, &st) != 0) {
    // Agents starting together may make it at the same moment.
    if (errno != ENOENT || (mkdir(LogDir, 0777) != 0 && !(errno == EEXIST && stat(LogDir, &st) == 0 && S_ISDIR(st.st_mode)))) {
      fprintf(stderr, "%sFailed to make directory <%s> (%s)\n", "(AgentLogInit) ", LogDir,
              strerror(errno));
      exit(1);
    }
  }
  creat_empty_file(LogFullPath);
  if (LogFileFd) fclose(LogFileFd);
  LogFileFd = fopen(LogFullPath, "a");
  if (!LogFileFd)
    fprintf(stderr, "%sFailed to open %s (%s)\n", "(AgentLogInit) ", LogFullPath, strerror(errno));
  log_reopen_pending = false;

  if (const char* lvl = getenv("QZ_ENV_DEBUG_LEVEL")) SetLogDebugLevel(atoi(lvl));
  return 0;
}

void CloseLogFile() {
  if (LogFileFd) {
    fclose(LogFileFd);
    LogFileFd = nullptr;
  }
  log_reopen_pending = false;
  CloseDebugDumpFd();
}

void SetLogDebugLevel(int n) {
  uint8_t m = static_cast<uint8_t>((n * 16) % 256);
  if (m > UagDebugMode) UagDebugMode = m;
}

uint8_t GetLogDebugLevel() { return UagDebugMode; }

int DebugLevel(int mode) {
  if (mode >= 0x10 && mode <= 0x90 && mode % 16 == 0) return mode / 16;
  return 0;
}

void SetLogToScreen(int yesno) { IsToScreen = yesno ? 1 : 0; }
void SetLogFileSize(uint32_t bytes) { LogFileSize = bytes; }
void SetDebugDumpFd(int fd) { DebugFd = fd; }
int GetDebugDumpFd() { return DebugFd; }
void CloseDebugDumpFd() {
  if (DebugFd > 0) close(DebugFd);
  DebugFd = -1;
}

const char* KVN_basename(const char* path) {
  if (!path) return nullptr;
  const char* s = strrchr(path, '/');
  return s ? s + 1 : path;
}

int cpfile(const char* from, const char* to, int oflags, int mode) {
  int in = open(from, O_RDONLY);
  if (in < 0) {
    fprintf(stderr, "cpfileFailed to open %s (%s)\n", from, strerror(errno));
    return -1;
  }
  int out = open(to, oflags, mode);
  if (out < 0) {
    fprintf(stderr, "cpfileFailed to open %s (%s)\n", to, strerror(errno));
    close(in);
    return -1;
  }
  int rc = 0;
  static char buf[32768];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "cpfileFailed in reading file [%s] (%s)\n", from, strerror(errno));
      rc = -1;
      break;
    }
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = write(out, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        fprintf(stderr, "cpfileFailed in writing file <%s> (%s)\n", to, strerror(errno));
        rc = -1;
        break;
      }
      off += w;
    }
    if (rc) break;
  }
  close(in);
  close(out);
  return rc;
}

// Copies the full log to "<log>.old" and restarts it empty; a failed copy
// leaves the log closed until the next message reopens it.
static void RotateLog() {
  fclose(LogFileFd);
  LogFileFd = nullptr;
  chmod(LogFullPath, 0660);
  char old[sizeof LogFullPath + 8];
  snprintf(old, sizeof old, "%s.old", LogFullPath);
  if (cpfile(LogFullPath, old, O_WRONLY | O_CREAT | O_TRUNC, 0660) == 0) {
    LogFileFd = fopen(LogFullPath, "w");
    if (!LogFileFd) {
      fprintf(stderr, "%sFailed to open %s (%s)\n", "(PAGLogMsg) ", LogFullPath, strerror(errno));
      log_reopen_pending = true;
    }
  } else {
    log_reopen_pending = true;
  }
}

// The process id of every line, asked once per process (a forked child
// asks again).
static pid_t LinePid() {
  static pid_t pid = 0;
  static bool hooked = false;
  if (!hooked) {
    pthread_atfork(nullptr, nullptr, [] { pid = 0; });
    hooked = true;
  }
  if (pid == 0) pid = getpid();
  return pid;
}

// The log's size is asked after a line only when rotation may be near: when
// the size last seen plus what this process wrote since comes within
// kSizeSlack of LogFileSize, or after kSizeRecheck bytes of its own lines
// (the other processes of the job append to the same file).
static constexpr uint64_t kSizeSlack = 1 << 20;
static constexpr uint64_t kSizeRecheck = 64 * 1024;
static uint64_t sizeSeen = 0;
static uint64_t writtenSince = 0;

static void WriteLogLine(const char* text) {
  char line[LOG_TEXT_MAX + 64];
  int n;
  if (noTime) {
    n = snprintf(line, sizeof line, " (%d) - %s\n", int(LinePid()), text);
  } else {
    // The stamp and pid part of a line changes once a second at most.
    static time_t stampedAt = -1;
    static pid_t stampedFor = 0;
    static char stamp[48];
    static int stampLength = 0;
    const time_t now = time(nullptr);
    const pid_t pid = LinePid();
    if (now != stampedAt || pid != stampedFor) {
      struct tm tmv;
      localtime_r(&now, &tmv);
      stampLength = snprintf(stamp, sizeof stamp, "%02d/%02d %02d:%02d:%02d(%d) - ", tmv.tm_mon + 1, tmv.tm_mday,
                             tmv.tm_hour, tmv.tm_min, tmv.tm_sec, int(pid));
      stampedAt = now;
      stampedFor = pid;
    }
    const size_t textLength = strnlen(text, sizeof line - size_t(stampLength) - 2);
    memcpy(line, stamp, size_t(stampLength));
    memcpy(line + stampLength, text, textLength);
    line[size_t(stampLength) + textLength] = '\n';
    line[size_t(stampLength) + textLength + 1] = '\0';
    n = int(size_t(stampLength) + textLength + 1);
  }
  if (n < 0) return;
  size_t len = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
  // One write per line so the lines of the agent's processes never interleave.
  int fd = fileno(LogFileFd);
  fflush(LogFileFd);
  ssize_t w = write(fd, line, len);
  if (w != ssize_t(len)) {
    // Reported once for a run of failures: a full disk would otherwise put
    // every later line of the job on standard error.
    if (!log_write_failing) {
      fprintf(stderr, "%sFailed in writing file <%s> (%s)\n", "(PAGLogMsg) ", LogFullPath,
              strerror(w < 0 ? errno : ENOSPC));
      fputs(line, stderr);
    }
    log_write_failing = true;
    fclose(LogFileFd);
    LogFileFd = nullptr;
    log_reopen_pending = true;
    return;
  }
  log_write_failing = false;
  writtenSince += len;
  if (sizeSeen + writtenSince + kSizeSlack < uint64_t(LogFileSize) && writtenSince < kSizeRecheck) return;
  off_t pos = lseek(fd, 0, SEEK_END);
  sizeSeen = pos > 0 ? uint64_t(pos) : 0;
  writtenSince = 0;
  if (pos > off_t(LogFileSize)) {
    RotateLog();
    sizeSeen = 0;
  }
}

static thread_local LogDivert threadDivert = nullptr;

void PAGLogMsg(unsigned char flags, unsigned code, int msgid, ...) {
  // Cheap exits first: a debug line below the mode costs nothing but this test.
  int threshold = flags & 0xF0;
  bool to_file = (flags & LOG_FILE) && (threshold == 0 || threshold >= 0xA0 || UagDebugMode >= threshold);
  // Before the log is initialised a line has nowhere to go (and the
  // catalogue that would give its text may not be there either).
  to_file = to_file && LogFullPath[0] != '\0';
  bool to_server = (flags & LOG_SERVER) && SendToFrontEnd1 != nullptr && SendToFrontEnd1 != NoForward;
  bool to_screen = IsToScreen && (flags & LOG_SCREEN);
  if (!to_file && !to_server && !to_screen) return;

  int sev = msgid ? SGetSvr(msgid) : 0;
  if (sev == 1)
    sev = 2;
  else if (sev == 2)
    sev = 1;

  char text[LOG_TEXT_MAX];
  va_list ap;
  va_start(ap, msgid);
  if (msgid != 0) {
    char fmt[LOG_TEXT_MAX];
    const char* cat = SGetStr(msgid);
    if (sev == 1)
      snprintf(fmt, sizeof fmt, "AE%d: %s", msgid, cat);
    else if (sev == 2)
      snprintf(fmt, sizeof fmt, "AW%d: %s", msgid, cat);
    else
      snprintf(fmt, sizeof fmt, "%s", cat);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(text, sizeof text, fmt, ap);
#pragma GCC diagnostic pop
  } else {
    const char* fmt = va_arg(ap, const char*);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
#pragma GCC diagnostic pop
  }
  va_end(ap);
  if (threadDivert) {
    threadDivert(flags, code, msgid, sev, text);
    return;
  }
  PAGLogText(flags, code, msgid, sev, text);
}

void SetThreadLogDivert(LogDivert divert) { threadDivert = divert; }

void PAGLogText(unsigned char flags, unsigned code, int msgid, int sev, const char* text) {
  int threshold = flags & 0xF0;
  bool to_file = (flags & LOG_FILE) && (threshold == 0 || threshold >= 0xA0 || UagDebugMode >= threshold);
  to_file = to_file && LogFullPath[0] != '\0';
  bool to_server = (flags & LOG_SERVER) && SendToFrontEnd1 != nullptr && SendToFrontEnd1 != NoForward;
  bool to_screen = IsToScreen && (flags & LOG_SCREEN);
  // A failing forward may itself log (socket errors); never forward from inside a forward.
  static bool forwarding = false;
  if (to_server && !forwarding) {
    forwarding = true;
    unsigned char rec[10];
    dz::put_be32(rec, uint32_t(msgid));
    dz::put_be32(rec + 4, uint32_t(sev));
    dz::put_be16(rec + 8, uint16_t(code));
    size_t len = strlen(text) + 1;
    SendToFrontEnd1(50, rec, sizeof rec, text, uint16_t(len > LOG_TEXT_MAX ? LOG_TEXT_MAX : len));
    forwarding = false;
  }
  if (to_screen) fprintf(stderr, "QZ backup agent message: %s", text);
  if (to_file) {
    ReopenLogIfNeeded();
    if (LogFileFd) WriteLogLine(text);
  }
}

char* dmp16byte(unsigned offset, const unsigned char* buffer, int len) {
  static char line[128];
  if (len < 1) len = 1;
  if (len > 16) len = 16;
  int p = snprintf(line, sizeof line, "%08x  ", offset);
  int i = 0;
  for (; i + 1 < len; i += 2) p += snprintf(line + p, sizeof line - p, "%02x%02x ", buffer[i], buffer[i + 1]);
  if (i < len) p += snprintf(line + p, sizeof line - p, "%02x   ", buffer[i]);
  for (int used = (len + 1) / 2; used < 8; ++used) p += snprintf(line + p, sizeof line - p, "     ");
  char chars[17];
  for (i = 0; i < len; ++i) chars[i] = (buffer[i] >= 32 && buffer[i] <= 126) ? char(buffer[i]) : '.';
  chars[len] = '\0';
  if (len >= 9)
    snprintf(line + p, sizeof line - p, " :%8.8s %8.8s", chars, chars + 8);
  else
    snprintf(line + p, sizeof line - p, " :%s", chars);
  return line;
}

void dmpbyte(unsigned start, const unsigned char* buffer, int length) {
  noTime = 1;
  for (int off = 0; off < length; off += 16) {
    int n = length - off < 16 ? length - off : 16;
    PAGLogMsg(1, 0, 0, "%s", dmp16byte(start + unsigned(off), buffer + off, n));
  }
  noTime = 0;
}

void HexDebugLog(const unsigned char* buffer, int len) {
  if (UagDebugMode < 0x50) return;
  for (int off = 0; off < len; off += 16) {
    if (off % 256 == 0)
      PAGLogMsg(0x51, 0, 0, "%4d:%-20s Address: +%06X (%6d)", __LINE__, KVN_basename(__FILE__), off, off);
    char text[16 * 3 + 16 + 1];
    int p = 0;
    int n = len - off < 16 ? len - off : 16;
    for (int i = 0; i < 16; ++i) {
      if (i < n)
        p += snprintf(text + p, sizeof text - p, "%02X ", buffer[off + i]);
      else
        p += snprintf(text + p, sizeof text - p, "   ");
    }
    for (int i = 0; i < n; ++i) {
      unsigned char c = buffer[off + i];
      text[p++] = (c >= 32 && c <= 126) ? char(c) : '.';
    }
    text[p] = '\0';
    PAGLogMsg(0x51, 0, 0, "%4d:%-20s %s", __LINE__, KVN_basename(__FILE__), text);
  }
}
