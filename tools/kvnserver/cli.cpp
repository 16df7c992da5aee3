/*
 * Turns the words of the kvnserver command line into a CommandLine, and builds the help and error
 * texts from the same tables: groups of options, and a list of commands that point to the groups
 * they take. ParseCommandLine scans twice through ParseOptions, first for the common options up to
 * the command name, then for that command's options and operands. During a scan each option's
 * setter writes straight into the CommandLine, and CheckCombinations judges the finished result
 * and fills in makeDirs. After an error the CommandLine is only partly filled, and the caller has
 * just the exit status and the error text to go by. Scanning uses getopt_long's process-wide
 * variables, so two parses must not run at the same time.
 */
#include "tools/kvnserver/cli.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kvn {
namespace {

// Reads an unsigned decimal with an optional unit, so "64K" gives 65536. The first character must
// be a digit because strtoull itself would skip leading blanks and accept a sign, turning "-1"
// into a huge number. *v is written only on success.
bool Number(const std::string& s, uint64_t* v) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  // strtoull reports overflow only through errno and never clears it, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  unsigned long long x = strtoull(s.c_str(), &end, 10);
  // Sizes may carry a unit: K, M, G (powers of 1024).
  uint64_t mult = 1;
  // Each branch also steps over the unit letter, so that the check for the end of the string below
  // refuses anything after it: "10K" passes, "10KB" stops at the B.
  if (*end == 'K' || *end == 'k') mult = 1024, ++end;
  else if (*end == 'M' || *end == 'm') mult = 1024 * 1024, ++end;
  else if (*end == 'G' || *end == 'g') mult = 1024ull * 1024 * 1024, ++end;
  // Dividing the limit tests the product before it is made, as the multiplication itself would
  // wrap silently. With G the largest x accepted is 17179869183; one more would need a 65th bit.
  if (*end || errno || x > UINT64_MAX / mult) return false;
  *v = x * mult;
  return true;
}

// A plain count: digits only, at most `max`.
bool Count(const std::string& s, uint64_t max, uint64_t* v) {
  // The digit test is what rules out the units Number accepts. An empty string passes that test
  // and is refused by Number. A number above `max` is still written to *v before the result turns
  // false, so callers read into a local and copy it only on success.
  return s.find_first_not_of("0123456789") == std::string::npos && Number(s, v) && *v <= max;
}

// Leaves *t as it was when the text is no date.
bool Date(const std::string& s, std::optional<uint32_t>* t) {
  auto d = ParseDate(s);
  if (d) *t = *d;
  return d.has_value();
}

// The target is optional, so a limit of 0 given by the user can still be told from a limit that
// was not given.
bool Size(const std::string& s, std::optional<uint64_t>* v) {
  uint64_t n;
  if (!Number(s, &n)) return false;
  *v = n;
  return true;
}

// The agent's threads that deflate (backup) or inflate (restore, compare).
bool SetCompressWorkers(CommandLine& c, const std::string& v) {
  // Count sets only the upper bound, and 0 would pass it, hence the second test. The backup,
  // restore and compare groups share this setter, so the range is the same for all three.
  uint64_t n;
  if (!Count(v, 64, &n) || n < 1) return false;
  c.compressWorkers = int(n);
  return true;
}

// ---- The option tables ------------------------------------------------------------------------
//
// Each command lists the groups of options it takes; an entry is added to the
// group it belongs with (a new group for a new command).

const OptionGroup kGlobal = {"Common options", {
  {"data", "DIR", "the store (default $KVN_DATA, else ~/.local/share/kvnserver)",
   [](CommandLine& c, const std::string& v) { c.dataDir = v; return true; }},
  {"quiet", nullptr, "show only the agent's errors and warnings, and no progress",
   [](CommandLine& c, const std::string&) { c.quiet = true; return true; }},
  {"key-file", "FILE", "the key of a sealed store (else $KVN_STORE_KEY_FILE)",
   [](CommandLine& c, const std::string& v) { c.keyFile = v; return true; }},
  {"passphrase-file", "FILE", "the passphrase of a sealed store is the first line of FILE "
                              "(else $KVN_STORE_PASSPHRASE)",
   [](CommandLine& c, const std::string& v) { c.passphraseFile = v; return true; }},
}};

// The setter keeps the file's name only; nothing is opened while the command line is parsed, so a
// wrong name does not show up as a usage error here.
const OptionGroup kPassword = {"Session password", {
  {"password-file", "FILE", "the session password is the first line of FILE (else $KVN_SESSION_PASSWORD)",
   [](CommandLine& c, const std::string& v) { c.passwordFile = v; return true; }},
}};

