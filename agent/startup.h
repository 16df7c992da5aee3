// Start-up of the agent: environment, option passes over the command line and
// uag.cfg, identity blocks, and the one way out of the process, cleanup().
#pragma once
#include <cstdint>
#include <string>

// Exit statuses.
constexpr int EXIT_AGENT_DONE = 1;      // after every job, and on SIGTERM
constexpr int EXIT_BAD_OPTION = 9;      // invalid option
constexpr int EXIT_CHILD_FAILED = 255;  // failed pipeline child

constexpr const char* AGENT_BANNER = "Korvane Backup Agent for UNIX/Linux r17.5 (Build 8021.0)";
constexpr const char* AGENT_CONFIG_FILE = "uag.cfg";
constexpr const char* AGENT_LOG_FILE = "uag.log";
constexpr int AGENT_MSG_SET = 28;
constexpr int CFG_BUFFER_BYTES = 1024;  // all words of uag.cfg, each taking its length + 2
constexpr int CFG_MAX_WORDS = 126;

int DavodoInitVar(int argc, char** argv);
// True when DavodoInitVar failed after printing a reason that has no line end.
bool StartFailureLineOpen();

// One option pass; an invalid option ends the process with status 9.
void proc_opt(int argc, char** argv);
// The same pass, reporting an invalid option as -1 (with the offending word in
// *why) instead of exiting; proc_opt is this plus the exit.
int proc_opt_pass(int argc, char** argv, std::string* why);
// Forgets that the defaults were applied, so the next pass applies them again.
void ResetOptionPasses();

int DavodoGetCfg();
// Splits the configuration file into an argument vector (argv[0] = ProgName).
// Returns the number of words, or -1 when the file cannot be opened.
int ReadCfgWords(const char* path, char** argv, int max_argv, char* buffer, int buffer_size,
                 bool* truncated);

void ICASetup(const char* argv0, const char* homedir);
int GetVerFromFile();
int ParseVerBuf(const char* text);
void IASSetup(const char* envstr, int fd);
void SetIASNodeType(uint16_t type);
char IsKVNOpen();

int log_parameters(int kind);
// Exits with status 1, except for the death of a child other than the ring
// peer, after which the handler is re-armed and it returns.
void cleanup(int sig);
void reportResourceUsage();
int OpenDevNull();
uint16_t getAgentPlatform();
int S_ISSPARSE(long long size, long long blocks);
// Raises the soft and hard open-file limits to 1024 where they are below it.
void RaiseOpenFileLimit();

// Job dispatcher entry (one job per process).
int pushAgent();
