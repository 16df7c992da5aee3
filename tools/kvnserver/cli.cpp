#include "tools/kvnserver/cli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace kvn {
namespace {

bool Number(const std::string& s, uint64_t* v) {
  if (s.empty() || s[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long x = strtoull(s.c_str(), &end, 10);
  // Sizes may carry a unit: K, M, G (powers of 1024).
  uint64_t mult = 1;
  if (*end == 'K' || *end == 'k') mult = 1024, ++end;
  else if (*end == 'M' || *end == 'm') mult = 1024 * 1024, ++end;
  else if (*end == 'G' || *end == 'g') mult = 1024ull * 1024 * 1024, ++end;
  if (*end || errno || x > UINT64_MAX / mult) return false;
  *v = x * mult;
  return true;
}

}  // namespace

const char* UsageText() {
  return "usage: kvnserver [--data DIR] [--quiet] COMMAND ...\n"
         "\n"
         "  backup [options] PATH...      back up the paths as one session, whose root is the\n"
         "      mount point of the file system that holds them\n"
         "      --format uff|old|tar|cpio|image|raw   --compress   --crc\n"
         "      --encrypt (password from --password-file FILE or $KVN_SESSION_PASSWORD)\n"
         "      --include PATTERN  --exclude PATTERN  --include-dir PATTERN  --exclude-dir PATTERN\n"
         "      --newer DATE  --older DATE (YYYY-MM-DD or @SECONDS)  --min-size N  --max-size N\n"
         "      --no-estimate  --follow-links  --one-file-system  --keep-atime  --report FILE\n"
         "      --no-sparse (send the holes of sparse files as zeros)\n"
         "      --verify (then compare the new session with the disk, as a job of its own)\n"
         "      --migrate (delete every file the backup, or with --verify its compare, secured)\n"
         "      --groom MONTHS[,COPIES] (delete the files neither read nor changed for MONTHS months)\n"
         "      --slot-size N (bytes per slot of the agent's packet ring, 16K..1M; default 64K)\n"
         "  backup and restore: --user NAME (the job runs as that account; with the agent's -S only\n"
         "      the directories a restore makes on the way and its post-restore command are its)\n"
         "      --pre CMDFILE  --post CMDFILE (job commands the agent runs before and\n"
         "      after the job, under the job's user)  --command-wait MINUTES (how long the agent waits\n"
         "      for the pre-job and post-restore commands; default 0: until they end)\n"
         "  list [--json] [SESSION]        sessions, or the objects of one session\n"
         "  restore SESSION [--to DIR] [--whole-path | --base-dir]\n"
         "          [--conflict keep|rename|overwrite|newer] [--no-make-dirs] [PATH...]\n"
         "      the whole session, or the named files and directories (absolute, or relative to\n"
         "      the session root); without --to everything goes back to where it came from;\n"
         "      with --to DIR each entry keeps its path below the session root under DIR\n"
         "      (--whole-path: its whole source path; --base-dir: the session root's last\n"
         "      directory, or for a named item the directory that holds it, is kept too);\n"
         "      every directory of the session is made with its mode, owner and times\n"
         "      (--no-make-dirs: only those that receive files; --make-dirs is the default)\n"
         "  compare SESSION [--dir DIR] [--migrate (delete every file found identical)]\n"
         "      with the original paths, or with DIR as the session root\n"
         "  export SESSION [--with-password]   the session's media bytes on standard output; the\n"
         "      session password stays out of its header unless --with-password (and the password) is given\n"
         "  init [--encrypt --key-file FILE | --encrypt --passphrase-file FILE]\n"
         "      makes the store; with --encrypt a sealed one: media files and catalogue encrypted\n"
         "      and authenticated with the key in FILE (made, mode 0600, when it does not exist) or\n"
         "      derived from the passphrase (first line of FILE); every later command on the store\n"
         "      needs the same --key-file or --passphrase-file (or $KVN_STORE_KEY_FILE,\n"
         "      $KVN_STORE_PASSPHRASE)\n"
         "  verify [SESSION...] [--read-data]\n"
         "      checks that catalogue and media agree; --read-data also reads every record, inflates\n"
         "      every compressed block, checks every trailer checksum and sealed chunk (enciphered\n"
         "      data are inflated when the session password is given); exit 0 sound, 1 damage found,\n"
         "      3 could not run\n"
         "  import FILE [--format tar|cpio] [--root DIR]\n"
         "      stores a ustar tar or odc cpio archive written by another program as a session of\n"
         "      that type, catalogued from its headers; its member names are taken as relative to\n"
         "      DIR (the directory the archive was made in; default /import-SESSION)\n"
         "\n"
         "  host add NAME ADDRESS[:PORT] [--key-out FILE] [--server-name NAME]\n"
         "          [--cert FILE --cert-key FILE --ca FILE]\n"
         "      adds a host whose kvnlistener runs the jobs given --host NAME (port 7461 by\n"
         "      default); makes a key and writes the listener's entry for this server to FILE\n"
         "      (mode 0600), or prints it; with --cert the link is authenticated by\n"
         "      certificates instead (this server's, and the CA that signs the host's)\n"
         "  host list                      the hosts, without their keys\n"
         "  host remove NAME\n"
         "\n"
         "job options (backup, restore, compare):\n"
         "  --host NAME  the job runs on that host (see host add) instead of this one; paths,\n"
         "      --to and --dir are the host's, and absolute; backups of a host have the root /\n"
         "  --agent PATH  --agent-arg ARG (repeatable)  --agent-home DIR  --object-home DIR\n"
         "  --job-option KEY=VALUE | KEY|=VALUE (repeatable; a text value @FILE is read from FILE)\n"
         "  --password-file FILE  --report FILE  --abort-after N\n"
         "  --agent-timeout SECONDS (an agent silent this long is stopped and the job fails;\n"
         "      default 300, 0 waits for ever)\n"
         "  --stats (after the job: the agent's peak memory and processor time)\n"
         "\n"
         "Exit status: 0 the job succeeded, 1 it failed, missed files or holds objects not backed up whole,\n"
         "2 usage error, 3 could not run (a wrong password or store key; verify: see above).\n";
}

int ParseCommandLine(int argc, char** argv, CommandLine* cl, std::string* error) {
  static const std::set<std::string> kFlags = {
      "--quiet", "--compress", "--encrypt", "--crc", "--no-estimate", "--follow-links", "--one-file-system",
      "--keep-atime", "--no-sparse", "--verify", "--migrate", "--whole-path", "--base-dir", "--make-dirs",
      "--no-make-dirs", "--json", "--stats", "--help", "--with-password", "--read-data"};
  static const std::set<std::string> kValued = {
      "--data", "--format", "--password-file", "--include", "--exclude", "--include-dir", "--exclude-dir",
      "--newer", "--older", "--min-size", "--max-size", "--report", "--agent", "--agent-arg",
      "--agent-home", "--object-home", "--job-option", "--to", "--dir", "--conflict", "--abort-after",
      "--slot-size", "--agent-timeout", "--pre", "--post", "--command-wait", "--groom", "--user", "--root",
      "--key-file", "--passphrase-file", "--host", "--key-out", "--server-name", "--cert", "--cert-key", "--ca"};
  bool optionsDone = false;
  bool makeDirs = false, noMakeDirs = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (optionsDone || a.size() < 2 || a.compare(0, 2, "--") != 0) {
      if (cl->command.empty()) cl->command = a;
      else cl->positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    std::string value;
    bool hasValue = false;
    if (size_t eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    if (kFlags.count(a)) {
      if (hasValue) {
        *error = a + " takes no value";
        return 2;
      }
      if (a == "--help") return 3;
      if (a == "--quiet") cl->quiet = true;
      else if (a == "--compress") cl->backup.compress = true;
      else if (a == "--encrypt") cl->encrypt = true;
      else if (a == "--crc") cl->crc = true;
      else if (a == "--no-estimate") cl->backup.noEstimate = true;
      else if (a == "--follow-links") cl->backup.followLinks = true;
      else if (a == "--one-file-system") cl->backup.oneFileSystem = true;
      else if (a == "--keep-atime") cl->backup.keepAtime = true;
      else if (a == "--no-sparse") cl->sparse = false;
      else if (a == "--verify") cl->verify = true;
      else if (a == "--migrate") cl->migrate = true;
      else if (a == "--whole-path") cl->wholePath = true;
      else if (a == "--base-dir") cl->baseDir = true;
      else if (a == "--make-dirs") makeDirs = true;
      else if (a == "--no-make-dirs") noMakeDirs = true;
      else if (a == "--json") cl->json = true;
      else if (a == "--stats") cl->stats = true;
      else if (a == "--with-password") cl->withPassword = true;
      else if (a == "--read-data") cl->readData = true;
      continue;
    }
    if (!kValued.count(a)) {
      *error = "unknown option " + a;
      return 2;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        *error = a + " needs a value";
        return 2;
      }
      value = argv[++i];
    }
    // The global option only stands before the command.
    if (a == "--data") {
      if (!cl->command.empty()) {
        *error = "--data goes before the command";
        return 2;
      }
      cl->dataDir = value;
    } else if (a == "--format") {
      cl->backup.format = value;
      cl->formatGiven = true;
    }
    else if (a == "--password-file") cl->passwordFile = value;
    else if (a == "--key-file") cl->keyFile = value;
    else if (a == "--passphrase-file") cl->passphraseFile = value;
    else if (a == "--include") cl->backup.filters.include.push_back(value);
    else if (a == "--exclude") cl->backup.filters.exclude.push_back(value);
    else if (a == "--include-dir") cl->backup.filters.includeDir.push_back(value);
    else if (a == "--exclude-dir") cl->backup.filters.excludeDir.push_back(value);
    else if (a == "--newer" || a == "--older") {
      auto t = ParseDate(value);
      if (!t) {
        *error = a + ": '" + value + "' is not a date (YYYY-MM-DD or @SECONDS)";
        return 2;
      }
      (a == "--newer" ? cl->backup.filters.newer : cl->backup.filters.older) = *t;
    } else if (a == "--min-size" || a == "--max-size") {
      uint64_t v;
      if (!Number(value, &v)) {
        *error = a + ": '" + value + "' is not a size";
        return 2;
      }
      (a == "--min-size" ? cl->backup.filters.minSize : cl->backup.filters.maxSize) = v;
    } else if (a == "--report") cl->report = value;
    else if (a == "--agent") cl->agent = value;
    else if (a == "--agent-arg") cl->agentArgs.push_back(value);
    else if (a == "--agent-home") cl->agentHome = value;
    else if (a == "--object-home") cl->objectHome = value;
    else if (a == "--job-option") cl->jobOptions.push_back(value);
    else if (a == "--to" || a == "--dir") cl->to = value;
    else if (a == "--root") cl->importRoot = value;
    else if (a == "--host") cl->host = value;
    else if (a == "--key-out") cl->keyOut = value;
    else if (a == "--server-name") cl->serverName = value;
    else if (a == "--cert") cl->certFile = value;
    else if (a == "--cert-key") cl->certKey = value;
    else if (a == "--ca") cl->caFile = value;
    else if (a == "--conflict") {
      if (value != "keep" && value != "rename" && value != "overwrite" && value != "newer") {
        *error = "--conflict wants keep, rename, overwrite or newer, not '" + value + "'";
        return 2;
      }
      cl->conflict = value;
    } else if (a == "--slot-size") {
      uint64_t v;
      if (!Number(value, &v) || v < 16384 || v > 1048576) {
        *error = "--slot-size: '" + value + "' is not a size from 16K to 1M";
        return 2;
      }
      cl->slotSize = v;
    } else if (a == "--user") {
      if (value.empty()) {
        *error = "--user needs an account name";
        return 2;
      }
      cl->user = value;
    } else if (a == "--pre" || a == "--post") {
      if (value.empty()) {
        *error = a + " needs a command file";
        return 2;
      }
      (a == "--pre" ? cl->preCommand : cl->postCommand) = value;
    } else if (a == "--command-wait") {
      uint64_t v;
      if (!Number(value, &v) || v > 1000000) {
        *error = a + ": '" + value + "' is not a number";
        return 2;
      }
      cl->commandWait = int64_t(v);
    } else if (a == "--groom") {
      uint64_t months = 0, copies = 1;
      const size_t comma = value.find(',');
      if (!Number(value.substr(0, comma), &months) || months > 1200 ||
          (comma != std::string::npos && (!Number(value.substr(comma + 1), &copies) || copies > 65535))) {
        *error = "--groom wants MONTHS or MONTHS,COPIES, not '" + value + "'";
        return 2;
      }
      cl->groomMonths = int64_t(months);
      cl->groomCopies = int64_t(copies);
    } else if (a == "--agent-timeout") {
      uint64_t v;
      if (!Number(value, &v) || v > 86400 * 7 || value.find_first_not_of("0123456789") != std::string::npos) {
        *error = "--agent-timeout: '" + value + "' is not a number of seconds (0 to 604800)";
        return 2;
      }
      cl->agentTimeout = int(v);
    } else if (a == "--abort-after") {
      uint64_t v;
      if (!Number(value, &v)) {
        *error = "--abort-after: '" + value + "' is not a number";
        return 2;
      }
      cl->abortAfter = int64_t(v);
    }
  }
  if (cl->command.empty()) {
    *error = "no command given";
    return 2;
  }
  static const std::set<std::string> kCommands = {"backup", "list", "restore", "compare", "export", "import",
                                                     "init", "verify", "host"};
  if (!kCommands.count(cl->command)) {
    *error = "unknown command '" + cl->command + "'";
    return 2;
  }
  if ((!cl->preCommand.empty() || !cl->postCommand.empty() || cl->commandWait >= 0 || !cl->user.empty()) &&
      cl->command != "backup" && cl->command != "restore") {
    *error = "--user, --pre, --post and --command-wait belong to backup and restore";
    return 2;
  }
  if (cl->migrate && cl->command != "backup" && cl->command != "compare") {
    *error = "--migrate belongs to backup and compare";
    return 2;
  }
  if (cl->groomMonths >= 0 && cl->command != "backup") {
    *error = "--groom belongs to backup";
    return 2;
  }
  if (cl->groomMonths >= 0 && (cl->migrate || cl->verify)) {
    *error = "--groom goes with neither --migrate nor --verify";
    return 2;
  }
  if (cl->verify && cl->command != "backup") {
    *error = "--verify belongs to backup";
    return 2;
  }
  if (cl->withPassword && cl->command != "export") {
    *error = "--with-password belongs to export";
    return 2;
  }
  if (cl->readData && cl->command != "verify") {
    *error = "--read-data belongs to verify";
    return 2;
  }
  if (cl->encrypt && cl->command != "backup" && cl->command != "init") {
    *error = "--encrypt belongs to backup and init";
    return 2;
  }
  if (cl->command == "init" && (!cl->positional.empty())) {
    *error = "init takes no argument";
    return 2;
  }
  if (cl->command == "init" && cl->encrypt && cl->keyFile.empty() && cl->passphraseFile.empty()) {
    *error = "init --encrypt needs --key-file FILE or --passphrase-file FILE";
    return 2;
  }
  if (cl->command == "init" && !cl->keyFile.empty() && !cl->passphraseFile.empty()) {
    *error = "--key-file and --passphrase-file exclude each other";
    return 2;
  }
  if (cl->command == "init" && !cl->encrypt && (!cl->keyFile.empty() || !cl->passphraseFile.empty())) {
    *error = "--key-file and --passphrase-file make a sealed store only with init --encrypt";
    return 2;
  }
  if (cl->wholePath && cl->baseDir) {
    *error = "--whole-path and --base-dir exclude each other";
    return 2;
  }
  if (makeDirs && noMakeDirs) {
    *error = "--make-dirs and --no-make-dirs exclude each other";
    return 2;
  }
  cl->makeDirs = !noMakeDirs;
  const bool job = cl->command == "backup" || cl->command == "restore" || cl->command == "compare";
  if (!cl->host.empty() && !job) {
    *error = "--host belongs to backup, restore and compare";
    return 2;
  }
  if (!cl->host.empty() && (!cl->agent.empty() || !cl->agentHome.empty() || !cl->objectHome.empty() || cl->stats)) {
    *error = "--agent, --agent-home, --object-home and --stats are about a local agent; with --host the host's "
             "listener starts the agent";
    return 2;
  }
  if ((!cl->keyOut.empty() || !cl->serverName.empty() || !cl->certFile.empty() || !cl->certKey.empty() ||
       !cl->caFile.empty()) &&
      cl->command != "host") {
    *error = "--key-out, --server-name, --cert, --cert-key and --ca belong to host add";
    return 2;
  }
  return 0;
}

}  // namespace kvn
