// Job scripts: what kvnserver tells the agent to do, built from the command
// line into the encoder's description (net/jobscript_encode.h).
//
// Every field the agent reads can be reached: the common ones from named
// options, the rest with --job-option KEY=VALUE (or KEY|=VALUE to set bits),
// where KEY names a record and field, e.g. node.fOptions, disk.usFileSystem,
// job.OnConflictMethod, common.mode. String values that start with '@' are read
// from the file named after it; passwords and keys are only taken that way, so
// that secrets never stand on a command line.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/jobscript_encode.h"

namespace kvn {

// Job types of the job record and the common record.
constexpr uint32_t kJobBackup = 1;
constexpr uint32_t kJobRestore = 7;
constexpr uint32_t kJobCompare = 11;

// Option bits the agent reads (job record, node, disk).
constexpr uint32_t kJobEncrypt = 0x00800000;
constexpr uint32_t kJobCompress = 0x01000000;
constexpr uint32_t kJobNoEstimate = 0x00100000;
constexpr uint32_t kJobWithCompare = 0x00020000;  // the backup is followed by a compare job
constexpr uint32_t kJobMigrate = 0x00010000;      // delete what the job secured
constexpr uint32_t kJobExLocalBackup = 0x04000000;  // job extension: the data go through a local device agent
constexpr uint32_t kJobGroomBackup = 3;           // job type of a backup that grooms
constexpr uint32_t kGroomMethod = 6;              // backup method (apFlag) of such a backup
constexpr uint32_t kDiskGroom = 0x2;
constexpr uint32_t kMethodFull = 1;                // backup methods (apFlag)
constexpr uint32_t kMethodIncremental = 2;
constexpr uint32_t kMethodDifferential = 7;
constexpr uint32_t kNodePointInTime = 0x400;       // the walk lists every directory it backs up
constexpr uint32_t kSetGroom = 0x4;               // APInfo.fOptions
constexpr uint32_t kNodeFollowLinks = 0x4;
constexpr uint32_t kNodeKeepNfs = 0x10;
constexpr uint32_t kNodeKeepAtime = 0x20;
constexpr uint32_t kNodeOneFileSystem = 0x100;
constexpr uint32_t kDiskTar = 0x02000000;
constexpr uint32_t kDiskCpio = 0x04000000;
constexpr uint32_t kRestoreDetailReport = 0x10;
constexpr uint32_t kRestoreMakeDirs = 0x00200000;
constexpr uint32_t kRestoreWholePath = 0x00400000;
constexpr uint32_t kRestoreBaseDir = 0x00800000;
constexpr uint32_t kTapeItemFileOnly = 0x2;

// Disk file-system codes that choose the tape format.
constexpr uint16_t kFsUff = 0;
constexpr uint16_t kFsPreset = 15;  // the format preset on the agent's command line stays
constexpr uint16_t kFsImage = 17;
constexpr uint16_t kFsRaw = 18;

struct Filters {
  std::vector<std::string> include, exclude, includeDir, excludeDir;
  std::optional<uint32_t> newer, older;        // local midnight of the day
  std::optional<uint64_t> minSize, maxSize;
};

struct BackupRequest {
  bool withCompare = false;  // a compare job of the same session follows
  bool migrate = false;      // delete what the job secured
  int groomMonths = -1;      // >= 0: groom files idle for that many months
  int groomCopies = 1;       // ... once the set has that many permanent copies
  std::vector<std::string> paths;  // absolute, normalised
  std::string format = "uff";
  bool compress = false;
  std::optional<std::string> password;  // set when encrypting
  Filters filters;
  bool noEstimate = false;
  bool followLinks = false;
  bool oneFileSystem = false;
  bool keepAtime = false;
  std::string reportFile;
  // Incremental and differential backups: the backup method and the time
  // from which a file's status change makes it part of the session.
  uint32_t method = kMethodFull;
  std::optional<uint32_t> changedSince;
  std::string diskName;  // the session's root; empty: the mount point of the file system holding the paths
};

struct ReadItem {
  std::string path;   // absolute source path
  uint32_t chunk = 0;
  uint16_t offset = 0;
  bool fileOnly = false;
};

struct ReadRequest {
  uint32_t jobType = kJobRestore;
  int64_t session = 0;
  std::string destination;             // restore target or compare directory
  uint32_t options = 0;                // restore option bits
  uint16_t conflict = 3;               // OnConflictMethod
  std::optional<std::string> password; // session password for encrypted sessions
  std::vector<ReadItem> items;         // empty: the whole session
  std::array<uint8_t, 516> sessionHeader{};  // the record as the job script carries it
  std::string reportFile;
  bool migrate = false;                // compare: delete every file found identical
};

struct TapeIdentity {
  std::string name;
  uint16_t id = 0;
};

// The job script facts shared by every job.
struct ScriptBase {
  int64_t session = 0;
  TapeIdentity tape;
  std::string hostName;
  uint16_t nodeType = 0;  // status word of every record, and QZ_ENV_SERVER_INFO
  int newEncType = 1;     // password coding the agent is told to expect
};

// The directory a set of backup paths is backed up from: the path itself for
// one directory, the parent for one file, else the deepest common directory.
std::string CommonDirectory(const std::vector<std::string>& paths);

// The deepest of the mount points that is dir or a parent directory of dir,
// compared by path as they are written ("/" when none is).
std::string DeepestMountPoint(const std::vector<std::string>& mountPoints, const std::string& dir);
// The mount points of a mount list in the format of /proc/self/mountinfo;
// lines that are not mount entries are left out. Empty when it cannot be read.
std::vector<std::string> ReadMountPoints(const char* table = "/proc/self/mountinfo");

// Builds the description of a backup job. False with a reason.
bool BuildBackupScript(const ScriptBase& base, const BackupRequest& req, jse::JobScriptDesc* out,
                       std::string* error);
// The compare that follows a backup (job mode 1): the backup's own script,
// reading the session whose first media bytes are given.
void MakeCompareAfterBackup(const uint8_t* media, size_t n, jse::JobScriptDesc* desc);
// Builds the description of a restore (jobType 7) or compare (11) job.
bool BuildReadScript(const ScriptBase& base, const ReadRequest& req, jse::JobScriptDesc* out,
                     std::string* error);
// Applies one --job-option. False with a reason (unknown key, bad value,
// missing record).
bool ApplyJobOption(const std::string& assignment, jse::JobScriptDesc* desc, std::string* error);
// The list of keys, for the usage text.
std::vector<std::string> JobOptionKeys();

// The job script's session header record from a session's first 512 media
// bytes: a native header is unpacked and its integers made big-endian as the
// server sends them; anything else (tar, cpio) travels as it lies on media.
std::array<uint8_t, 516> SessionHeaderRecord(const uint8_t* media, size_t n);

// Local-midnight time stamp of a date "YYYY-MM-DD", or "@SECONDS". nullopt
// when the text is not a date.
std::optional<uint32_t> ParseDate(const std::string& text);

}  // namespace kvn