// Setters run in the order of the words. An option given twice overwrites its earlier value, while
// the repeatable ones append to a list. A setter that returns false ends the parse, and the text
// after it completes the message "--NAME: 'VALUE' is not ...".
const OptionGroup kBackup = {"Options", {
  {"format", "FORMAT", "uff, old, tar, cpio, image or raw (default uff)",
   [](CommandLine& c, const std::string& v) {
     // The value is stored before it is checked, which does no harm because a refusal ends the
     // whole parse. formatGiven records that the user chose the format, which the value alone
     // cannot tell when it equals the default.
     c.backup.format = v;
     c.formatGiven = true;
     return v == "uff" || v == "old" || v == "tar" || v == "cpio" || v == "image" || v == "raw";
   }, "a format (uff, old, tar, cpio, image or raw)"},
  {"compress", nullptr, "compress file data (uff and raw sessions)",
   [](CommandLine& c, const std::string&) { c.backup.compress = true; return true; }},
  {"crc", nullptr, "a checksum in every trailer, checked by every restore and compare",
   [](CommandLine& c, const std::string&) { c.crc = true; return true; }},
  {"encrypt", nullptr, "encipher the session (password from --password-file FILE or $KVN_SESSION_PASSWORD)",
   [](CommandLine& c, const std::string&) { c.encrypt = true; return true; }},
  {"include", "PATTERN", "back up only the files whose name matches (repeatable)",
   [](CommandLine& c, const std::string& v) { c.backup.filters.include.push_back(v); return true; }},
  {"exclude", "PATTERN", "leave out the files whose name matches (repeatable)",
   [](CommandLine& c, const std::string& v) { c.backup.filters.exclude.push_back(v); return true; }},
  {"include-dir", "PATTERN", "back up only below the directories whose name matches (repeatable)",
   [](CommandLine& c, const std::string& v) { c.backup.filters.includeDir.push_back(v); return true; }},
  {"exclude-dir", "PATTERN", "leave out the directories whose name matches (repeatable)",
   [](CommandLine& c, const std::string& v) { c.backup.filters.excludeDir.push_back(v); return true; }},
  {"newer", "DATE", "only files changed on or after DATE (YYYY-MM-DD or @SECONDS)",
   [](CommandLine& c, const std::string& v) { return Date(v, &c.backup.filters.newer); },
   "a date (YYYY-MM-DD or @SECONDS)"},
  {"older", "DATE", "only files changed before DATE (YYYY-MM-DD or @SECONDS)",
   [](CommandLine& c, const std::string& v) { return Date(v, &c.backup.filters.older); },
   "a date (YYYY-MM-DD or @SECONDS)"},
  {"min-size", "N", "only files of at least N bytes (N may end in K, M or G)",
   [](CommandLine& c, const std::string& v) { return Size(v, &c.backup.filters.minSize); }, "a size"},
  {"max-size", "N", "only files of at most N bytes (N may end in K, M or G)",
   [](CommandLine& c, const std::string& v) { return Size(v, &c.backup.filters.maxSize); }, "a size"},
  {"exclude-caches", nullptr, "leave out the directories below each PATH that hold a valid CACHEDIR.TAG",
   [](CommandLine& c, const std::string&) { c.excludeCaches = true; return true; }},
  {"exclude-if-present", "NAME", "leave out the directories below each PATH that hold an entry NAME "
                                 "(repeatable)",
   [](CommandLine& c, const std::string& v) {
     // The name has to be a single directory entry: a '/' would make it a path, and "." and ".."
     // exist in every directory, so they would match them all.
     c.excludeIfPresent.push_back(v);
     return !v.empty() && v.find('/') == std::string::npos && v != "." && v != "..";
   }, "a file name (without '/')"},
  {"no-estimate", nullptr, "start without counting the files first (no time left in the progress)",
   [](CommandLine& c, const std::string&) { c.backup.noEstimate = true; return true; }},
  {"no-sparse", nullptr, "send the holes of sparse files as zeros",
   [](CommandLine& c, const std::string&) { c.sparse = false; return true; }},
  {"no-xattrs", nullptr, "leave out extended attributes, ACLs and file capabilities",
   [](CommandLine& c, const std::string&) { c.xattrs = false; return true; }},
  {"follow-links", nullptr, "follow symbolic links to directories",
   [](CommandLine& c, const std::string&) { c.backup.followLinks = true; return true; }},
  {"one-file-system", nullptr, "stay on the file system of each PATH",
   [](CommandLine& c, const std::string&) { c.backup.oneFileSystem = true; return true; }},
  {"keep-atime", nullptr, "do not put access times back after reading",
   [](CommandLine& c, const std::string&) { c.backup.keepAtime = true; return true; }},
  {"verify", nullptr, "then compare the new session with the disk, as a job of its own",
   [](CommandLine& c, const std::string&) { c.verify = true; return true; }},
  {"migrate", nullptr, "delete every file the backup (with --verify: its compare) secured",
   [](CommandLine& c, const std::string&) { c.migrate = true; return true; }},
  {"groom", "MONTHS[,COPIES]", "delete the files neither read nor changed for MONTHS months",
   [](CommandLine& c, const std::string& v) {
     // COPIES is optional and stays 1 without a comma. "12" gives 12 months and 1 copy, "12,3"
     // gives 12 and 3. "12," is refused because Count takes no empty string, and "1,2,3" because
     // "2,3" is not all digits.
     uint64_t months = 0, copies = 1;
     const size_t comma = v.find(',');
     // Without a comma `comma` is npos and substr returns the whole string. The second half is
     // looked at only when there is a comma, since npos + 1 wraps to 0 and would read the months
     // again.
     if (!Count(v.substr(0, comma), 1200, &months) ||
         (comma != std::string::npos && !Count(v.substr(comma + 1), 65535, &copies)))
       return false;
     // 0 months is accepted and still counts as --groom given: CheckCombinations tests for a value
     // of 0 or more.
     c.groomMonths = int64_t(months);
     c.groomCopies = int64_t(copies);
     return true;
   }, "MONTHS or MONTHS,COPIES"},
  {"slot-size", "N", "bytes per slot of the agent's packet ring, 16K..1M (default 64K)",
   [](CommandLine& c, const std::string& v) {
     // Number rather than Count, so that units work: "64K" becomes 65536. The limits are 16K and
     // 1M in bytes, both included.
     uint64_t n;
     if (!Number(v, &n) || n < 16384 || n > 1048576) return false;
     c.slotSize = n;
     return true;
   }, "a size from 16K to 1M"},
  {"compress-workers", "N", "threads that compress file data, 1..64 (default: the cores, at most 8)",
   SetCompressWorkers, "a number from 1 to 64"},
  {"read-threads", "N", "threads that read small files ahead of the backup, 0..16 (0: one file at a time; default: "
   "half the cores, at most 4)",
   [](CommandLine& c, const std::string& v) {
     // Unlike the number of compress workers, 0 is a valid answer here and means one file at a
     // time.
     uint64_t n;
     if (!Count(v, 16, &n)) return false;
     c.readThreads = int(n);
     return true;
   }, "a number from 0 to 16"},
  {"abort-after", "N", "ask the agent to abort once N objects have arrived (for tests)",
   [](CommandLine& c, const std::string& v) {
     // The bound keeps the conversion to int64_t below from turning a large count negative.
     uint64_t n;
     if (!Count(v, INT64_MAX, &n)) return false;
     c.abortAfter = int64_t(n);
     return true;
   }, "a number"},
}};

// The account a job runs as and the commands the agent runs around it.
const OptionGroup kJobUser = {"Job account and commands", {
  {"user", "NAME", "run the job as that account of the host",
   [](CommandLine& c, const std::string& v) { c.user = v; return !v.empty(); }, "an account name"},
  {"pre", "CMDFILE", "a job command the agent runs before the job, under the job's user",
   [](CommandLine& c, const std::string& v) { c.preCommand = v; return !v.empty(); }, "a command file"},
  {"post", "CMDFILE", "a job command the agent runs after the job, under the job's user",
   [](CommandLine& c, const std::string& v) { c.postCommand = v; return !v.empty(); }, "a command file"},
  {"command-wait", "MINUTES", "how long the agent waits for the pre-job and post-restore commands "
                              "(default 0: until they end)",
   [](CommandLine& c, const std::string& v) {
     // A plain number of minutes up to 1000000; a unit letter is refused, as Count takes digits
     // only.
     uint64_t n;
     if (!Count(v, 1000000, &n)) return false;
     c.commandWait = int64_t(n);
     return true;
   }, "a number of minutes"},
}};

