#include "tools/kvnserver/listener.h"
#include "platform/program_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kvn {
namespace {

bool Dropped(const char* entry) {
  static const char* const kPrefixes[] = {"QZ_ENV_", "QZAGENT_HOME=", "DAVODO_HOME=", "SRV_PLATFORM=",
                                          "KVN_SESSION_PASSWORD=", "KVN_DATA=", "KVN_STORE_PASSPHRASE=",
                                          "KVN_STORE_KEY_FILE="};
  for (const char* p : kPrefixes)
    if (strncmp(entry, p, strlen(p)) == 0) return true;
  return false;
}

}  // namespace

std::vector<std::string> AgentEnvironment(const AgentLaunch& launch, int socketFd) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!Dropped(*e)) env.emplace_back(*e);
  env.push_back("QZ_ENV_SOCKET_FD=" + std::to_string(socketFd));
  env.push_back("QZAGENT_HOME=" + launch.agentHome);
  env.push_back("QZ_ENV_OBJECT_HOME=" + launch.objectHome);
  env.push_back("QZ_ENV_SERVER_INFO=" + launch.serverInfo);
  for (const std::string& e : launch.extraEnv) env.push_back(e);
  return env;
}

std::string DefaultAgentProgram() { return dz::FindCompanionProgram("didaziv"); }

std::string DefaultAgentHome() { return dz::FindMessageDir(); }

AgentProcess::~AgentProcess() {
  if (running()) Terminate(3000);
  CloseExitFd();
}

void AgentProcess::CloseExitFd() {
  if (exitFd_ >= 0) close(exitFd_);
  exitFd_ = -1;
}

bool AgentProcess::Start(const AgentLaunch& launch, int* serverFd, std::string* error) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = std::string("cannot make the agent's socket pair: ") + strerror(errno);
    return false;
  }
  bool ok = Spawn(launch, sv[1], error);
  close(sv[1]);
  if (!ok) {
    close(sv[0]);
    return false;
  }
  *serverFd = sv[0];
  return true;
}

bool AgentProcess::StartOnSocket(const AgentLaunch& launch, int agentFd, std::string* error) {
  return Spawn(launch, agentFd, error);
}

bool AgentProcess::Spawn(const AgentLaunch& launch, int agentFd, std::string* error) {
  // Exec failures come back through a close-on-exec pipe.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + strerror(errno);
    return false;
  }
  std::vector<std::string> env = AgentEnvironment(launch, agentFd);
  std::vector<std::string> args{launch.program};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start the agent: ") + strerror(errno);
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (pid == 0) {
    // The agent's end stays open across exec; its standard output joins our
    // standard error so that what kvnserver prints stays readable by scripts.
    int flags = fcntl(agentFd, F_GETFD);
    fcntl(agentFd, F_SETFD, flags & ~FD_CLOEXEC);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(2, 1);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_IGN);  // the server decides how a job ends
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  close(report[1]);
  int childErr = 0;
  ssize_t n;
  while ((n = read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  pid_ = pid;
  reaped_ = false;
  CloseExitFd();
#ifdef SYS_pidfd_open
  // Linux 5.3 and later; older kernels fail with ENOSYS and the job loop asks
  // Reap(false) now and then instead.
  exitFd_ = int(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec already
#endif
  if (n == ssize_t(sizeof childErr)) {
    Reap(true);
    *error = "cannot run the agent " + launch.program + ": " + strerror(childErr);
    return false;
  }
  return true;
}

bool AgentProcess::Reap(bool wait) {
  if (pid_ <= 0 || reaped_) return reaped_;
  int st = 0;
  pid_t r;
  struct rusage ru {};
  while ((r = wait4(pid_, &st, wait ? 0 : WNOHANG, &ru)) < 0 && errno == EINTR) {
  }
  if (r == pid_) {
    reaped_ = true;
    CloseExitFd();
    status_ = st;
    peakKb_ = ru.ru_maxrss;
    cpuSeconds_ = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  } else if (r < 0) {
    reaped_ = true;  // not our child any more; nothing left to wait for
    CloseExitFd();
    status_ = 0;
  }
  return reaped_;
}

void AgentProcess::Terminate(int grace_ms) {
  if (!running()) return;
  kill(pid_, SIGTERM);
  if (exitFd_ >= 0) {
    pollfd p{exitFd_, POLLIN, 0};
    while (poll(&p, 1, grace_ms) < 0 && errno == EINTR) {
    }
    if (Reap(false)) return;
  }
  for (int waited = 0; exitFd_ < 0 && waited < grace_ms; waited += 50) {
    if (Reap(false)) return;
    usleep(50 * 1000);
  }
  kill(pid_, SIGKILL);
  Reap(true);
}

namespace {

// State and parent of a process from /proc ("pid (name) state ppid ...";
// the name may hold anything but ends at the last ')'). False when it is gone.
bool ProcState(pid_t pid, char* state, int* ppid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char line[512];
  bool ok = false;
  if (fgets(line, sizeof line, f)) {
    const char* p = strrchr(line, ')');
    ok = p && sscanf(p + 1, " %c %d", state, ppid) == 2;
  }
  fclose(f);
  return ok;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    char state;
    int ppid;
    if (!*end && pid > 0 && ProcState(pid_t(pid), &state, &ppid) && ppid == parent) out.push_back(pid_t(pid));
  }
  closedir(d);
  return out;
}

// A zombie has ended: it only waits for a parent that is no longer us.
bool Alive(pid_t pid) {
  char state;
  int ppid;
  return ProcState(pid, &state, &ppid) && state != 'Z';
}

}  // namespace

void AgentProcess::TerminateWithHelpers(int grace_ms) {
  if (!running()) return;
  std::vector<pid_t> helpers = ChildrenOf(pid_);
  Terminate(grace_ms);
  // The agent ends its helper itself when it can; what is left is stopped
  // here. They are no longer our children, so only signals can tell.
  for (pid_t h : helpers) {
    if (!Alive(h)) continue;
    kill(h, SIGTERM);
    for (int waited = 0; waited < grace_ms && Alive(h); waited += 50) usleep(50 * 1000);
    if (Alive(h)) kill(h, SIGKILL);
  }
}

std::string AgentProcess::DescribeExit() const {
  if (!reaped_) return "still running";
  if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_))
    return "killed by signal " + std::to_string(WTERMSIG(status_)) + " (" + strsignal(WTERMSIG(status_)) + ")";
  return "ended";
}

}  // namespace kvn
