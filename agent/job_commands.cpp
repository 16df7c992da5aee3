#include "agent/job_commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backup/identity.h"
#include "common/settings.h"
#include "common/text.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "tape/session_api.h"

int PrePostMinuteSeconds = 60;

namespace {

// What the command's process tells the agent when it could not start the
// command; nothing arrives when the exec succeeded (the pipe closes on exec).
struct StartFailure {
  int stage;  // 1 the switch to the job's user, 2 the exec
  int error;
};

std::string VolumeName() {
  if (!job.vh) return {};
  const char* v = reinterpret_cast<const char*>(job.vh->bytes + VH_VOLUMENAME_OFFSET);
  return std::string(v, strnlen(v, 24));
}

std::string FieldText(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

// The only environment a job command gets: a fixed PATH and what describes
// the job.
std::vector<std::string> CommandEnvironment() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  if (KVN_s) {
    env.push_back("QZ_ENV_B_TAPENAME=" + VolumeName());
    env.push_back("QZ_ENV_B_SESSION=" + std::to_string(int(KVN_s->sessionNumber)));
    env.push_back("QZ_ENV_B_NODENAME=" + FieldText(KVN_s->nodeName, sizeof KVN_s->nodeName));
    env.push_back("QZ_ENV_B_SOURCEPATH=" + FieldText(KVN_s->srcPath, sizeof KVN_s->srcPath));
    env.push_back("QZ_ENV_B_DESTPATH=" + FieldText(KVN_s->destPath, sizeof KVN_s->destPath));
  }
  if (qzqj) {
    env.push_back("QZ_ENV_B_JOBID=" + std::to_string(qzqj->ulJobID));
    env.push_back(std::string("QZ_ENV_B_DESCRIPTION=") + (qzqj->pszComments ? qzqj->pszComments : ""));
  }
  return env;
}

void WriteAll(int fd, const void* p, size_t n) {
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    b += w;
    n -= size_t(w);
  }
}

// The command's process. The command file is run directly (a file without
// an interpreter line is read by /bin/sh), never through a command string,
// so no character of its name is taken as shell syntax.
[[noreturn]] void RunCommand(const char* path, char* const* envp, int report) {
  signal(SIGCHLD, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  // The server connection, the log and the job's files stay with the agent.
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != report) fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Once the agent runs under the job's user it cannot switch again, and
  // needs not to.
  if (pwe_found && (getuid() != pwe.uid || getgid() != pwe.gid || geteuid() != pwe.uid) &&
      chuid(pwe.name, pwe.uid, pwe.gid) != 0) {
    StartFailure f{1, errno};
    WriteAll(report, &f, sizeof f);
    _exit(127);
  }
  char* argv[] = {const_cast<char*>(path), nullptr};
  execve(path, argv, envp);
  if (errno == ENOEXEC) {
    char* shArgv[] = {const_cast<char*>("sh"), const_cast<char*>(path), nullptr};
    execve("/bin/sh", shArgv, envp);
  }
  StartFailure f{2, errno};
  WriteAll(report, &f, sizeof f);
  _exit(127);
}

}  // namespace

int DoPrePostProcess(int kind, int timeoutMinutes) {
  const char* setting = nullptr;
  const char* fallback = nullptr;
  switch (kind) {
    case 1: setting = PreBackUp, fallback = "uag_pre_backup"; break;
    case 2: setting = PreRestore, fallback = "uag_pre_restore"; break;
    case 3: setting = PostBackUp, fallback = "uag_post_backup"; break;
    case 4: setting = PostRestore, fallback = "uag_post_restore"; break;
    default: return -1;
  }
  const char* name = setting[0] ? setting : fallback;
  std::string path = name[0] == '/' ? std::string(name) : std::string(PKGDIR) + "/" + name;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    PAGLogMsg(3, 11, 300008, "", path.c_str(), strerror(errno));
    return 0;
  }
  return ExecutePrePostProcess(path.c_str(), timeoutMinutes);
}

int ExecutePrePostProcess(const char* path, int timeoutMinutes) {
  const std::vector<std::string> env = CommandEnvironment();
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The command's process is reaped by the system.
  signal(SIGCHLD, SIG_IGN);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    PAGLogMsg(3, 523, 300226, path, strerror(errno));
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    PAGLogMsg(3, 523, 300226, path, strerror(errno));
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) RunCommand(path, envp.data(), report[1]);
  close(report[1]);
  StartFailure f{};
  ssize_t got;
  do got = read(report[0], &f, sizeof f);
  while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == ssize_t(sizeof f)) {
    std::string why = strerror(f.error);
    if (f.stage == 1) why = "cannot switch to user " + std::string(pwe.name) + ": " + why;
    PAGLogMsg(3, 523, 300226, path, why.c_str());
    return -1;
  }
  PAGLogMsg(0x21, 0, 0, "<ExecutePrePostProcess> Forked child %d", int(pid));
  if (timeoutMinutes < 1) return 0;

  PAGLogMsg(3, 11, 300275, timeoutMinutes);
  if (pWaitForever) pIrrCompletTime = 0;
  const int minute = PrePostMinuteSeconds > 0 ? PrePostMinuteSeconds : 60;
  int remaining = timeoutMinutes, seconds = 0;
  while (remaining > 0) {
    if (pWaitForever && !pIrrCompletTime && kill(pid, 0) != 0 && errno == ESRCH) return 0;
    sleep(1);
    if (++seconds < minute) continue;
    seconds = 0;
    if (--remaining == 0 && pWaitForever) remaining += 5;
    // The server drops a job that stays silent too long.
    PAGWatchDog(0);
  }
  return 0;
}

int ParseKVDBDCFG(char* dir) {
  static const char* const kFunc = "ParseKVDBDCFG";
  std::string path = std::string(dir) + "/config/qzdbd.cfg";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    PAGLogMsg(1, 0, 0, "%s Failed in stat(%s), %s", kFunc, path.c_str(), strerror(errno));
    return -1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    PAGLogMsg(1, 0, 0, "%s Failed in open(%s), %s", kFunc, path.c_str(), strerror(errno));
    return -1;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      PAGLogMsg(1, 0, 0, "%s Failed in read(%d,%d), %s", kFunc, fd, int(sizeof buf), strerror(errno));
      close(fd);
      return -1;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  close(fd);
  if (text.empty()) return 0;
  static const char kKey[] = "INGRES_HOME_PATH";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, sizeof kKey - 1, kKey) != 0) continue;
    const size_t blank = line.find_last_of(" \t");
    // A key with no value names no home.
    if (blank == std::string::npos || blank + 1 >= line.size()) return -1;
    const std::string home = line.substr(blank + 1);
    if (home.size() >= 1024 || home.find('\0') != std::string::npos) return -1;
    dz::CopyCString(dir, 1024, home.c_str());
    return 0;
  }
  return -1;
}