// The address of this group has a meaning of its own: HelpText lists the --job-option keys for the
// commands that point to it. The job options are kept as the user wrote them; their keys and
// values are not checked at this stage.
const OptionGroup kJob = {"Job options", {
  {"agent", "PATH", "the agent program (default: the didaziv beside kvnserver, else in ../libexec/didaziv)",
   [](CommandLine& c, const std::string& v) { c.agent = v; return true; }},
  {"agent-arg", "ARG", "an argument for the agent's command line (repeatable)",
   [](CommandLine& c, const std::string& v) { c.agentArgs.push_back(v); return true; }},
  {"agent-home", "DIR", "the agent's message directory (QZAGENT_HOME)",
   [](CommandLine& c, const std::string& v) { c.agentHome = v; return true; }},
  {"object-home", "DIR", "the agent's object home (default DATA/agent)",
   [](CommandLine& c, const std::string& v) { c.objectHome = v; return true; }},
  {"job-option", "KEY=VALUE", "set a field of the job script, or KEY|=VALUE to add bits (repeatable; "
                              "a text value @FILE is read from FILE)",
   [](CommandLine& c, const std::string& v) { c.jobOptions.push_back(v); return true; }},
  {"report", "FILE", "write the agent's job report to FILE",
   [](CommandLine& c, const std::string& v) { c.report = v; return true; }},
  {"agent-timeout", "SECONDS", "stop an agent silent this long and fail the job (default 300, 0: never)",
   [](CommandLine& c, const std::string& v) {
     // At most a week, 86400 * 7 = 604800 seconds, which also fits an int. The message below
     // repeats the number, so the two have to change together.
     uint64_t n;
     if (!Count(v, 86400 * 7, &n)) return false;
     c.agentTimeout = int(n);
     return true;
   }, "a number of seconds (0 to 604800)"},
  {"stats", nullptr, "after the job, print the agent's peak memory and processor time",
   [](CommandLine& c, const std::string&) { c.stats = true; return true; }},
}};

// CheckCombinations refuses --host together with --local and with the options that describe a
// local agent.
const OptionGroup kRemote = {"Other hosts", {
  {"host", "NAME", "run the job on that host of the store's hosts file (see host add), whose kvnlistener "
                   "starts the agent; paths, --to and --dir are the host's, and absolute, and a host's "
                   "session has the root /",
   [](CommandLine& c, const std::string& v) { c.host = v; return !v.empty(); }, "a host name"},
}};

// The group belongs to the host command as a whole. To the parser "add", "list" and "remove" are
// ordinary operands, so it takes these options whichever of them is given.
const OptionGroup kHostAdd = {"Options of host add", {
  {"key-out", "FILE", "write the listener's entry for this server (its name and the key) to FILE, mode "
                      "0600; without it the entry is printed",
   [](CommandLine& c, const std::string& v) { c.keyOut = v; return !v.empty(); }, "a file name"},
  {"server-name", "NAME", "this server's name on the link (default: this machine's host name)",
   [](CommandLine& c, const std::string& v) { c.serverName = v; return !v.empty(); }, "a name"},
  {"cert", "FILE", "authenticate with this server's certificate (PEM) instead of a key",
   [](CommandLine& c, const std::string& v) { c.certFile = v; return !v.empty(); }, "a file name"},
  {"cert-key", "FILE", "the certificate's private key (PEM)",
   [](CommandLine& c, const std::string& v) { c.certKey = v; return !v.empty(); }, "a file name"},
  {"ca", "FILE", "the CA certificate that signs the host's listener certificate",
   [](CommandLine& c, const std::string& v) { c.caFile = v; return !v.empty(); }, "a file name"},
}};

// Local mode: the data go through the device agent on this host.
const OptionGroup kLocal = {"Local mode", {
  {"local", nullptr, "the data go through the local device agent dagent instead of the socket",
   [](CommandLine& c, const std::string&) { c.local = true; return true; }},
  {"dagent", "PATH", "with --local: the device agent program (default: the dagent beside kvnserver, else in "
                     "../libexec/didaziv)",
   [](CommandLine& c, const std::string& v) { c.dagent = v; return !v.empty(); }, "a program"},
  {"dagent-arg", "ARG", "with --local: an argument for the device agent's command line (repeatable)",
   [](CommandLine& c, const std::string& v) { c.dagentArgs.push_back(v); return true; }},
}};

// --make-dirs and --no-make-dirs set a flag each instead of one shared value, so that
// CheckCombinations can see when both were given, in whatever order. It then derives makeDirs from
// them.
const OptionGroup kRestore = {"Options", {
  {"to", "DIR", "restore below DIR: each entry keeps its path below the session's root",
   [](CommandLine& c, const std::string& v) { c.to = v; return !v.empty(); }, "a directory"},
  {"whole-path", nullptr, "with --to: each entry keeps its whole source path",
   [](CommandLine& c, const std::string&) { c.wholePath = true; return true; }},
  {"base-dir", nullptr, "with --to: keep the last directory of the session's root too (for a named "
                        "item: the directory that holds it)",
   [](CommandLine& c, const std::string&) { c.baseDir = true; return true; }},
  {"conflict", "POLICY", "what to do with a file that exists: keep, rename, overwrite (the default) or newer",
   [](CommandLine& c, const std::string& v) {
     // As with the backup format, the policy is stored first and judged by the return value. A new
     // policy has to be added here, in the help line above and in the message below.
     c.conflict = v;
     return v == "keep" || v == "rename" || v == "overwrite" || v == "newer";
   }, "one of keep, rename, overwrite or newer"},
  {"no-make-dirs", nullptr, "make only the directories that receive files",
   [](CommandLine& c, const std::string&) { c.noMakeDirsGiven = true; return true; }},
  {"make-dirs", nullptr, "make every directory of the session with its mode, owner and times (the default)",
   [](CommandLine& c, const std::string&) { c.makeDirsGiven = true; return true; }},
  {"compress-workers", "N", "threads that inflate the blocks of a compressed session, 1..64 (default: the "
                            "cores, at most 8)",
   SetCompressWorkers, "a number from 1 to 64"},
}};

