// kvnserver's command line: global options, then a command and its own
// options, each command with a table of its options (see cli.cpp).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/kvnserver/script.h"

namespace kvn {

struct CommandLine {
  std::string dataDir;       // --data, else $KVN_DATA, else ~/.local/share/kvnserver
  bool quiet = false;
  std::string command;       // backup, list, restore, compare, export, import
  std::vector<std::string> positional;
  bool help = false;         // -h/--help: the help of `command`, or the overall help without one
  bool version = false;      // --version

  // Every job.
  std::string agent;         // --agent
  std::string agentHome;     // --agent-home (QZAGENT_HOME)
  std::string objectHome;    // --object-home (QZ_ENV_OBJECT_HOME)
  std::vector<std::string> agentArgs, jobOptions;
  std::string passwordFile;
  std::string report;
  bool stats = false;        // --stats: the agent's peak memory and processor time after the job
  int64_t abortAfter = -1;   // --abort-after N: ask the agent to abort after N objects
  int agentTimeout = 300;    // --agent-timeout S: an agent silent this long is stopped (0: never)
  // backup, restore, compare in local mode: the data go through a device agent
  bool local = false;        // --local
  std::string dagent;        // --dagent PATH
  std::vector<std::string> dagentArgs;  // --dagent-arg ARG

  // backup, restore: the account the job runs as (the node's user)
  std::string user;                     // --user NAME
  // backup, restore: the job commands the agent runs before and after the job
  std::string preCommand, postCommand;  // --pre, --post
  int64_t commandWait = -1;             // --command-wait MINUTES (the agent's -P), -1 unset

  // backup (--format also names the kind of archive an import takes)
  BackupRequest backup;
  bool formatGiven = false;
  std::string importRoot;    // import --root: the directory the archive's names are relative to
  bool verify = false;       // --verify: compare the session just written with the disk
  bool migrate = false;      // --migrate (backup, compare): delete what the job secured
  int64_t groomMonths = -1;  // --groom MONTHS[,COPIES] (backup): delete files idle that long
  int64_t groomCopies = 1;
  bool encrypt = false;
  bool crc = false;
  bool sparse = true;        // holes of sparse files are kept (--no-sparse sends them as zeros)
  bool xattrs = true;        // extended attributes are backed up (--no-xattrs leaves them out)
  int readThreads = -1;      // --read-threads: the agent's -?readthreads (-1: its default)
  int compressWorkers = 0;   // --compress-workers: the agent's -?compressworkers (0: its default)
  uint64_t slotSize = 65536; // --slot-size: bytes per slot of the agent's packet ring (its -b)
  bool excludeCaches = false;                // --exclude-caches
  std::vector<std::string> excludeIfPresent; // --exclude-if-present NAME (repeatable)

  // restore, compare
  std::string to;            // restore --to / compare --dir
  bool wholePath = false, baseDir = false;
  bool makeDirs = true;       // directories are made from their own records (--no-make-dirs: as parents only)
  bool makeDirsGiven = false, noMakeDirsGiven = false;
  std::string conflict;

  bool json = false;

  // Secrets and the sealed store.
  bool withPassword = false;   // export --with-password: the header keeps the session password
  bool readData = false;       // verify --read-data: read every record and chunk
  std::string keyFile;         // --key-file (else $KVN_STORE_KEY_FILE)
  std::string passphraseFile;  // --passphrase-file (else $KVN_STORE_PASSPHRASE)

  // Incremental backups and session management
  std::string level;                  // backup: "" (full), "incremental" or "differential"
  std::optional<int64_t> sessionTime; // backup --time: the session is recorded as made then
  std::string at;                     // restore, list: --at DATE|SESSION
  bool force = false;                 // delete --force
  bool dryRun = false;                // prune --dry-run
  int64_t keepLast = -1, keepDaily = -1, keepWeekly = -1, keepMonthly = -1;  // prune
  int64_t findSession = 0;            // find --session N
  // Jobs on another host: its name in the store's hosts file.
  std::string host;           // --host NAME
  // host add
  std::string keyOut;         // --key-out FILE: the listener's key entry
  std::string serverName;     // --server-name NAME: this server's name on the link
  std::string certFile, certKey, caFile;  // --cert, --cert-key, --ca
};

// One entry of a command's option table: `--name VALUE`, or a flag when
// `value` is null; one line of help; and what it sets. `set` returns false
// when the value is not what `want` says it must be.
struct OptionEntry {
  const char* name;   // without the leading "--"
  const char* value;  // the value's name in the help ("DIR"), null for a flag
  const char* help;
  bool (*set)(CommandLine& cl, const std::string& value);
  const char* want = nullptr;  // "a size": the error says "--NAME: 'VALUE' is not a size"
};

struct OptionGroup {
  const char* title;  // "Options", "Job options", ...
  std::vector<OptionEntry> options;
};

// Exit statuses of every command.
constexpr int kExitOk = 0;       // done
constexpr int kExitPartial = 1;  // done, with missed files, differences or incomplete objects
constexpr int kExitUsage = 2;    // the command line is wrong
constexpr int kExitFailed = 3;   // the job or command failed

// 0 parsed (or help or the version asked for); 2 usage error, the reason in
// *error (one line, without the hint where to find help).
int ParseCommandLine(int argc, char** argv, CommandLine* cl, std::string* error);
// The help of a command, or the overall help for "" (or an unknown command).
std::string HelpText(const std::string& command);
// "try 'kvnserver backup --help'", or the overall one outside a known command.
std::string HelpHint(const std::string& command);
// A command's errors, one line each on standard error: a wrong command line
// of `command` (with the hint where its help is) gives kExitUsage, a failure
// kExitFailed.
int ReportUsage(const std::string& command, const std::string& why);
int ReportFailure(const std::string& why);
// The names of the commands, in the order the help lists them.
std::vector<std::string> CommandNames();

}  // namespace kvn
