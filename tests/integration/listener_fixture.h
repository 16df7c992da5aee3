// Running kvnlistener in a test: started in a process of its own (in a
// network namespace when one is named), its log read back, stopped with
// SIGTERM whatever the test does.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kvn_fixture.h"
#include "support/test_support.h"

namespace kvntest {

inline const std::string kListener = DZ_BIN_DIR "/kvnlistener";

// The ip tool of iproute2, empty when there is none.
inline std::string IpTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// An agent that notes each start in a file, then is the real agent.
inline std::string MarkingAgent(const dztest::TempDir& dir, const std::string& extra = "") {
  const std::string path = dir / "marking-agent";
  dztest::WriteFile(path, "#!/bin/sh\necho started >> '" + dir.path() + "/agent-starts'\necho $$ >> '" + dir.path() +
                              "/agent-pids'\n" + extra + "exec '" + kAgent +
                              "' \"$@\"\n");
  chmod(path.c_str(), 0755);
  return path;
}

inline int AgentStarts(const dztest::TempDir& dir) {
  std::string s = dztest::FileExists(dir / "agent-starts") ? dztest::ReadFile(dir / "agent-starts") : "";
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Every agent the marking agent became has ended (within `seconds`).
inline bool AgentsGone(const dztest::TempDir& dir, int seconds) {
  std::string pids = dztest::FileExists(dir / "agent-pids") ? dztest::ReadFile(dir / "agent-pids") : "";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::istringstream in(pids);
  for (int pid; in >> pid;)
    while (kill(pid, 0) == 0)
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return true;
}

class ListenerProcess {
 public:
  // args after the program name; `netns` runs it inside that namespace.
  ListenerProcess(const std::string& logFile, std::vector<std::string> args, const std::string& netns = "")
      : log_(logFile) {
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {IpTool(), "netns", "exec", netns};
    argv.push_back(kListener);
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--log");
    argv.push_back(logFile);
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> v;
      for (auto& a : argv) v.push_back(a.data());
      v.push_back(nullptr);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      execv(v[0], v.data());
      _exit(127);
    }
  }
  ~ListenerProcess() { Stop(); }

  // The port it listens on, once it says so (0 when it does not within 10 s).
  int WaitPort() {
    const std::string line = WaitFor("listening on ", 10);
    size_t colon = line.find(" (");
    if (colon == std::string::npos) return 0;
    std::string addr = line.substr(0, colon);
    return std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  // The rest of the first log line holding `what`, waiting up to `seconds`.
  std::string WaitFor(const std::string& what, int seconds, size_t nth = 1) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      std::string log = dztest::FileExists(log_) ? dztest::ReadFile(log_) : "";
      size_t at = 0;
      for (size_t i = 0; i < nth && at != std::string::npos; ++i) {
        at = log.find(what, i ? at + 1 : 0);
      }
      if (at != std::string::npos) {
        size_t end = log.find('\n', at);
        return log.substr(at + what.size(), end == std::string::npos ? std::string::npos : end - at - what.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  int Count(const std::string& what) const {
    std::string log = dztest::FileExists(log_) ? dztest::ReadFile(log_) : "";
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  std::string Log() const { return dztest::FileExists(log_) ? dztest::ReadFile(log_) : ""; }
  pid_t pid() const { return pid_; }
  // Processes the listener has started and that still run.
  int Children() const {
    int n = 0;
    DIR* d = opendir("/proc");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      if (!std::getline(f, stat)) continue;
      std::istringstream rest(stat.substr(stat.rfind(')') + 1));
      char state;
      int ppid;
      if (rest >> state >> ppid && ppid == pid_ && state != 'Z') ++n;
    }
    closedir(d);
    return n;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int st;
    return waitpid(pid_, &st, WNOHANG) == 0;
  }
  // SIGTERM, then SIGKILL after 15 s; the exit status (-1 when killed).
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return status_ = -1;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace kvntest
