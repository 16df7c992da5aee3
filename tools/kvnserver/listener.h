// The host listener's part: start one agent per job over a connected socket
// pair, with the environment the agent reads at start-up, and reap it.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace kvn {

struct AgentLaunch {
  std::string program;                // the agent program
  std::vector<std::string> args;      // its command line after the program name
  std::string agentHome;              // QZAGENT_HOME: the installed message directory
  std::string objectHome;             // QZ_ENV_OBJECT_HOME: log, configuration, IPC files
  std::string serverInfo;             // QZ_ENV_SERVER_INFO
  std::vector<std::string> extraEnv;  // further NAME=value entries
};

class AgentProcess {
 public:
  AgentProcess() = default;
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Makes the socket pair and starts the agent on one end; *serverFd gets the
  // other. False with a reason (also when the program cannot be executed).
  bool Start(const AgentLaunch& launch, int* serverFd, std::string* error);
  // Starts the agent on a connected socket of the caller's (which keeps its
  // own descriptor).
  bool StartOnSocket(const AgentLaunch& launch, int agentFd, std::string* error);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }
  // Reaps the agent if it has ended (or waits for it). True once reaped.
  bool Reap(bool wait);
  // A descriptor that polls readable once the agent has ended (a process
  // descriptor), or -1 where the kernel has none: then Reap(false) must be
  // asked from time to time.
  int exitFd() const { return exitFd_; }
  // SIGTERM, then SIGKILL after grace_ms; always reaps.
  void Terminate(int grace_ms);
  // Terminate, and the processes the agent started end with it: a hung
  // agent's helper would otherwise live on.
  void TerminateWithHelpers(int grace_ms);
  // "exit status N" or "killed by signal S (name)".
  std::string DescribeExit() const;
  int exitStatus() const { return status_; }
  // What the agent and the processes it waited for used, once reaped.
  long peakMemoryKb() const { return peakKb_; }
  double cpuSeconds() const { return cpuSeconds_; }

 private:
  bool Spawn(const AgentLaunch& launch, int agentFd, std::string* error);

  void CloseExitFd();

  pid_t pid_ = -1;
  int exitFd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  long peakKb_ = 0;
  double cpuSeconds_ = 0;
};

// The environment the agent gets: ours without the variables that belong to
// the listener or hold secrets, plus the given entries.
std::vector<std::string> AgentEnvironment(const AgentLaunch& launch, int socketFd);

// The agent and its message directory, found from the running program's
// place (beside it or in ../libexec/didaziv; ../share/didaziv), in the build
// tree and an installed one alike. Empty when not found.
std::string DefaultAgentProgram();
std::string DefaultAgentHome();

}  // namespace kvn
