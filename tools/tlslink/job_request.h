// The job request: the one line a server sends on an authenticated link
// before the agent's own traffic, and the listener's answer.
//
//   job 1 SERVER-INFO [AGENT-ARG...]\n      server -> listener
//   ok\n | refused REASON\n                  listener -> server
//
// SERVER-INFO is what the agent gets as QZ_ENV_SERVER_INFO. The agent's
// arguments are limited to the job's own settings (checksums, sparse files,
// slot size, old format, compression and read-ahead threads, no extended
// attributes, directories left out by a cache tag or by an entry's name, job
// commands by their names in the host's object home): a server says what the
// job needs, not which program the host runs.
#pragma once
#include <string>
#include <vector>

namespace tlslink {

constexpr size_t kMaxRequest = 4096;

struct JobRequest {
  std::string serverInfo;         // "ENC:NODETYPE:M.m.r"
  std::vector<std::string> args;  // the agent's command line after its name
};

// False with the reason when the server may not ask for `args[i]`.
bool CheckAgentArgs(const std::vector<std::string>& args, std::string* error);
bool ValidServerInfo(const std::string& info);

std::string EncodeRequest(const JobRequest& r);
bool ParseRequest(const std::string& line, JobRequest* r, std::string* error);

}  // namespace tlslink
