/*
 * Turns backup, restore and compare requests into job script descriptions for the agent. Both
 * builders start from FillCommon, which sets the common part, the config and the volume header,
 * then add a job record whose nodes hold disks or a tape session, and copy the result to the
 * caller as their last step. Option assignments belong after the build, because their setters look
 * for the records the builders made; they find their setter in one of two static tables, one for
 * numbers and one for texts. The remaining functions find common directories and mount points,
 * shape the session header record and parse dates.
 */
#include "tools/kvnserver/script.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>

#include "common/byteorder.h"
#include "fs/mount_table.h"
#include "tape/records.h"

namespace kvn {
namespace {

// Byte positions of the integers that SessionHeaderRecord rewrites as big-endian. All four lie
// below 456, in the part of the layout that is the same in memory and in the record, so one offset
// serves both.
constexpr size_t kHeaderOffsetSignature = 0, kHeaderOffsetType = 284, kHeaderOffsetTape = 332,
                 kHeaderOffsetStart = 336;

// One filter carries one list and one direction, nInclExcl being 0 to include and 1 to exclude.
// Includes and excludes therefore need separate filters, as MakeFilters makes them.
jse::FilterDesc NameFilter(uint16_t type, bool exclude, const std::vector<std::string>& names) {
  jse::FilterDesc f;
  f.rec.usFilterType = type;
  f.rec.nInclExcl = exclude ? 1 : 0;
  f.names = names;
  return f;
}

// An empty list or an unset limit adds no filter, so a request without filters gives an empty
// vector. At most eight come out, in a fixed order: file names, directory names, times, sizes.
std::vector<jse::FilterDesc> MakeFilters(const Filters& in) {
  std::vector<jse::FilterDesc> out;
  if (!in.include.empty()) out.push_back(NameFilter(KVFILTER_TYPE_FILE, false, in.include));
  if (!in.exclude.empty()) out.push_back(NameFilter(KVFILTER_TYPE_FILE, true, in.exclude));
  if (!in.includeDir.empty()) out.push_back(NameFilter(KVFILTER_TYPE_DIR, false, in.includeDir));
  if (!in.excludeDir.empty()) out.push_back(NameFilter(KVFILTER_TYPE_DIR, true, in.excludeDir));
  // The range is open at one end: ulStartTime holds the single limit and method says on which side
  // of it a file must lie. A request with both newer and older gets two filters.
  auto time = [&](uint32_t start, uint16_t method) {
    jse::FilterDesc f;
    f.rec.usFilterType = KVFILTER_TYPE_TIMERANGE;
    f.rec.nFSFields = 1;  // modification time
    f.rec.nTRType = method;
    f.rec.ulStartTime = start;
    out.push_back(f);
  };
  if (in.newer) time(*in.newer, 1);  // on or after the day
  if (in.older) time(*in.older, 0);  // on or before the day
  auto size = [&](uint64_t bytes, uint16_t method) {
    jse::FilterDesc f;
    f.rec.usFilterType = KVFILTER_TYPE_SIZE;
    f.rec.nSizeType = method;
    // The 64-bit size is split over two 32-bit fields. 5 GiB is 0x140000000, which gives ulLowSize
    // 0x40000000 and ulHighSize 1.
    f.rec.ulLowSize = uint32_t(bytes);
    f.rec.ulHighSize = uint32_t(bytes >> 32);
    out.push_back(f);
  };
  if (in.minSize) size(*in.minSize, 2);  // at least
  if (in.maxSize) size(*in.maxSize, 1);  // at most
  return out;
}

// Starts from zero bytes, so what is not set here reads as zero. Name and id come from the same
// TapeIdentity that BuildReadScript copies into its tape record, which keeps the two in agreement.
std::array<uint8_t, 520> VolumeHeader(const TapeIdentity& tape) {
  std::array<uint8_t, 520> vh{};
  vh[VH_SEQUENCE_OFFSET] = 1;
  dz::put_be16(vh.data() + VH_RANDOMID_OFFSET, tape.id);
  // A longer name is cut to its first 23 characters. strncpy adds no zero in that case, so the end
  // of the name relies on the zero-filled array.
  strncpy(reinterpret_cast<char*>(vh.data() + VH_VOLUMENAME_OFFSET), tape.name.c_str(), 23);
  return vh;
}

// The builders pass device type 0 for a node that holds disks and 1 for the node that holds the
// tape session.
jse::NodeDesc BaseNode(const ScriptBase& base, uint16_t deviceType) {
  jse::NodeDesc n;
  n.rec.usDeviceType = deviceType;
  n.nodeName = base.hostName;
  return n;
}

// Both builders call this first and then overwrite what differs, such as apFlag or the job type of
// a grooming backup. Called later, it would undo those changes.
void FillCommon(const ScriptBase& base, uint32_t jobType, jse::JobScriptDesc* d) {
  d->nodeType = base.nodeType;
  d->newEncType = base.newEncType;
  d->common.jobType = jobType;
  d->common.sessionNumber = uint32_t(base.session);
  d->common.currNodeNumber = 0;
  d->common.currDeviceNumber = 0;
  d->common.mode = 0;
  d->config = KVN_CONFIG{};
  d->volumeHeader = VolumeHeader(base.tape);
}

// Every job record carries its extension: the agent refuses a job without one.
void AddJobExtension(jse::JobRecordDesc* j) { j->ex = KVQJDTEX{}; }

// ---- --job-option keys ------------------------------------------------------------
// Numeric fields are reached through setters that take the new value.
using NumSetter = std::function<bool(jse::JobScriptDesc&, uint64_t value, bool orBits, std::string*)>;
using StrSetter = std::function<bool(jse::JobScriptDesc&, const std::string&, std::string*)>;

// T follows from the field, so one body serves fields of different widths. With orBits the old
// bits stay: a field of 0x400 and a value of 0x4 give 0x404, without it 0x4. The constant true
// lets a setter end with this call.
template <typename T>
bool SetNum(T& field, uint64_t v, bool orBits) {
  field = orBits ? T(field | T(v)) : T(v);
  return true;
}

// Finds the node that holds the disks: in dests for a restore or compare from BuildReadScript, in
// sources for a backup. The side is chosen from common.jobType at the time of the call, so an
// earlier assignment to that key redirects the node and disk keys that follow. A compare made by
// MakeCompareAfterBackup keeps its backup type and so still uses sources.
jse::NodeDesc* JobNode(jse::JobScriptDesc& d, std::string* err) {
  if (!d.jobRecord) {
    *err = "the job has no job record";
    return nullptr;
  }
  auto& j = *d.jobRecord;
  auto& list = d.common.jobType == kJobRestore || d.common.jobType == kJobCompare ? j.dests : j.sources;
  if (list.empty()) {
    *err = "the job has no node";
    return nullptr;
  }
  // Points into the description itself and is good until that vector changes, so the setters use
  // it at once and do not keep it.
  return &list[0];
}

// When JobNode returns null it has already written the reason, so err is left alone here. The
// first disk is the one reached; the builders give a node no more than one.
jse::DiskDesc* JobDisk(jse::JobScriptDesc& d, std::string* err) {
  jse::NodeDesc* n = JobNode(d, err);
  if (!n) return nullptr;
  if (n->disks.empty()) {
    *err = "the job's node has no disk";
    return nullptr;
  }
  return &n->disks[0];
}

// Mirror image of JobNode: the tape is in sources for a restore or compare and in dests otherwise.
// BuildBackupScript makes no destination node, so on a plain backup script the tape keys end with
// the second message.
jse::TapeDesc* JobTape(jse::JobScriptDesc& d, std::string* err) {
  if (!d.jobRecord) {
    *err = "the job has no job record";
    return nullptr;
  }
  auto& j = *d.jobRecord;
  auto& list = d.common.jobType == kJobRestore || d.common.jobType == kJobCompare ? j.sources : j.dests;
  if (list.empty() || list[0].tapes.empty()) {
    *err = "the job has no tape record";
    return nullptr;
  }
  return &list[0].tapes[0];
}

// The table is built on the first call and shared from then on; the setters capture nothing and
// get the description as an argument, so it serves any script. It must be returned by reference,
// because ApplyJobOption compares the find of one call with the end of another, which is valid
// within a single map alone.
const std::map<std::string, NumSetter>& NumKeys() {
  static const std::map<std::string, NumSetter> keys = [] {
    std::map<std::string, NumSetter> m;
// The field name is turned into the key text, so renaming the member would also rename the option
// that users type.
#define KVN_COMMON(f) \
  m["common." #f] = [](jse::JobScriptDesc& d, uint64_t v, bool o, std::string*) { return SetNum(d.common.f, v, o); };
    // common.jobType and job.usJobType are separate fields with separate keys; setting one leaves
    // the other as the builder made it.
    KVN_COMMON(jobType) KVN_COMMON(sessionNumber) KVN_COMMON(currNodeNumber)
    KVN_COMMON(currDeviceNumber) KVN_COMMON(apFlag) KVN_COMMON(mode)
#undef KVN_COMMON
    m["script.nodeType"] = [](jse::JobScriptDesc& d, uint64_t v, bool o, std::string*) { return SetNum(d.nodeType, v, o); };
    m["script.newEncType"] = [](jse::JobScriptDesc& d, uint64_t v, bool o, std::string*) { return SetNum(d.newEncType, v, o); };
    m["script.srvPlatform"] = [](jse::JobScriptDesc& d, uint64_t v, bool o, std::string*) { return SetNum(d.srvPlatform, v, o); };
// A script without a config gets a fresh one before the field is set, so these keys cannot fail
// for want of a record.
#define KVN_CONFIGF(f)                                                               \
  m["config." #f] = [](jse::JobScriptDesc& d, uint64_t v, bool o, std::string*) {   \
    if (!d.config) d.config = KVN_CONFIG{};                                          \
    return SetNum(d.config->f, v, o);                                                \
  };
    KVN_CONFIGF(maxProcess) KVN_CONFIGF(broadCastFreq) KVN_CONFIGF(flags)
    KVN_CONFIGF(cacheBufferThreshold) KVN_CONFIGF(actLogNDays)
#undef KVN_CONFIGF
#define KVN_JOB(key, f)                                                              \
  m["job." key] = [](jse::JobScriptDesc& d, uint64_t v, bool o, std::string* e) {   \
    if (!d.jobRecord) { *e = "the job has no job record"; return false; }           \
    return SetNum(d.jobRecord->rec.f, v, o);                                         \
  };
    KVN_JOB("ulJobID", ulJobID) KVN_JOB("usJobType", usJobType) KVN_JOB("usJobPosition", usJobPosition)
    KVN_JOB("usJobStatus", usJobStatus) KVN_JOB("nScriptType", nScriptType)
    KVN_JOB("usBeforeJobWait", usBeforeJobWait) KVN_JOB("usJobMethod", usJobMethod)
    KVN_JOB("OnConflictMethod", OnConflictMethod) KVN_JOB("usAlertFlags", usAlertFlags)
    KVN_JOB("fOptions", fOptions) KVN_JOB("usPreExitCode", usPreExitCode) KVN_JOB("cHostType", cHostType)
    KVN_JOB("OpenFileInfo.fActions", OpenFileInfo.fActions) KVN_JOB("OpenFileInfo.fMethods", OpenFileInfo.fMethods)
    KVN_JOB("OpenFileInfo.nRetryCount", OpenFileInfo.nRetryCount)
    KVN_JOB("OpenFileInfo.nRetryInterval", OpenFileInfo.nRetryInterval)
    KVN_JOB("Schedule.dtSubmitted", Schedule.dtSubmitted) KVN_JOB("Schedule.dtExecuteOn", Schedule.dtExecuteOn)
    KVN_JOB("APInfo.nAPMethod", APInfo.nAPMethod) KVN_JOB("APInfo.fOptions", APInfo.fOptions)
    KVN_JOB("APInfo.nMonths", APInfo.nMonths) KVN_JOB("APInfo.nCopies", APInfo.nCopies)
#undef KVN_JOB
#define KVN_JOBEX(f)                                                                 \
  m["jobex." #f] = [](jse::JobScriptDesc& d, uint64_t v, bool o, std::string* e) {  \
    if (!d.jobRecord) { *e = "the job has no job record"; return false; }           \
    if (!d.jobRecord->ex) d.jobRecord->ex = KVQJDTEX{};                              \
    return SetNum(d.jobRecord->ex->f, v, o);                                         \
  };
    KVN_JOBEX(fOptionsEx) KVN_JOBEX(fOptions) KVN_JOBEX(ulRetentionTimeForFullBkp)
    KVN_JOBEX(ulRetentionTimeForIncOrDiffBkp) KVN_JOBEX(maxNumberOfStreamsToDisk)
    KVN_JOBEX(ulMasterJobNo) KVN_JOBEX(usDSChunkSize)
#undef KVN_JOBEX
#define KVN_NODE(key, f)                                                             \
  m["node." key] = [](jse::JobScriptDesc& d, uint64_t v, bool o, std::string* e) {  \
    jse::NodeDesc* n = JobNode(d, e);                                                \
    return n && SetNum(n->rec.f, v, o);                                              \
  };
    KVN_NODE("usNodeType", usNodeType) KVN_NODE("usNodeOS", usNodeOS) KVN_NODE("fOptions", fOptions)
    KVN_NODE("fOptionsEx", fOptionsEx) KVN_NODE("usBeforeNodeWait", usBeforeNodeWait)
    KVN_NODE("usInterleafPriority", usInterleafPriority)
    KVN_NODE("APGroom.nMonths", APGroom.nMonths) KVN_NODE("APGroom.nCopies", APGroom.nCopies)
    KVN_NODE("APGroom.fOptions", APGroom.fOptions)
#undef KVN_NODE
#define KVN_DISK(key, f)                                                             \
  m["disk." key] = [](jse::JobScriptDesc& d, uint64_t v, bool o, std::string* e) {  \
    jse::DiskDesc* k = JobDisk(d, e);                                                \
    return k && SetNum(k->rec.f, v, o);                                              \
  };
    KVN_DISK("usFileSystem", usFileSystem) KVN_DISK("fOptions", fOptions)
    KVN_DISK("usInterleafPriority", usInterleafPriority)
#undef KVN_DISK
    m["item.fOptions"] = [](jse::JobScriptDesc& d, uint64_t v, bool o, std::string* e) {
      // A key cannot name a single item, so the value goes to all items of the first disk. With |=
      // each item keeps its own bits and gains the new ones.
      jse::DiskDesc* k = JobDisk(d, e);
      if (!k) return false;
      for (auto& it : k->items) SetNum(it.rec.fOptions, v, o);
      return true;
    };
// A null from JobTape stops the && before the field is touched; the setter then returns false with
// the message JobTape wrote.
#define KVN_TAPE(key, f)                                                             \
  m["tape." key] = [](jse::JobScriptDesc& d, uint64_t v, bool o, std::string* e) {  \
    jse::TapeDesc* t = JobTape(d, e);                                                \
    return t && SetNum(t->rec.f, v, o);                                              \
  };
    KVN_TAPE("ulTapeID", ulTapeID) KVN_TAPE("usTapeSeq", usTapeSeq) KVN_TAPE("usSessionNum", usSessionNum)
    KVN_TAPE("ulQFABlockNum", ulQFABlockNum) KVN_TAPE("usFileSystem", usFileSystem)
    KVN_TAPE("fOptions", fOptions)
#undef KVN_TAPE
    m["tapeitem.fOptions"] = [](jse::JobScriptDesc& d, uint64_t v, bool o, std::string* e) {
      // Same scheme as item.fOptions, on the tape side. When the whole session is read the list is
      // empty, and the assignment succeeds without changing anything.
      jse::TapeDesc* t = JobTape(d, e);
      if (!t) return false;
      for (auto& it : t->items) SetNum(it.rec.fOptions, v, o);
      return true;
    };
    return m;
  }();
  return keys;
}

// Texts stand apart from numbers because ApplyJobOption treats them differently: no |=, values
// from files, and the rule for secrets, which goes by the key text. A new password key must
// contain PW or EncryptKey to come under that rule. The number table is asked first, so a key
// present in both would never be found here.
const std::map<std::string, StrSetter>& StrKeys() {
  static const std::map<std::string, StrSetter> keys = [] {
    std::map<std::string, StrSetter> m;
#define KVN_JOBS(key, f)                                                                  \
  m["job." key] = [](jse::JobScriptDesc& d, const std::string& v, std::string* e) {      \
    if (!d.jobRecord) { *e = "the job has no job record"; return false; }                \
    d.jobRecord->f = v;                                                                   \
    return true;                                                                          \
  };
    KVN_JOBS("pszOwner", owner) KVN_JOBS("pszReportFile", reportFile) KVN_JOBS("pszComments", comments)
    KVN_JOBS("pszBeforeJob", beforeJob) KVN_JOBS("pszAfterJob", afterJob) KVN_JOBS("pszHost", host)
    KVN_JOBS("APInfo.pszSetName", setName) KVN_JOBS("APInfo.pszSetPW", setPW)
#undef KVN_JOBS
#define KVN_NODES(key, f)                                                                 \
  m["node." key] = [](jse::JobScriptDesc& d, const std::string& v, std::string* e) {     \
    jse::NodeDesc* n = JobNode(d, e);                                                     \
    if (n) n->f = v;                                                                      \
    return n != nullptr;                                                                  \
  };
    KVN_NODES("pszNodeOSVer", osVer) KVN_NODES("pszNodeName", nodeName) KVN_NODES("pszNodeAddr", nodeAddr)
    KVN_NODES("pszUserName", userName) KVN_NODES("pszUserPW", userPW)
    KVN_NODES("pszBeforeNode", beforeNode) KVN_NODES("pszAfterNode", afterNode)
#undef KVN_NODES
#define KVN_DISKS(key, f)                                                                 \
  m["disk." key] = [](jse::JobScriptDesc& d, const std::string& v, std::string* e) {     \
    jse::DiskDesc* k = JobDisk(d, e);                                                     \
    if (k) k->f = v;                                                                      \
    return k != nullptr;                                                                  \
  };
    KVN_DISKS("pszDiskName", diskName) KVN_DISKS("pszDiskPW", diskPW) KVN_DISKS("pszDiskPW2", diskPW2)
    KVN_DISKS("pszEncryptKey", encryptKey)
#undef KVN_DISKS
#define KVN_TAPES(key, f)                                                                 \
  m["tape." key] = [](jse::JobScriptDesc& d, const std::string& v, std::string* e) {     \
    jse::TapeDesc* t = JobTape(d, e);                                                     \
    if (t) t->f = v;                                                                      \
    return t != nullptr;                                                                  \
  };
    KVN_TAPES("pszDeviceGroup", deviceGroup) KVN_TAPES("pszTapeName", tapeName)
    KVN_TAPES("pszSessionPW", sessionPW) KVN_TAPES("pszPath", path) KVN_TAPES("pszLocation", location)
    KVN_TAPES("pszMediaPoolName", mediaPoolName)
#undef KVN_TAPES
    m["script.target"] = [](jse::JobScriptDesc& d, const std::string& v, std::string*) {
      d.target = v;
      return true;
    };
    return m;
  }();
  return keys;
}

// Takes the first line without its line end, so the newline that editors put after a password does
// not become part of it. Further lines are ignored.
bool ReadValueFile(const std::string& path, std::string* value, std::string* err) {
  std::ifstream in(path);
  if (!in) {
    *err = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  std::getline(in, *value);
  return true;
}

}  // namespace

// Starts from the first path and climbs one parent at a time until the next path is covered. For a
// file /srv/a/x and then /srv/ab it starts with /srv/a, rejects it because the character after the
// match is b and not a slash, and ends with /srv.
std::string CommonDirectory(const std::vector<std::string>& paths) {
  if (paths.empty()) return "/";
  auto isDir = [](const std::string& p) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
    // examined is treated like a file, and its parent is taken.
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  auto parent = [](const std::string& p) {
    size_t slash = p.find_last_of('/');
    // A slash at position 0 needs its own case, since substr would turn /etc into an empty string.
    // Ending at "/" is also what stops the climb below, where "/" is accepted for any path.
    return slash == 0 || slash == std::string::npos ? std::string("/") : p.substr(0, slash);
  };
  std::string common = isDir(paths[0]) ? paths[0] : parent(paths[0]);
  for (size_t i = 1; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    while (common != "/" && !(p == common || (p.size() > common.size() && p.compare(0, common.size(), common) == 0 &&
                                               p[common.size()] == '/')))
      common = parent(common);
  }
  return common;
}

// The covering mount points are all leading parts of the same dir, so the longest one is the
// deepest. For /home/user with /, /home and /home/us the answer is /home: /home/us matches as
// text, but the next character is e and not a slash.
std::string DeepestMountPoint(const std::vector<std::string>& mountPoints, const std::string& dir) {
  std::string best = "/";
  for (const std::string& m : mountPoints) {
    // The root is tested by itself because the prefix test would miss it: for /home the character
    // after the matched "/" is h.
    const bool covers = m == "/" || dir == m || (dir.size() > m.size() && dir.compare(0, m.size(), m) == 0 &&
                                                 dir[m.size()] == '/');
    if (covers && m.size() > best.size()) best = m;
  }
  return best;
}

// ParseMountInfoLine returns 0 for a line it could read. If nothing is read, the empty list makes
// DeepestMountPoint fall back to "/".
std::vector<std::string> ReadMountPoints(const char* table) {
  std::vector<std::string> out;
  std::ifstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    MountInfoEntry e;
    if (ParseMountInfoLine(line, &e) == 0) out.push_back(e.mountPoint);
  }
  return out;
}

// Works on a local description and assigns it to out at the end, so out stays untouched when the
// request is refused. The result is one job record with one source node, one disk and one item per
// path. Each record is copied into the one around it, so it must be complete before the push; a
// change made to the local afterwards would be lost.
bool BuildBackupScript(const ScriptBase& base, const BackupRequest& req, jse::JobScriptDesc* out,
                       std::string* error) {
  if (req.paths.empty()) {
    *error = "nothing to back up";
    return false;
  }
  jse::JobScriptDesc d;
  FillCommon(base, kJobBackup, &d);
  d.common.apFlag = req.method;
  if (req.changedSince) {
    // The job's own time range: the files whose status changed since then
    // (new, changed, renamed or moved in).
    jse::FilterDesc f;
    f.rec.usFilterType = KVFILTER_TYPE_TIMERANGE;
    f.rec.nFSFields = 0;  // status change
    f.rec.nTRType = 1;    // on or after
    f.rec.ulStartTime = *req.changedSince;
    d.apFilter = f;
  }

  jse::JobRecordDesc j;
  j.rec.ulJobID = uint32_t(base.session);
  j.rec.usJobType = uint16_t(kJobBackup);
  if (req.compress) j.rec.fOptions |= kJobCompress;
  if (req.password) j.rec.fOptions |= kJobEncrypt;
  if (req.noEstimate) j.rec.fOptions |= kJobNoEstimate;
  if (req.withCompare) j.rec.fOptions |= kJobWithCompare;
  if (req.migrate) j.rec.fOptions |= kJobMigrate;
  // Zero months already turns grooming on; the default of -1 leaves it off. The block replaces the
  // job type and method set further up, so it has to come after them. The job type is changed in
  // both the common and the job record to keep the two equal, and the disk gets its own groom bit
  // below.
  if (req.groomMonths >= 0) {
    d.common.jobType = kJobGroomBackup;
    d.common.apFlag = kGroomMethod;
    j.rec.usJobType = uint16_t(kJobGroomBackup);
    j.rec.APInfo.fOptions |= kSetGroom;
    j.rec.APInfo.nMonths = uint16_t(req.groomMonths);
    j.rec.APInfo.nCopies = uint16_t(req.groomCopies);
    j.setName = "kvnserver";
  }
  if (!req.reportFile.empty()) j.reportFile = req.reportFile;
  j.owner = base.hostName;
  AddJobExtension(&j);

  jse::NodeDesc n = BaseNode(base, 0);
  if (req.followLinks) n.rec.fOptions |= kNodeFollowLinks;
  if (req.keepAtime) n.rec.fOptions |= kNodeKeepAtime;
  if (req.oneFileSystem) n.rec.fOptions |= kNodeOneFileSystem;
  // The names in every directory backed up, so that the catalogue knows the
  // whole tree of each backup, increments included.
  n.rec.fOptions |= kNodePointInTime;
  n.filters = MakeFilters(req.filters);

  // As a server names a directory inside a file system: the disk is the file
  // system's mount point and the paths are its items, so the session's root
  // is the mount point and its records hold the paths below it. A raw-device
  // session takes its root from its items whatever the disk is called.
  jse::DiskDesc disk;
  // The first rule that fits wins: the name in the request, then the common directory for raw,
  // then the mount point. With /home/u/a and /home/u/b on a file system mounted at /home, the
  // common directory is /home/u and the disk is named /home.
  const std::string& f = req.format;
  disk.diskName = !req.diskName.empty() ? req.diskName
                  : f == "raw"          ? CommonDirectory(req.paths)
                                        : DeepestMountPoint(ReadMountPoints(), CommonDirectory(req.paths));
  // uff, old, image and raw are told by the file system code, tar and cpio by an option bit with
  // the code left at its default.
  if (f == "uff") disk.rec.usFileSystem = kFsUff;
  else if (f == "old") disk.rec.usFileSystem = kFsPreset;  // with -Told on the agent's command line
  else if (f == "tar") disk.rec.fOptions |= kDiskTar;
  else if (f == "cpio") disk.rec.fOptions |= kDiskCpio;
  else if (f == "image") disk.rec.usFileSystem = kFsImage;
  else if (f == "raw") disk.rec.usFileSystem = kFsRaw;
  else {
    *error = "unknown format '" + f + "' (uff, old, tar, cpio, image or raw)";
    return false;
  }
  // A password takes effect in two places, the kJobEncrypt bit set above and the text here. A
  // request without one sets neither.
  if (req.password) disk.diskPW = *req.password;
  if (req.groomMonths >= 0) disk.rec.fOptions |= kDiskGroom;
  for (const std::string& p : req.paths) {
    jse::DiskItemDesc item;
    item.path = p;
    disk.items.push_back(item);
  }
  n.disks.push_back(disk);
  j.sources.push_back(n);
  d.jobRecord = j;
  *out = d;
  return true;
}

// Expects the description BuildBackupScript made, once the backup has written the start of its
// session. The job type, paths and filters stay as they were; mode 1 and the session header are
// what turn the script into a compare.
void MakeCompareAfterBackup(const uint8_t* media, size_t n, jse::JobScriptDesc* desc) {
  desc->common.mode = 1;
  desc->sessionHeader = SessionHeaderRecord(media, n);
}

// Lays the job out the other way round from a backup, with the tape session in sources and the
// disk in dests; JobNode and JobTape rely on this. As in the backup builder, out is assigned last
// and keeps its old value when the job type is refused.
bool BuildReadScript(const ScriptBase& base, const ReadRequest& req, jse::JobScriptDesc* out,
                     std::string* error) {
  if (req.jobType != kJobRestore && req.jobType != kJobCompare) {
    *error = "not a restore or compare job";
    return false;
  }
  jse::JobScriptDesc d;
  FillCommon(base, req.jobType, &d);
  std::array<uint8_t, 516> sh = req.sessionHeader;
  d.sessionHeader = sh;

  jse::JobRecordDesc j;
  j.rec.ulJobID = uint32_t(base.session);
  j.rec.usJobType = uint16_t(req.jobType);
  j.rec.OnConflictMethod = req.conflict;
  j.rec.fOptions = req.options | (req.migrate ? kJobMigrate : 0);
  if (!req.reportFile.empty()) j.reportFile = req.reportFile;
  j.owner = base.hostName;
  AddJobExtension(&j);

  // The source node holds the tape session to read, the destination node the
  // directory to restore into or compare with.
  jse::NodeDesc src = BaseNode(base, 1);
  jse::TapeDesc tape;
  tape.tapeName = base.tape.name;
  tape.rec.ulTapeID = base.tape.id;
  tape.rec.usTapeSeq = 1;
  // Two session numbers meet in this job: req.session is the one read from tape, while
  // base.session numbers the job itself in ulJobID and the common record.
  tape.rec.usSessionNum = uint16_t(req.session);
  if (req.password) tape.sessionPW = *req.password;
  for (const ReadItem& it : req.items) {
    jse::TapeItemDesc ti;
    ti.rec.ulQFAChunkNum = it.chunk;
    ti.rec.usQFAChunkOffset = it.offset;
    if (it.fileOnly) ti.rec.fOptions |= kTapeItemFileOnly;
    ti.fileOrDir = it.path;
    tape.items.push_back(ti);
  }
  src.tapes.push_back(tape);

  jse::NodeDesc dst = BaseNode(base, 0);
  jse::DiskDesc disk;
  // The destination is both the disk's name and its single item, unlike in a backup, where the
  // disk is normally the mount point and the items are paths below it.
  disk.diskName = req.destination;
  jse::DiskItemDesc item;
  item.path = req.destination;
  disk.items.push_back(item);
  dst.disks.push_back(disk);

  j.sources.push_back(src);
  j.dests.push_back(dst);
  d.jobRecord = j;
  *out = d;
  return true;
}

// Splits at the first '=', so a value may contain more of them. In node.fOptions|=0x20 the '=' is
// at index 14 and the '|' at 13, so the key is the first 13 characters and the bits are added.
// Assignments take effect in the order of the calls, and a later plain '=' replaces what earlier
// ones set.
bool ApplyJobOption(const std::string& assignment, jse::JobScriptDesc* desc, std::string* error) {
  size_t eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0) {
    *error = "--job-option wants KEY=VALUE or KEY|=VALUE, not '" + assignment + "'";
    return false;
  }
  bool orBits = assignment[eq - 1] == '|';
  std::string key = assignment.substr(0, orBits ? eq - 1 : eq);
  std::string value = assignment.substr(eq + 1);
  if (auto it = NumKeys().find(key); it != NumKeys().end()) {
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix decide: 0x20 is 32, 010 is 8 and 10 is ten. Overflow is told apart
    // through errno, which is why it is cleared first, and *end catches a tail as in 12x. An empty
    // value needs its own test because it leaves *end at the terminating zero.
    unsigned long long v = strtoull(value.c_str(), &end, 0);
    if (value.empty() || *end || errno) {
      *error = "--job-option " + key + ": '" + value + "' is not a number";
      return false;
    }
    return it->second(*desc, v, orBits, error);
  }
  if (auto it = StrKeys().find(key); it != StrKeys().end()) {
    if (orBits) {
      *error = "--job-option " + key + " is a text, it takes '=' only";
      return false;
    }
    // Secrets come from files, never from the command line.
    const bool secret = key.find("PW") != std::string::npos || key.find("EncryptKey") != std::string::npos;
    if (secret && (value.empty() || value[0] != '@')) {
      *error = "--job-option " + key + " holds a secret: give it as @FILE";
      return false;
    }
    // The setter gets the first line of the file in place of the @ text. substr copies the path
    // first, so value can be overwritten during the read. A text that really starts with @ has to
    // come from a file as well.
    if (!value.empty() && value[0] == '@' && !ReadValueFile(value.substr(1), &value, error)) return false;
    return it->second(*desc, value, error);
  }
  *error = "--job-option: unknown key '" + key + "'";
  return false;
}

// std::map keeps its keys sorted, so the list is in order within the numbers and then again within
// the texts.
std::vector<std::string> JobOptionKeys() {
  std::vector<std::string> v;
  for (const auto& [k, f] : NumKeys()) v.push_back(k);
  for (const auto& [k, f] : StrKeys()) v.push_back(k);
  return v;
}

// The length is tested before the signature, so that a short input is not read past its end. Input
// that fails either test is copied as it is, up to 516 bytes, and the rest of the record stays
// zero: 512 media bytes leave the last four at zero.
std::array<uint8_t, 516> SessionHeaderRecord(const uint8_t* media, size_t n) {
  std::array<uint8_t, 516> rec{};
  if (n >= PACKED_SESSION_HEADER_SIZE && dz::get_le32(media) == SESSION_HEADER_SIGNATURE) {
    SESSION_HEADER sh{};
    UnpackSessionHeader({media, PACKED_SESSION_HEADER_SIZE}, &sh);
    std::array<uint8_t, 516> mem{};
    StoreSessionHeader(sh, mem);
    // The record carries the in-memory layout with the server's big-endian
    // integers; its tail sits 19 bytes lower than in memory.
    memcpy(rec.data(), mem.data(), 456);
    // Memory bytes 475 to 513 land at 456 to 494 of the record, and 495 to 515 stay zero.
    memcpy(rec.data() + 456, mem.data() + 475, 39);
    // These writes must follow the copies, which have just put the in-memory form of the same
    // integers in these places.
    dz::put_be32(rec.data() + kHeaderOffsetSignature, sh.signature);
    dz::put_be16(rec.data() + kHeaderOffsetType, sh.sessionType);
    dz::put_be16(rec.data() + kHeaderOffsetTape, sh.tapeNumber);
    dz::put_be32(rec.data() + kHeaderOffsetStart, sh.startTime);
    return rec;
  }
  memcpy(rec.data(), media, std::min(n, rec.size()));
  return rec;
}

std::optional<uint32_t> ParseDate(const std::string& text) {
  if (!text.empty() && text[0] == '@') {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str() + 1, &end, 10);
    // Refuses a bare @, trailing text and values beyond 32 bits; @4294967295 is the largest one
    // accepted.
    if (text.size() == 1 || *end || errno || v > UINT32_MAX) return std::nullopt;
    return uint32_t(v);
  }
  int y, m, d;
  char tail;
  // The final %c exists to catch a tail: a plain date gives three conversions, while 2024-05-01x
  // gives four and is refused. Days up to 31 pass for any month here; the test after mktime
  // settles the rest.
  if (sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 || m < 1 || m > 12 || d < 1 || d > 31)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // -1 makes mktime work out whether daylight saving time applies on that day; a fixed value could
  // move midnight by an hour.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // mktime shifts a day that does not exist: 2023-02-30 becomes 2 March, tm_mday is then 2 and not
  // 30, and the date is refused.
  if (t < 0 || uint64_t(t) > UINT32_MAX || tm.tm_mday != d) return std::nullopt;
  return uint32_t(t);
}

}  // namespace kvn