// --dir and --to are two names for one field, the one restore --to fills as well; when both are
// given the later word wins.
const OptionGroup kCompare = {"Options", {
  {"dir", "DIR", "compare with DIR in place of the session's root",
   [](CommandLine& c, const std::string& v) { c.to = v; return !v.empty(); }, "a directory"},
  {"to", "DIR", "the same as --dir: compare with where a restore --to DIR wrote",
   [](CommandLine& c, const std::string& v) { c.to = v; return !v.empty(); }, "a directory"},
  {"migrate", nullptr, "delete every file found identical",
   [](CommandLine& c, const std::string&) { c.migrate = true; return true; }},
  {"compress-workers", "N", "threads that inflate the blocks of a compressed session, 1..64 (default: the "
                            "cores, at most 8)",
   SetCompressWorkers, "a number from 1 to 64"},
}};

// Shared by list, stats and diff, so an option added here appears in all three.
const OptionGroup kList = {"Options", {
  {"json", nullptr, "JSON instead of text",
   [](CommandLine& c, const std::string&) { c.json = true; return true; }},
}};

// A count of sessions, days, ...
bool Keep(const std::string& v, int64_t* out) {
  // Values run from 0 to 1000000. find --session reads its number through this function too, so
  // the same upper bound holds for session numbers there. *out keeps its old value when the text
  // is refused.
  uint64_t n;
  if (!Count(v, 1000000, &n)) return false;
  *out = int64_t(n);
  return true;
}

// An empty level means that none was chosen yet. Repeating the same option is harmless, while the
// other one is refused, whichever comes first. The comparison is by content, as c.level is a
// std::string.
bool SetLevel(CommandLine& c, const char* level) {
  if (!c.level.empty() && c.level != level) return false;
  c.level = level;
  return true;
}

// The strings passed to SetLevel are also put after "--" in a message of CheckCombinations, so
// they have to stay equal to the option names.
const OptionGroup kChain = {"Incremental backups", {
  {"incremental", nullptr, "only what changed since the last session of the same host and paths",
   [](CommandLine& c, const std::string&) { return SetLevel(c, "incremental"); },
   "given with --differential"},
  {"differential", nullptr, "only what changed since the last full session of the same host and paths",
   [](CommandLine& c, const std::string&) { return SetLevel(c, "differential"); },
   "given with --incremental"},
  {"time", "DATE", "record the session as made at that earlier DATE (YYYY-MM-DD or @SECONDS)",
   [](CommandLine& c, const std::string& v) {
     // Both sides are widened to int64_t, so a 32-bit date is compared with the clock without
     // loss. A date equal to the current second is still accepted.
     auto t = ParseDate(v);
     if (!t || int64_t(*t) > int64_t(time(nullptr))) return false;
     c.sessionTime = int64_t(*t);
     return true;
   }, "a date before now (YYYY-MM-DD or @SECONDS)"},
}};

// The text is kept as given, without deciding whether it is a date or a session number. Giving it
// changes what the operands of list and restore mean, which CheckCombinations takes into account.
const OptionGroup kAt = {"The tree of a backup", {
  {"at", "DATE|SESSION", "the tree as it was at that backup (a date: the last one made by then, "
                         "YYYY-MM-DD or @SECONDS), each file from the session that holds its latest copy",
   [](CommandLine& c, const std::string& v) { c.at = v; return !v.empty(); }, "a DATE or a SESSION"},
}};

const OptionGroup kDelete = {"Options", {
  {"force", nullptr, "delete a session that a later increment builds on too",
   [](CommandLine& c, const std::string&) { c.force = true; return true; }},
}};

// Keep accepts 0 for each rule, so a rule can be switched off explicitly. That at least one is
// above 0 is checked after the scan, when all of them are known.
const OptionGroup kPrune = {"Options", {
  {"keep-last", "N", "keep the N newest backups",
   [](CommandLine& c, const std::string& v) { return Keep(v, &c.keepLast); }, "a number"},
  {"keep-daily", "N", "keep the newest backup of each of the N newest days that have one",
   [](CommandLine& c, const std::string& v) { return Keep(v, &c.keepDaily); }, "a number"},
  {"keep-weekly", "N", "the same for weeks (ISO weeks, from Monday)",
   [](CommandLine& c, const std::string& v) { return Keep(v, &c.keepWeekly); }, "a number"},
  {"keep-monthly", "N", "the same for months",
   [](CommandLine& c, const std::string& v) { return Keep(v, &c.keepMonthly); }, "a number"},
  {"dry-run", nullptr, "only say what would be kept and removed",
   [](CommandLine& c, const std::string&) { c.dryRun = true; return true; }},
}};

// The extra test refuses session 0, which Keep lets through. By then findSession has been written,
// but the failed setter ends the parse.
const OptionGroup kFind = {"Options", {
  {"session", "N", "only in session N",
   [](CommandLine& c, const std::string& v) { return Keep(v, &c.findSession) && c.findSession > 0; },
   "a session number"},
  {"json", nullptr, "JSON instead of text",
   [](CommandLine& c, const std::string&) { c.json = true; return true; }},
}};

const OptionGroup kExport = {"Options", {
  {"with-password", nullptr, "keep the session password in the header (the password must be given)",
   [](CommandLine& c, const std::string&) { c.withPassword = true; return true; }},
}};

// Sets the same field as the --encrypt of backup. The command decides what it means: there it
// enciphers one session, here it makes a sealed store.
const OptionGroup kInit = {"Options", {
  {"encrypt", nullptr, "make a sealed store: media files and catalogue encrypted and authenticated with "
                       "the key in --key-file FILE (made, mode 0600, when it does not exist) or derived from "
                       "the passphrase in --passphrase-file FILE",
   [](CommandLine& c, const std::string&) { c.encrypt = true; return true; }},
}};

const OptionGroup kVerify = {"Options", {
  {"read-data", nullptr, "also read every record, inflate every compressed block, check every trailer "
                         "checksum and sealed chunk (enciphered data are inflated when the session password "
                         "is given)",
   [](CommandLine& c, const std::string&) { c.readData = true; return true; }},
}};

// Fills the same two fields as backup's --format but allows only the two archive types. When the
// option is left out formatGiven stays false, which is how a format named by the user is told from
// a default.
const OptionGroup kImport = {"Options", {
  {"format", "FORMAT", "tar or cpio (default: what the archive's first header says)",
   [](CommandLine& c, const std::string& v) {
     // Stored before the check, as in the backup group; "uff" is a valid format there but ends the
     // parse here.
     c.backup.format = v;
     c.formatGiven = true;
     return v == "tar" || v == "cpio";
   }, "tar or cpio"},
  {"root", "DIR", "the directory the archive was made in (default /import-SESSION)",
   [](CommandLine& c, const std::string& v) { c.importRoot = v; return true; }},
}};

