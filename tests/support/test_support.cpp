/*
 * Gives tests temporary directories, whole-file reads and writes, child processes with captured
 * output, and a second process that holds a file lock. Run and RunFor share RunCaptured, which
 * forks, sends the child's output to unlinked files, waits, and then reads them back. LockHolder's
 * child reports through a pipe once it has the lock and keeps it until Release kills it.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace dztest {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dztest.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling symbolic link counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

static std::string DrainFd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

namespace {

// Runs argv with standard output and error captured in unlinked temporary
// files. With a limit (seconds >= 0) the program gets a process group of its
// own, which is sent SIGTERM at the limit and SIGKILL 5 s later.
RunResult RunCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      bool replace_env, int seconds) {
  RunResult r;
  char outtmpl[] = "/tmp/dzrun.out.XXXXXX";
  char errtmpl[] = "/tmp/dzrun.err.XXXXXX";
  // Files, unlike pipes, do not fill up and block the child, so the output can wait until it has
  // ended.
  int ofd = mkstemp(outtmpl), efd = mkstemp(errtmpl);
  unlink(outtmpl);
  unlink(errtmpl);
  std::vector<std::string> envs;
  if (!replace_env)
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (auto& e : env) {
    // The key keeps its '=', so "PATH=" replaces PATH but leaves PATHEXT alone.
    std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(envs, [&](const std::string& x) { return x.compare(0, key.size(), key) == 0; });
    envs.push_back(e);
  }
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  const bool limited = seconds >= 0;
  pid_t pid = fork();
  if (pid == 0) {
    if (limited) setpgid(0, 0);
    dup2(ofd, 1);
    dup2(efd, 2);
    int nul = open("/dev/null", O_RDONLY);
    dup2(nul, 0);
    // execve does no PATH search, so argv[0] must be a path; a failed start shows as status 127.
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  int st = 0;
  if (!limited) {
    waitpid(pid, &st, 0);
  } else {
    setpgid(pid, pid);  // both sides, so that the group exists before any signal
    const long limit_ms = long(seconds) * 1000;
    long waited = 0;
    bool termed = false;
    for (;;) {
      pid_t w = waitpid(pid, &st, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) break;
      if (waited >= limit_ms && !termed) {
        r.timedOut = true;
        termed = true;
        kill(-pid, SIGTERM);
      } else if (waited >= limit_ms + 5000) {
        kill(-pid, SIGKILL);
      }
      usleep(10000);
      waited += 10;
    }
    if (r.timedOut) kill(-pid, SIGKILL);  // whatever of the group is still there
  }
  // A program killed by SIGKILL (9) gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // The child's descriptors share this file offset, which its writes left at the end.
  lseek(ofd, 0, SEEK_SET);
  lseek(efd, 0, SEEK_SET);
  r.out = DrainFd(ofd);
  r.err = DrainFd(efd);
  close(ofd);
  close(efd);
  return r;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              bool replace_env) {
  return RunCaptured(argv, env, replace_env, -1);
}

RunResult RunFor(int seconds, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return RunCaptured(argv, env, false, seconds);
}

LockHolder::LockHolder(const std::string& path) {
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(path.c_str(), O_RDWR);
    // Zero start and length cover the whole file, however long it grows.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(2);
    for (;;) pause();  // holds the lock until killed
  }
  char c;
  locked_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  close(ready[1]);
}

bool LockHolder::Release() {
  if (pid_ <= 0) return false;
  kill(pid_, SIGKILL);
  int st = 0;
  // Only death by this SIGKILL proves the child was still there; one that had exited earlier gives
  // false.
  const bool held = waitpid(pid_, &st, 0) == pid_ && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
  // Makes a second call, such as the destructor's, do nothing instead of signalling a reused
  // process number.
  pid_ = -1;
  return held && locked_;
}

LockHolder::~LockHolder() { Release(); }

}  // namespace dztest