// One row for each command, read by the parser as well as by the help. The groups are held by
// address: they are constants of this namespace, so the pointers stay good for the whole run, and
// an address can serve to recognise a group.
struct CommandEntry {
  const char* name;
  const char* operands;     // "PATH...", "[SESSION]"
  const char* summary;      // one line for the overall help
  const char* description;  // a paragraph for the command's help
  std::vector<const OptionGroup*> groups;
  // Both bounds are inclusive. Where they are 0 and kMany, as for restore and verify, the count
  // cannot be wrong and operandError is never printed; restore's need for a SESSION is tested in
  // CheckCombinations instead, because --at lifts it.
  size_t minOperands, maxOperands;
  const char* operandError;  // said when the number of operands is wrong
};

// No vector can hold more elements than this, so the test against maxOperands never fails for such
// a command.
constexpr size_t kMany = SIZE_MAX;

// The table is built on the first call and kept until the program ends, so the pointers
// FindCommand returns stay valid. The order of the rows is the order in the overall help and in
// CommandNames. A new row should point to kGlobal, as the others do, or the common options will be
// refused after that command's name.
const std::vector<CommandEntry>& Commands() {
  static const std::vector<CommandEntry> commands = {
      {"backup", "PATH...", "back up the paths as one session",
       "Backs up the paths as one session, whose root is the mount point of the file system that holds "
       "them, prints the session number, then files, kilobytes, missed files and the elapsed time. On a "
       "terminal it shows its progress against the agent's estimate.",
       {&kBackup, &kChain, &kJobUser, &kLocal, &kJob, &kRemote, &kPassword, &kGlobal}, 1, kMany, "backup needs at least one PATH"},
      {"list", "[SESSION [PATH]]", "the sessions, or the objects of one session",
       "Lists the sessions of the store (with the reason under a session that is not ok), or the objects "
       "of one session (only those at or below PATH when it is given) with mode, owner, size, modification "
       "time and position; with --at, the tree of a backup (only what is at or below PATH when it is "
       "given), each object with the session that holds it.",
       {&kList, &kAt, &kGlobal}, 0, 2, "list takes at most one SESSION and one PATH"},
      {"restore", "SESSION [PATH...]", "restore a session, or the named files and directories",
       "Restores the whole session, or the named files and directories (absolute, or relative to the "
       "session's root). Without --to everything goes back to where it came from; with --to DIR each "
       "entry keeps its path below the session's root under DIR. Every directory of the session is made "
       "with its mode, owner and times. With --at, the tree of a backup as it was, or the named files "
       "and directories of it.",
       {&kRestore, &kAt, &kJobUser, &kLocal, &kJob, &kRemote, &kPassword, &kGlobal}, 0, kMany, "restore needs a SESSION number"},
      {"compare", "SESSION", "compare a session with the disk",
       "Compares the session with the disk: with its original paths, or with --dir DIR in place of the "
       "session's root.",
       {&kCompare, &kLocal, &kJob, &kRemote, &kPassword, &kGlobal}, 1, 1, "compare takes one SESSION and no PATH"},
      {"export", "SESSION", "write a session's media bytes to standard output",
       "Writes the session's media bytes to standard output. The session password stays out of the "
       "header unless --with-password is given, with the password.",
       {&kExport, &kPassword, &kGlobal}, 1, 1, "export takes one SESSION"},
      {"import", "FILE", "store a tar or cpio archive as a session",
       "Stores a ustar tar or odc cpio archive written by another program as a session of that type, "
       "catalogued from its headers; its member names are taken as relative to the --root directory.",
       {&kImport, &kGlobal}, 1, 1, "import takes one FILE"},
      {"init", "", "make the store, plain or sealed",
       "Makes the store. With --encrypt a sealed one: every later command on the store needs the same "
       "--key-file or --passphrase-file (or $KVN_STORE_KEY_FILE, $KVN_STORE_PASSPHRASE).",
       {&kInit, &kGlobal}, 0, 0, "init takes no operand"},
      {"verify", "[SESSION...]", "check that the catalogue and the media agree",
       "Checks that the catalogue and the media of the sessions (all of them without SESSION) agree: "
       "exit status 0 when they are sound, 1 when damage was found.",
       {&kVerify, &kPassword, &kGlobal}, 0, kMany, ""},
      {"delete", "SESSION...", "delete sessions from the store",
       "Deletes the sessions: their media files and catalogue rows, the rows in one transaction. A "
       "session that a later increment builds on is only deleted with --force (or with that increment).",
       {&kDelete, &kGlobal}, 1, kMany, "delete needs at least one SESSION"},
      {"prune", "", "delete the sessions no keep rule keeps",
       "Keeps, for each host and set of paths, the backups the rules name and every session they build "
       "on (chains stay whole), and deletes the rest, failed and aborted sessions among them.",
       {&kPrune, &kGlobal}, 0, 0, "prune takes no operand"},
      {"stats", "", "store size, sessions, objects, bytes per host and root",
       "Prints the store's size on disk, its sessions, objects and bytes on media, and the same per host "
       "and session root.",
       {&kList, &kGlobal}, 0, 0, "stats takes no operand"},
      {"find", "PATTERN", "objects of every session whose name matches",
       "Finds the objects whose name (for a PATTERN with a '/', whole path or its end) matches the shell "
       "pattern, in every session or in one: path, size, time and session. Exit status 1 when none does.",
       {&kFind, &kGlobal}, 1, 1, "find needs one PATTERN"},
      {"diff", "S1 S2", "objects added, removed and changed between two backups",
       "Compares the trees of two backups (an increment's with what its chain holds): objects added, "
       "removed and changed (kind, size, time, mode, owner). Exit status 1 when they differ.",
       {&kList, &kGlobal}, 2, 2, "diff needs two SESSIONs"},
      {"host", "add NAME ADDRESS[:PORT] | list | remove NAME", "the other hosts this server backs up",
       "host add makes a key for the host (or takes certificates), keeps the host in the store's hosts "
       "file and writes the entry its kvnlistener needs for this server; the port is 7461 by default. "
       "host list names the hosts without their keys; host remove forgets one.",
       {&kHostAdd, &kGlobal}, 1, 3, "host needs add NAME ADDRESS[:PORT], list or remove NAME"},
  };
  return commands;
}

// Only the whole name matches. nullptr stands for "no such command", and the help functions take
// it to mean the help of the program itself.
const CommandEntry* FindCommand(const std::string& name) {
  for (const CommandEntry& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

// `name` comes without its leading dashes. The groups are searched in the order the command lists
// them and the first match is returned.
const OptionEntry* FindOption(const CommandEntry& cmd, const std::string& name) {
  for (const OptionGroup* g : cmd.groups)
    for (const OptionEntry& o : g->options)
      if (name == o.name) return &o;
  return nullptr;
}

// "a", "a and b", "a, b and c"
std::string Enumerate(const std::vector<std::string>& words) {
  // An empty list gives an empty string.
  std::string s;
  for (size_t i = 0; i < words.size(); ++i) {
    // The separator goes in front of each word but the first, and the last word gets " and ". For
    // a, b, c: i = 1 adds ", b", and i = 2, where i + 1 equals the size, adds " and c".
    if (i) s += i + 1 == words.size() ? " and " : ", ";
    s += words[i];
  }
  return s;
}

// What to say of an option the command does not know: whose option it is,
// or that nobody has it.
std::string UnknownOption(const std::string& word, const CommandEntry* cmd) {
  // Cuts off "=VALUE" so that only the name is looked up and shown; without a '=' find returns
  // npos and the whole word is kept.
  std::string name = word.substr(0, word.find('='));
  std::vector<std::string> owners;
  // The size test leaves out a bare "--", which would look up an empty name. Short options are not
  // looked up either and end as unknown, because the tables hold long names only.
  if (name.size() > 2 && name.compare(0, 2, "--") == 0)
    for (const CommandEntry& c : Commands())
      if (FindOption(c, name.substr(2))) owners.push_back(c.name);
  if (owners.empty()) return "unknown option " + name;
  // No command means that the word stood before the command name. For example, "--keep-last=3"
  // there gives "--keep-last is an option of prune: give it after the command"; after list, the
  // line below says "not of list".
  if (!cmd) return name + " is an option of " + Enumerate(owners) + ": give it after the command";
  return name + " is an option of " + Enumerate(owners) + ", not of " + cmd->name;
}

// One getopt_long pass over argv[0..argc) (argv[0] is the program or the
// command's name) with the given groups. Stops at the first operand when
// `stopAtOperand`, else collects the operands in cl->positional. Returns the
// index of the first word not taken, or -1 with *error set.
int ParseOptions(int argc, char** argv, const std::vector<const OptionGroup*>& groups, const CommandEntry* cmd,
                 bool stopAtOperand, CommandLine* cl, std::string* error) {
  // `entries` runs parallel to `table`: the entry at index i belongs to the option for which
  // getopt_long returns 1000 + i.
  std::vector<const OptionEntry*> entries;
  std::vector<option> table;
  for (const OptionGroup* g : groups)
    for (const OptionEntry& o : g->options) {
      // Starting at 1000 keeps these codes clear of every other result handled below: 1 for an
      // operand, ':' and '?' for errors, 'h' and 'V' for the built-in options. The code is taken
      // from the size of `entries` before the push, so the two lines must stay in this order.
      table.push_back({o.name, o.value ? required_argument : no_argument, nullptr, int(1000 + entries.size())});
      entries.push_back(&o);
    }
  table.push_back({"help", no_argument, nullptr, 'h'});
  // --version exists only in the scan before the command; after a command name it is reported as
  // an unknown option.
  if (!cmd) table.push_back({"version", no_argument, nullptr, 'V'});
  // getopt_long finds the end of the table by this entry of zeros; without it the search would run
  // past the vector.
  table.push_back({nullptr, 0, nullptr, 0});

  // '+' stops at the first operand, '-' returns operands in order as 1; ':'
  // tells a missing value from an unknown option. Messages are ours.
  const char* optstring = stopAtOperand ? "+:h" : "-:h";
  // Stops getopt_long from printing its own messages, as the errors go back to the caller as text.
  opterr = 0;
  // ParseCommandLine scans twice with different argument vectors and a different first character
  // in the option string. Setting 0, not 1, makes GNU getopt drop its internal state and read that
  // first character again.
  optind = 0;  // a fresh scan (GNU)
  for (;;) {
    // The index of the word about to be read has to be saved before the call, which moves optind
    // past the word and possibly past its value. Index 0 stands for a fresh scan, which starts at
    // word 1. Neither '+' nor '-' lets getopt reorder argv, so argv[at] is still that word
    // afterwards.
    const int at = optind == 0 ? 1 : optind;
    const int c = getopt_long(argc, argv, optstring, table.data(), nullptr);
    // The scan ends at the last word, after a "--", or in the '+' mode at the first operand. In
    // each case optind is the index of the first word not taken.
    if (c == -1) break;
    const std::string word = at < argc ? argv[at] : "";
    // In the '-' mode an operand arrives as the code 1 with its text in optarg. This keeps
    // operands in order and lets options follow them.
    if (c == 1) {
      cl->positional.push_back(optarg);
      continue;
    }
    // Only a flag is set and the scan goes on, so a wrong option after --help is still reported as
    // an error instead of showing the help.
    if (c == 'h') {
      cl->help = true;
      continue;
    }
    if (c == 'V') {
      cl->version = true;
      continue;
    }
    // The leading ':' of the option string (after '+' or '-') makes getopt report a missing value
    // this way, for example when --data is the last word.
    if (c == ':') {
      *error = word.substr(0, word.find('=')) + " needs a value";
      return -1;
    }
    const std::string name = word.substr(0, word.find('='));
    if (c == '?') {
      // getopt says '?' both for an unknown option and for a flag given a value.
      const OptionEntry* known = nullptr;
      // Looks for the exact name, to tell the reasons for '?' apart. "--quiet=1" finds the entry
      // quiet, which takes no value, and says so. An abbreviation that fits several options finds
      // nothing and is reported as unknown.
      for (const OptionEntry* s : entries)
        if (name == std::string("--") + s->name) known = s;
      if (known && !known->value) *error = name + " takes no value";
      else if (word.size() > 1 && word[1] != '-') *error = "unknown option -" + std::string(1, char(optopt));
      else *error = UnknownOption(word, cmd);
      return -1;
    }
    // All other codes were dealt with above, so c is 1000 or more and the difference is a valid
    // index into `entries`.
    const OptionEntry& opt = *entries[size_t(c - 1000)];
    // getopt_long takes a unique prefix for the whole name; we want names whole,
    // so that adding an option never changes what an abbreviation meant.
    if (name != std::string("--") + opt.name) {
      *error = UnknownOption(word, cmd) + "; did you mean --" + opt.name + "?";
      return -1;
    }
    // optarg is null for an option without a value, and a std::string must not be built from a
    // null pointer. A flag's setter gets an empty string.
    const std::string value = opt.value ? optarg : "";
    // The setter checks and stores in one step. What was set by the words before a refusal stays
    // in *cl, so the result is not to be used after an error.
    if (!opt.set(*cl, value)) {
      *error = name + ": '" + value + "' is not " + (opt.want ? opt.want : "a valid value");
      return -1;
    }
  }
  // Relative to the argv of this call: the second scan starts at the command name, so its caller
  // has to add that offset.
  return optind;
}

// The rules between options.
bool CheckCombinations(CommandLine* cl, std::string* error) {
  // Runs once all words have been read, so the order of the options makes no difference. The tests
  // stop at the first rule broken, and only that one is reported.
  if ((!cl->dagent.empty() || !cl->dagentArgs.empty()) && !cl->local) {
    *error = "--dagent and --dagent-arg go with --local";
    return false;
  }
  if (cl->wholePath && cl->baseDir) {
    *error = "--whole-path and --base-dir exclude each other";
    return false;
  }
  if (cl->makeDirsGiven && cl->noMakeDirsGiven) {
    *error = "--make-dirs and --no-make-dirs exclude each other";
    return false;
  }
  // groomMonths of 0 or more means that --groom was given, so a groom of 0 months is subject to
  // this rule too.
  if (cl->groomMonths >= 0 && (cl->migrate || cl->verify)) {
    *error = "--groom goes with neither --migrate nor --verify";
    return false;
  }
  // The command table allows restore without operands for the sake of --at, so the missing SESSION
  // has to be caught here.
  if (cl->command == "restore" && cl->at.empty() && cl->positional.empty()) {
    *error = "restore needs a SESSION number (or --at DATE|SESSION)";
    return false;
  }
  // The table allows list two operands, SESSION and PATH. With --at the backup is already named,
  // so a single operand is left and it is the PATH.
  if (!cl->at.empty() && cl->command == "list" && cl->positional.size() > 1) {
    *error = "list --at takes no SESSION, and at most one PATH";
    return false;
  }
  // The level is empty unless --incremental or --differential was given, and otherwise holds the
  // option's name, which is why it can go into the message directly.
  if (!cl->level.empty() && (cl->backup.format == "image" || cl->backup.format == "raw")) {
    *error = "--" + cl->level + " does not apply to " + cl->backup.format + " sessions: they hold no files";
    return false;
  }
  // A rule set to 0 counts the same as one not given. Without this test "prune --keep-last 0"
  // would go on with no rule that keeps anything.
  if (cl->command == "prune" && cl->keepLast <= 0 && cl->keepDaily <= 0 && cl->keepWeekly <= 0 &&
      cl->keepMonthly <= 0) {
    *error = "prune needs at least one of --keep-last, --keep-daily, --keep-weekly, --keep-monthly above 0";
    return false;
  }
  // The key options are common options and reach every command, so init has to judge them itself:
  // with --encrypt exactly one of the two files, without it neither. The environment variables do
  // not count here; a sealed store is made only from a file named on the command line.
  if (cl->command == "init") {
    if (cl->encrypt && cl->keyFile.empty() && cl->passphraseFile.empty()) {
      *error = "init --encrypt needs --key-file FILE or --passphrase-file FILE";
      return false;
    }
    // Tested whether or not --encrypt is given, so two files without --encrypt are reported as
    // excluding each other and not by the rule below.
    if (!cl->keyFile.empty() && !cl->passphraseFile.empty()) {
      *error = "--key-file and --passphrase-file exclude each other";
      return false;
    }
    if (!cl->encrypt && (!cl->keyFile.empty() || !cl->passphraseFile.empty())) {
      *error = "--key-file and --passphrase-file make a sealed store only with init --encrypt";
      return false;
    }
  }
  if (!cl->host.empty() && cl->local) {
    *error = "--local and --host exclude each other: a job on another host goes through its listener";
    return false;
  }
  if (!cl->host.empty() && (!cl->agent.empty() || !cl->agentHome.empty() || !cl->objectHome.empty() || cl->stats)) {
    *error = "--agent, --agent-home, --object-home and --stats are about a local agent; with --host the host's "
             "listener starts the agent";
    return false;
  }
  // Making directories is the default, so only the negative flag matters for the result;
  // --make-dirs states the default and serves the test for contradiction above. The value is set
  // only when every rule has passed.
  cl->makeDirs = !cl->noMakeDirsGiven;
  return true;
}

// ---- Help ----------------------------------------------------------------------------------

// Words of `text` wrapped to `width` columns, every line after the first
// indented by `indent` (the first goes on from column `start`).
std::string Wrap(const std::string& text, size_t start, size_t indent, size_t width) {
  // Breaks lines only between words: a word longer than the line is put on a line of its own and
  // sticks out. `start` is the column the caller has already filled, so the first line is measured
  // correctly although its left part is not in `text`.
  std::string out;
  size_t col = start;
  size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    const std::string w = text.substr(i, j - i);
    // Steps over the blank. After the last word this is one past the size, which ends the loop.
    i = j + 1;
    // Two blanks in a row give an empty word; skipping it makes any run of blanks come out as one.
    if (w.empty()) continue;
    // The 1 is for the blank before the word. With a width of 79 and col at 70, a word of 8
    // letters ends exactly at 79 and stays, while one of 9 moves to the next line. The first word
    // never breaks, as its place is set by the caller.
    if (!first && col + 1 + w.size() > width) {
      out += "\n" + std::string(indent, ' ');
      col = indent;
    } else if (!first) {
      out += ' ';
      ++col;
    }
    out += w;
    col += w.size();
    first = false;
  }
  return out;
}

constexpr size_t kWidth = 79;
// The lines for --help and --version in HelpText are padded to this column by hand, so they have
// to be changed along with it.
constexpr size_t kColumn = 26;  // where option descriptions start

// Appends one titled group with two columns, the option with the name of its value on the left and
// the wrapped description on the right. A blank line comes before the title, so groups can follow
// one another directly.
void AppendGroup(std::string* out, const OptionGroup& g) {
  *out += "\n" + std::string(g.title) + ":\n";
  for (const OptionEntry& o : g.options) {
    std::string left = "  --" + std::string(o.name) + (o.value ? " " + std::string(o.value) : "");
    // At least two blanks must separate the columns, so up to 24 characters fit on the left. "
    // --passphrase-file FILE" has exactly 24 and keeps its description beside it; "
    // --exclude-if-present NAME" has 27, so its description starts on the next line.
    if (left.size() + 2 > kColumn) left += "\n" + std::string(kColumn, ' ');
    else left += std::string(kColumn - left.size(), ' ');
    *out += left + Wrap(o.help, kColumn, kColumn, kWidth) + "\n";
  }
}

// Ends both kinds of help text. The numbers are written out here and not taken from the kExit
// constants, so a change to those has to be repeated in this text.
const char kExitText[] =
    "\nExit status:\n"
    "  0  done\n"
    "  1  done, with missed files, differences or objects not backed up whole\n"
    "  2  the command line is wrong\n"
    "  3  the job or the command failed\n";

}  // namespace

// The names come in the order of the command table, which is also the order in which the error for
// an unknown command lists them.
std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const CommandEntry& c : Commands()) names.push_back(c.name);
  return names;
}

// An empty or unknown command leads to the general help, so the hint never suggests a command that
// does not exist.
std::string HelpHint(const std::string& command) {
  return FindCommand(command) ? "try 'kvnserver " + command + " --help'" : "try 'kvnserver --help'";
}

// Returns the exit status along with printing, so that a caller can report and leave in one
// statement. Everything goes to standard error, which keeps standard output free for data such as
// that of export.
int ReportUsage(const std::string& command, const std::string& why) {
  fprintf(stderr, "kvnserver: %s (%s)\n", why.c_str(), HelpHint(command).c_str());
  return kExitUsage;
}

// For a command line that was right but whose work failed: it has its own status and gives no hint
// at the help.
int ReportFailure(const std::string& why) {
  fprintf(stderr, "kvnserver: %s\n", why.c_str());
  return kExitFailed;
}

// Gives the overall help when `command` is empty or unknown, else the help of that command. The
// text is returned, not printed.
std::string HelpText(const std::string& command) {
  const CommandEntry* cmd = FindCommand(command);
  std::string out;
  if (!cmd) {
    out = "usage: kvnserver [--data DIR] [--quiet] COMMAND [OPTIONS] [OPERANDS]\n"
          "       kvnserver --help | --version\n\n" +
          Wrap("The backup server and host listener in one program: runs the agent for backup, restore and "
               "compare jobs, and keeps the sessions in its store.",
               0, 0, kWidth) +
          "\n\nCommands:\n";
    for (const CommandEntry& c : Commands()) {
      // *c.operands is the first character of the string, which is the terminating zero for
      // commands without operands such as init; no blank is added then.
      std::string left = "  " + std::string(c.name) + (*c.operands ? " " : "") + c.operands;
      if (left.size() + 2 > kColumn) left += "\n" + std::string(kColumn, ' ');
      else left += std::string(kColumn - left.size(), ' ');
      out += left + Wrap(c.summary, kColumn, kColumn, kWidth) + "\n";
    }
    AppendGroup(&out, kGlobal);
    out += "  --help                  this help; COMMAND --help: the command's options\n"
           "  --version               the versions of kvnserver and of the agent\n";
    return out + kExitText;
  }
  out = "usage: kvnserver " + std::string(cmd->name) + " [OPTIONS]" + (*cmd->operands ? " " : "") +
        cmd->operands + "\n\n" +
        Wrap(cmd->description, 0, 0, kWidth) + "\n";
  // Recognises the job options by the address of their group, so the list of keys appears just for
  // commands that really take --job-option.
  bool jobOptions = false;
  for (const OptionGroup* g : cmd->groups) {
    AppendGroup(&out, *g);
    jobOptions = jobOptions || g == &kJob;
  }
  out += "  -h, --help              this help\n";
  if (jobOptions) {
    std::string keys;
    // Joined by single blanks, because Wrap breaks lines at blanks only.
    for (const std::string& k : JobOptionKeys()) keys += (keys.empty() ? "" : " ") + k;
    out += "\n" + Wrap("The keys --job-option takes: " + keys + ".", 0, 0, kWidth) + "\n";
  }
  return out + kExitText;
}

// On kExitOk the caller has to look at help and version before anything else: with either set, the
// command may be empty and neither the operands nor the combinations have been checked.
int ParseCommandLine(int argc, char** argv, CommandLine* cl, std::string* error) {
  // Options of kvnserver itself, up to the command.
  int next = ParseOptions(argc, argv, {&kGlobal}, nullptr, true, cl, error);
  if (next < 0) return kExitUsage;
  // Comes before the test for a missing command, so that "kvnserver --help" and "kvnserver
  // --version" work on their own.
  if (cl->help || cl->version) return kExitOk;
  if (next >= argc) {
    *error = "no command given";
    return kExitUsage;
  }
  // The first scan stopped at the first operand, so this word is the command name whatever options
  // stood before it.
  cl->command = argv[next];
  const CommandEntry* cmd = FindCommand(cl->command);
  if (!cmd) {
    *error = "unknown command '" + cl->command + "': the commands are " + Enumerate(CommandNames());
    return kExitUsage;
  }
  // The command's own options and operands, in any order; "--" ends the options.
  const int sub = ParseOptions(argc - next, argv + next, cmd->groups, cmd, false, cl, error);
  if (sub < 0) return kExitUsage;
  // Collects the words after a "--", which the scan leaves alone. In "kvnserver restore 7 -- -x"
  // next is 1 and sub is 3, so argv[4], "-x", becomes an operand after the 7. Without a "--" next
  // + sub equals argc and nothing is added.
  for (int i = next + sub; i < argc; ++i) cl->positional.push_back(argv[i]);
  // Before the count of operands, so that "backup --help" shows the help instead of complaining
  // about a missing PATH.
  if (cl->help) return kExitOk;
  if (cl->positional.size() < cmd->minOperands || cl->positional.size() > cmd->maxOperands) {
    *error = cmd->operandError;
    return kExitUsage;
  }
  // Comes after the count of operands, so these rules can rely on the number being within the
  // command's bounds.
  if (!CheckCombinations(cl, error)) return kExitUsage;
  return kExitOk;
}

}  // namespace kvn
