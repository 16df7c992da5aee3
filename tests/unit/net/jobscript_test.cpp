// Job script reception: what the encoder writes, the receivers rebuild field by
// field; the order rules, list rules, string rules and password decoding; and
// scripts that are cut off, lie about their counts or send the wrong records.
#include "net/jobscript.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/byteorder.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"
#include "net/jobscript_encode.h"
#include "net/packet.h"
#include "net/socket.h"
#include "support/test_support.h"
#include "transform/password_codec.h"

using namespace jse;

namespace {

// One message captured by RecordMsg. The text is copied into a std::string, so an entry stays
// valid after the sender reuses its buffer.
struct Msg {
  int id;
  std::string text;
};
// Collects what the agent reports while a script is received. SetUp empties it for each test; a
// test that receives several scripts and counts messages per script has to clear it itself before
// each one.
std::vector<Msg> g_msgs;

// Stands in for the front-end send hook. The message id is read from the first four bytes of the
// record in big-endian order, and the text is taken up to its terminating zero because both length
// arguments are ignored. Returning 0 reports success to the caller.
int RecordMsg(unsigned char, const void* rec, uint16_t, const void* text, uint16_t) {
  g_msgs.push_back({static_cast<int>(dz::get_be32(rec)), static_cast<const char*>(text)});
  return 0;
}

// Adds the result of each comparison, 0 or 1, so that a test can demand an exact number of reports
// and notice a message sent twice.
int CountMsg(int id) {
  int n = 0;
  for (const auto& m : g_msgs) n += m.id == id;
  return n;
}

// Both conditions must hold for the same message; an id in one entry and the text in another do
// not count. The search is for a substring, so surrounding text in the message does not matter.
bool MsgWithText(int id, const std::string& part) {
  for (const auto& m : g_msgs)
    if (m.id == id && m.text.find(part) != std::string::npos) return true;
  return false;
}

// The operand is promoted to int, so the left shift keeps the high byte above bit 15 until the
// cast drops it: 0x0102 gives 0x010201, which is cut to 0x0201.
uint16_t bs16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }
uint32_t bs32(uint32_t v) { return __builtin_bswap32(v); }

// Null becomes a visible marker instead of an empty string, so a comparison can tell a string that
// was not sent from one that was sent empty.
std::string Str(const char* s) { return s ? std::string(s) : std::string("<null>"); }
std::string Str(const OptString& s) { return s ? *s : std::string("<null>"); }

// Distinct, byte-asymmetric values for every scalar field.
struct Gen {
  // Shared by w, l and b, so a value depends on how many were drawn before it. Adding or moving a
  // draw in a builder changes the later values, which is harmless as long as expectations are
  // taken from the description and not written as constants.
  uint32_t k = 1;
  // The low byte stays one above the high byte, since the largest step is 199 and causes no carry.
  // With k at 1 the result is 0x0203, and its swapped form 0x0302 is different, so a missed or
  // doubled byte swap shows up.
  uint16_t w() { return uint16_t(0x0102 + 0x0101 * (k++ % 200)); }
  // The two middle bytes differ by one, so no value equals its own byte-swapped form. With k at 1
  // the sum is 0x02030405 plus 0x01000000, which gives 0x03030405. The shifted term changes the
  // top byte further and may wrap around without harm.
  uint32_t l() {
    uint32_t n = k++;
    return 0x01020304u + 0x01010101u * (n % 200) + (n << 24);
  }
  // The remainder binds before the addition, so results run from 0x10 to 0xD7 and are never zero.
  // A filled array can therefore not be mistaken for a cleared one.
  uint8_t b() { return uint8_t(0x10 + k++ % 200); }
  // Taking the array by reference lets the compiler deduce its length, so the whole field is
  // filled and a change of its size needs no change here.
  template <size_t N>
  void fill(uint8_t (&a)[N]) {
    for (auto& x : a) x = b();
  }
  template <size_t N>
  void fill(char (&a)[N]) {
    for (auto& x : a) x = char(b());
  }
};

// ---- Descriptions ------------------------------------------------------------------
FilterDesc NameFilter(Gen& g, uint16_t type, std::vector<std::string> names) {
  FilterDesc f;
  f.rec.usFilterType = type;
  f.rec.nInclExcl = g.w();
  // An arbitrary value rather than the real length of the names. ExpectFilter wants it back
  // unchanged, while the item count is compared with the number of names.
  f.rec.usDataSize = g.w();
  f.names = std::move(names);
  return f;
}

// Other builders pick entries by position: 0 is the file filter, 1 the directory filter, 4 the
// time range and 6 the size filter. Keep that order when adding a type. Every call draws values
// for the whole list, even when the caller keeps a single entry.
std::vector<FilterDesc> AllFilters(Gen& g) {
  std::vector<FilterDesc> v;
  v.push_back(NameFilter(g, KVFILTER_TYPE_FILE, {"*.c", "/usr/src/x"}));
  v.push_back(NameFilter(g, KVFILTER_TYPE_DIR, {"/tmp/*"}));
  v.push_back(NameFilter(g, KVFILTER_TYPE_DIRNAME, {"cache"}));
  v.push_back(NameFilter(g, KVFILTER_TYPE_VOLUME, {"vol"}));
  FilterDesc t;
  t.rec.usFilterType = KVFILTER_TYPE_TIMERANGE;
  t.rec.nInclExcl = g.w();
  t.rec.nFSFields = g.w();
  t.rec.nTRType = g.w();
  t.rec.ulStartTime = g.l();
  t.rec.ulEndTime = g.l();
  t.rec.nTimeUnit = g.w();
  t.rec.nPadding1 = g.w();
  v.push_back(t);
  FilterDesc a;
  a.rec.usFilterType = KVFILTER_TYPE_ATTRIBUTE;
  a.rec.nInclExcl = g.w();
  a.rec.fAttribute = g.l();
  v.push_back(a);
  // The receiver is expected to convert the fields of this filter but to leave its type word in
  // wire order; ExpectFilter has a separate case for that.
  FilterDesc s;
  s.rec.usFilterType = KVFILTER_TYPE_SIZE;
  s.rec.nInclExcl = g.w();
  s.rec.nSizeType = g.w();
  s.rec.nMultipleType = g.b();
  s.rec.nMultipleType2 = g.b();
  s.rec.ulLowSize = g.l();
  s.rec.ulHighSize = g.l();
  s.rec.ulLowSize2 = g.l();
  s.rec.ulHighSize2 = g.l();
  v.push_back(s);
  FilterDesc u;
  // Its type word is expected back in wire order, so 0x0063 reads as 0x6300 after reception, while
  // the include/exclude word is still converted.
  u.rec.usFilterType = 0x0063;  // a type the agent does not know
  u.rec.nInclExcl = g.w();
  v.push_back(u);
  return v;
}

DiskOracleDesc DiskOracle(Gen& g) {
  DiskOracleDesc o;
  auto& r = o.rec;
  // Walking over field addresses gives each listed scalar its own value without a line per field.
  // A field added to the record has to be added here and to the EQ list in ExpectDiskOracle to be
  // tested.
  for (uint32_t* p : {&r.fOptions, &r.ulArchFromTime, &r.ulArchUntilTime, &r.uiIncrementalLevel,
                      &r.uiChannels, &r.uiBackPieceSize, &r.uiReadRate, &r.uiFilesPerBackSet,
                      &r.uiMaxOpenFiles, &r.uiSetSize, &r.uiBlockSize, &r.uiCopies,
                      &r.uiArchLogSel, &r.uiThread, &r.uiArchFromSCN, &r.uiArchUntilSCN,
                      &r.uiArchFromLogSeq, &r.uiArchUntilLogSeq, &r.uiWaitForDriveTime,
                      &r.uiMasterJobID, &r.uiDummyJobID, &r.uiPadding1})
    *p = g.l();
  g.fill(r.pszOpaque);
  // The order is that of the got array in ExpectDiskOracle, where entries are matched by index.
  // The second and fourth entries are passwords and also appear in the secrets list of the
  // password test, so a change here must be made there too.
  o.strings = {"orauser", "orapw-secret1", "catowner", "catpw-secret2", "offload",
               "prefix",  "suffix",        "arch_%t",  "run { }",       "tag"};
  return o;
}

NodeOracleDesc NodeOracle(Gen& g) {
  NodeOracleDesc o;
  auto& r = o.rec;
  for (uint32_t* p : {&r.ulRestoreTime, &r.ulRecUntilTime, &r.ulArchFromTime, &r.ulArchUntilTime,
                      &r.uiRecUntilSCN, &r.uiRecUntilLogSeq, &r.uiChannels, &r.uiRestoreMethod,
                      &r.uiArchFromSCN, &r.uiArchUntilSCN, &r.uiArchFromLogSeq,
                      &r.uiArchUntilLogSeq, &r.uiThread, &r.uiRecThread, &r.uiBlockSize,
                      &r.uiValBackUpSet, &r.uiArchLogSel, &r.uiRecoveryType, &r.uiPadding1})
    *p = g.l();
  g.fill(r.reserved);
  // The last string is left out on purpose: an absent string has to arrive as null and must not
  // shift the strings before it. The order is that of the got array in ExpectNodeOracle.
  o.strings = {"rora", "rorapw-secret3", "rcat", "rcatpw-secret4", "restore script", "rarch",
               std::nullopt};
  return o;
}

// Builds a disk for the given file system. The second password and the encryption key are filled
// in regardless of it; ExpectDisk works out from HasPW2 and HasKey whether they should arrive, so
// the same description serves both outcomes.
DiskDesc Disk(Gen& g, uint16_t fs) {
  DiskDesc d;
  d.rec.usFileSystem = fs;
  d.rec.usInterleafPriority = g.w();
  d.rec.fOptions = g.l();
  g.fill(d.rec.aucInternal);
  d.diskName = "/export/home";
  d.diskPW = "diskpw-secret5";
  d.diskPW2 = "diskpw2-secret6";
  d.encryptKey = "enckey-secret7";
  d.filters = AllFilters(g);
  DiskItemDesc a;
  a.rec.fOptions = g.l();
  a.rec.fOptionsEx = g.l();
  g.fill(a.rec.reserved);
  a.path = "/export/home/alice";
  a.files = {"notes.txt", "src"};
  DiskItemDesc b;  // a file list without presence word still follows
  b.rec.fOptions = g.l();
  b.path = "/export/home/bob";
  b.files = {"a", "b", "c"};
  // Clears the presence word although three names follow, and the receiver must still take the
  // list. ExpectDisk compares the names in the same way as for an item that has the word set.
  b.fileListWord = 0;
  DiskItemDesc c;  // neither path nor files
  c.rec.fOptions = g.l();
  d.items = {a, b, c};
  DiskExDesc ex;
  ex.rec.nCompareFirstMB = g.w();
  ex.rec.usTapeSequence = g.w();
  ex.rec.usTapeSession = g.w();
  g.fill(ex.rec.reserved);
  ex.rec.fOptions = g.l();
  ex.oracle = DiskOracle(g);
  d.ex = ex;
  return d;
}

// Builds a tape with two items, two filters and an extension. The media-pool name is set in every
// case, but whether it is expected depends on the disks described earlier in the job.
TapeDesc Tape(Gen& g) {
  TapeDesc t;
  auto& r = t.rec;
  r.ulTapeID = g.w();
  r.ucStreamNum = g.b();
  r.ucReserved = g.b();
  r.usTapeSeq = g.w();
  r.usSessionNum = g.w();
  r.ulQFABlockNum = g.l();
  r.nNewTapeMethod = g.w();
  r.nSpanTapeMethod = g.w();
  r.nNewTapeTimeout = g.w();
  r.nSpanTapeTimeout = g.w();
  r.usFileSystem = g.w();
  r.nPadding1 = g.w();
  r.fOptions = g.l();
  t.deviceGroup = "GROUP0";
  t.tapeName = "TAPE 7";
  t.sessionPW = "sesspw-secret8";
  t.path = "/restore/here";
  t.location = "rack 3";
  t.mediaPoolName = "POOL-A";
  // Takes a name filter and a size filter, one with a name list behind it and one without. The two
  // calls advance the generator separately, and braces guarantee that they run from left to right,
  // so the values are reproducible.
  t.filters = {AllFilters(g)[0], AllFilters(g)[6]};
  TapeItemDesc i1;
  i1.rec.ulQFAChunkNum = g.l();
  i1.rec.usQFAChunkOffset = g.w();
  i1.rec.nPadding1 = g.w();
  i1.rec.fOptions = g.l();
  g.fill(i1.rec.reserved);
  // The leading slash is what this item tests: it is expected as usr/local, while the second item,
  // which has no slash, has to come through unchanged.
  i1.fileOrDir = "/usr/local";
  TapeItemDesc i2;
  i2.rec.ulQFAChunkNum = g.l();
  i2.fileOrDir = "relative";
  t.items = {i1, i2};
  TapeExDesc x;
  x.rec.ulDBARestoreTime = g.l();
  g.fill(x.rec.reserved);
  x.rec.fOptionsEx = g.l();
  x.rec.fOptions = g.l();
  x.dbaUser = "dba";
  x.dbaPW = "dbapw";
  x.oracle = NodeOracle(g);
  t.ex = x;
  return t;
}

// Builds a node with all strings, one filter and an Oracle extension but without devices. The
// caller adds disks or tapes to suit the device type it passed.
NodeDesc Node(Gen& g, uint16_t deviceType) {
  NodeDesc n;
  auto& r = n.rec;
  r.usNodeType = g.w();
  r.usNodeOS = g.w();
  r.usDeviceType = deviceType;
  r.usInterleafPriority = g.w();
  r.usBeforeNodeWait = g.w();
  r.fOptionsEx = g.w();
  r.fOptions = g.l();
  r.APGroom.nMonths = g.w();
  r.APGroom.nCopies = g.w();
  r.APGroom.nFilterItems = g.l();
  r.APGroom.fOptions = g.l();
  g.fill(r.APGroom.reserved);
  // This word and the padding after it are expected back in wire order, unlike the other scalar
  // fields of the node; ExpectNode checks them with EQ_AS16.
  r.usPreExitCode = g.w();
  r.nPadding2 = g.w();
  n.osVer = "13.2";
  n.nodeName = "host-a";
  n.nodeAddr = "10.0.0.7";
  n.userName = "backupuser";
  n.userPW = "nodepw-secret9";
  n.beforeNode = "/bin/true before";
  n.afterNode = "/bin/true after";
  n.filters = {AllFilters(g)[1]};
  NodeExDesc x;
  g.fill(x.rec.reserved);
  x.rec.fOptions = g.l();
  x.oracle = NodeOracle(g);
  n.ex = x;
  return n;
}

// Describes a job with nearly all optional parts present. The generator starts afresh in each
// call, so two calls differ in nothing but the encoding type, and a test can alter its own copy
// before sending it.
JobScriptDesc FullJob(int encType) {
  Gen g;
  JobScriptDesc d;
  d.newEncType = encType;
  d.nodeType = 17;
  d.common.jobType = 1;
  d.common.sessionNumber = g.l();
  // Selects the second source node, so that a receiver which ignored the index and took the first
  // node would be noticed.
  d.common.currNodeNumber = 1;
  d.common.currDeviceNumber = 0;
  d.common.apFlag = g.l();
  d.common.mode = 0;
  KVN_CONFIG cfg{};
  cfg.maxProcess = g.l();
  cfg.broadCastFreq = g.l();
  cfg.flags = g.l();
  cfg.cacheBufferThreshold = g.l();
  cfg.actLogNDays = g.l();
  d.config = cfg;

  JobRecordDesc j;
  auto& r = j.rec;
  r.ulJobID = g.l();
  r.usJobType = 1;
  r.usJobPosition = g.w();
  r.usJobStatus = g.w();
  r.nScriptType = g.w();
  r.usBeforeJobWait = g.w();
  r.usJobMethod = g.w();
  r.OnConflictMethod = g.w();
  r.usAlertFlags = g.w();
  auto& s = r.Schedule;
  s.dtSubmitted = g.l();
  s.dtExecuteOn = g.l();
  s.nMonths = g.w();
  s.nDays = g.w();
  s.nHours = g.w();
  s.nMinutes = g.w();
  s.fSkipWeekdays = g.w();
  s.usScheduleMode = g.w();
  s.nFilterSchedItems = g.w();
  s.dtRescheduleTime = g.l();
  g.fill(s.reserved);
  r.OpenFileInfo.fActions = g.l();
  r.OpenFileInfo.fMethods = g.l();
  r.OpenFileInfo.nRetryCount = g.w();
  r.OpenFileInfo.nRetryInterval = g.w();
  g.fill(r.OpenFileInfo.aucReserved);
  auto& a = r.APInfo;
  a.nAPMethod = g.w();
  a.nPadding1 = g.w();
  a.nPadding2 = g.w();
  a.nKVAPMethod = g.w();
  a.nSaveMonthly = g.w();
  a.nSaveWeekly = g.w();
  a.nSaveDaily = g.w();
  a.nPadding3 = g.w();
  g.fill(a.aucInternal);
  a.fOptions = g.l();
  a.nMonths = g.w();
  a.nCopies = g.w();
  a.dtDefaultExecuteTime = g.l();
  r.fOptions = g.l();
  r.nFilterItems = g.l();
  r.usPreExitCode = g.w();
  r.cHostType = g.b();
  r.cPadding = g.b();
  // Two source nodes with disks (the second holds a file system 46 disk), one
  // destination node with tapes, which then receive their media-pool string.
  j.sources = {Node(g, 0), Node(g, 2)};
  // Disks are placed on device types 0 and 2 and tapes on type 1. The file systems are chosen to
  // cover a second password without a key (11), neither of them (20), and both (46).
  j.sources[0].disks = {Disk(g, 11)};
  j.sources[1].disks = {Disk(g, 20), Disk(g, 46)};
  // The first node keeps its extension and this one loses it, so both states of the presence bit
  // are covered in one script. The second tape below does the same for tapes.
  j.sources[1].ex.reset();
  j.dests = {Node(g, 1)};
  j.dests[0].tapes = {Tape(g), Tape(g)};
  j.dests[0].tapes[1].ex.reset();
  j.owner = "owner";
  j.reportFile = "report.log";
  j.comments = "nightly";
  j.beforeJob = "pre";
  j.afterJob = std::nullopt;
  // Three times in one list and one in the other, so lists that were swapped or given the wrong
  // count fail the comparison.
  j.execTimes = {g.l(), g.l(), g.l()};
  j.exclTimes = {g.l()};
  j.fax = {"faxsrv", "faxuser", "faxpw-secret10", "555-0100", "cover.ps"};
  j.email = {"mailsrv", "mailuser", "mailpw-secret11", "mhsdir", "mhsid", "mhsuser"};
  j.printq = {"printsrv", "printuser", "printpw-secret12", "queue"};
  j.setName = "ROTATION";
  j.setPW = "setpw-secret13";
  j.host = "server-1";
  KVQJDTEX x{};
  x.InterleafInfo.fOptions = g.l();
  x.InterleafInfo.usMaxPriority = g.w();
  x.InterleafInfo.usMaxThreads = g.w();
  g.fill(x.InterleafInfo.reserved);
  g.fill(x.reserved1);
  for (uint32_t* p : {&x.ulRetentionTimeForFullBkp, &x.ulRetentionTimeForIncOrDiffBkp,
                      &x.maxNumberOfStreamsToDisk, &x.ulCopyTimeForFullBkp,
                      &x.ulCopyTimeForIncOrDiffBkp, &x.ulMasterJobNo, &x.ulMasterJobExecTime,
                      &x.ulMasterJobMuxID, &x.ulRetentionTimeFinalDest})
    *p = g.l();
  // Forces the staging bit on whatever the generator produced, because the retention fields of the
  // extension are converted only when it is set. The case without the bit has its own test.
  x.fOptionsEx = g.l() | KVQJDTEX_STAGING;
  for (uint8_t* p : {&x.ucCopyPolicyForFull, &x.ucCopyPolicyForIncDiff, &x.ucPurgePolicyForFull,
                     &x.ucPurgePolicyForIncrDiff, &x.ucEligibleForPurgeAhead,
                     &x.bPurgeFailedSessions, &x.bPurgeCancelledSessions, &x.bDSMakeupJobToTape,
                     &x.bCreateDMJMakeupJobOnHold, &x.bLeaveCatalogsOnDisk})
    *p = g.b();
  g.fill(x.reserved2);
  x.usDSChunkSize = g.w();
  x.nRetriesOnNewTapeForDMJMakeup = g.w();
  g.fill(x.ucWORMMedia);
  g.fill(x.agentOpaqueData);
  g.fill(x.reserved3);
  x.fOptions = g.l();
  j.ex = x;
  d.jobRecord = j;

  std::array<uint8_t, 520> vh{};
  // The products exceed 255 and wrap at the cast, which gives a changing pattern in which a field
  // read from the wrong offset is likely to differ.
  for (size_t i = 0; i < vh.size(); ++i) vh[i] = uint8_t(i * 7 + 3);
  // Read as a signed byte this is -2, which is the tape sequence PublishesTheJobState expects; an
  // unsigned reading would give 254.
  vh[19] = 0xFE;  // tape sequence, a signed byte
  d.volumeHeader = vh;
  std::array<uint8_t, 516> sh{};
  for (size_t i = 0; i < sh.size(); ++i) sh[i] = uint8_t(i * 13 + 5);
  d.sessionHeader = sh;
  d.apFilter = AllFilters(g)[4];
  d.target = "/target/dir";
  return d;
}

// ---- Comparison -------------------------------------------------------------------
#define EQ(f) EXPECT_EQ(r.f, d.rec.f) << #f
// For fields the receiver leaves in wire order: on a little-endian host they read as the swapped
// value. Like the other EQ macros it relies on locals named d, holding the description, and r,
// holding the received record.
#define EQ_AS16(f) EXPECT_EQ(r.f, bs16(d.rec.f)) << #f " as sent"
#define EQ_AS32(f) EXPECT_EQ(r.f, bs32(d.rec.f)) << #f " as sent"
// The size comes from the received field, so that field must be a true array member; with a
// pointer, just the pointer's own bytes would be compared.
#define EQ_MEM(f) EXPECT_EQ(0, memcmp(r.f, d.rec.f, sizeof r.f)) << #f

// Both sides go through Str, so an absent string matches a null pointer and an empty string
// matches an empty string, but the two are not interchangeable.
void ExpectStr(const OptString& want, const char* got, const char* what) {
  EXPECT_EQ(Str(want), Str(got)) << what;
}

// Builds the expected option word. The generator may have set or cleared the presence bit at
// random, while the received bit has to tell whether the extension was really described, so it is
// forced either way.
uint32_t WithBit(uint32_t v, uint32_t bit, bool on) { return on ? v | bit : v & ~bit; }

// The list is a run of zero-terminated strings, so each step skips the length of a name plus one.
// For a, b and c the pointer moves to offsets 2, 4 and 6, and the closing zero bytes are checked
// from offset 6.
void ExpectNameList(const std::vector<std::string>& names, const char* list) {
  ASSERT_NE(list, nullptr);
  const char* p = list;
  for (const auto& n : names) {
    EXPECT_EQ(n, std::string(p));
    p += strlen(p) + 1;
  }
  // Code that walks the list stops at an empty name, so the zero bytes after the last terminator
  // are part of the format and not just padding.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], 0) << "a list ends in zero bytes";
}

// Switches on the described type, not the received one, because for size and unknown filters the
// received type word is not in host order.
void ExpectFilter(const FilterDesc& d, const KVFILTER& r) {
  uint16_t type = d.rec.usFilterType;
  EQ(nInclExcl);
  switch (type) {
    case KVFILTER_TYPE_FILE: case KVFILTER_TYPE_DIR: case KVFILTER_TYPE_DIRNAME:
    case KVFILTER_TYPE_VOLUME:
      EXPECT_EQ(r.usFilterType, type);
      EXPECT_EQ(r.nItems, d.names.size());
      EQ(usDataSize);
      ExpectNameList(d.names, r.pszNameList);
      break;
    case KVFILTER_TYPE_TIMERANGE:
      EXPECT_EQ(r.usFilterType, type);
      EQ(nFSFields); EQ(nTRType); EQ(ulStartTime); EQ(ulEndTime); EQ(nTimeUnit); EQ(nPadding1);
      break;
    case KVFILTER_TYPE_ATTRIBUTE:
      EXPECT_EQ(r.usFilterType, type);
      EQ(fAttribute);
      break;
    case KVFILTER_TYPE_SIZE:
      EXPECT_EQ(r.usFilterType, KVFILTER_TYPE_SIZE_AS_SENT) << "size type word stays as sent";
      EQ(nSizeType); EQ(nMultipleType); EQ(nMultipleType2);
      EQ(ulLowSize); EQ(ulHighSize); EQ(ulLowSize2); EQ(ulHighSize2);
      break;
    default:
      EXPECT_EQ(r.usFilterType, bs16(type)) << "unknown type word stays as sent";
  }
  bool names = type == KVFILTER_TYPE_FILE || type == KVFILTER_TYPE_DIR ||
               type == KVFILTER_TYPE_DIRNAME || type == KVFILTER_TYPE_VOLUME;
  // A list pointer on any other type would mean that the receiver had read a string which the
  // sender did not send.
  if (!names) {
    EXPECT_EQ(r.pszNameList, nullptr);
  }
}

// No filters means a null pointer, not an empty array. The assertions guard the indexing below; a
// failing one leaves this helper but not the test that called it.
void ExpectFilters(const std::vector<FilterDesc>& d, uint32_t n, const KVFILTER* r) {
  ASSERT_EQ(n, d.size());
  if (d.empty()) {
    EXPECT_EQ(r, nullptr);
    return;
  }
  ASSERT_NE(r, nullptr);
  for (size_t i = 0; i < d.size(); ++i) ExpectFilter(d[i], r[i]);
}

void ExpectDiskOracle(const DiskOracleDesc& d, const KVDDISKEXNEXTORACLE_MULTI_INSTANCE& r) {
  EQ(fOptions); EQ(ulArchFromTime); EQ(ulArchUntilTime); EQ(uiIncrementalLevel); EQ(uiChannels);
  EQ(uiBackPieceSize); EQ(uiReadRate); EQ(uiFilesPerBackSet); EQ(uiMaxOpenFiles); EQ(uiSetSize);
  EQ(uiBlockSize); EQ(uiCopies); EQ(uiArchLogSel); EQ(uiThread); EQ(uiArchFromSCN);
  EQ(uiArchUntilSCN); EQ(uiArchFromLogSeq); EQ(uiArchUntilLogSeq); EQ(uiWaitForDriveTime);
  EQ(uiMasterJobID); EQ(uiDummyJobID); EQ(uiPadding1); EQ_MEM(pszOpaque);
  // Pairs the string fields with the description by position, so this order has to stay in step
  // with the strings set in DiskOracle.
  const char* got[] = {r.pszOracleUserName, r.pszOraclePwd,    r.pszRManCatOwner,
                       r.pszRManCatPW,      r.pszOffloadHost,  r.pszBackPiecePrefix,
                       r.pszBackPieceSuffix, r.pszArchPattern, r.pszRManScript,
                       r.pszRManBakTag};
  for (size_t i = 0; i < 10; ++i) ExpectStr(d.strings[i], got[i], "disk oracle string");
}

void ExpectNodeOracle(const NodeOracleDesc& d, const KVNODEXNEXTORACLE& r) {
  EQ(ulRestoreTime); EQ(ulRecUntilTime); EQ(ulArchFromTime); EQ(ulArchUntilTime);
  EQ(uiRecUntilSCN); EQ(uiRecUntilLogSeq); EQ(uiChannels); EQ(uiRestoreMethod);
  EQ(uiArchFromSCN); EQ(uiArchUntilSCN); EQ(uiArchFromLogSeq); EQ(uiArchUntilLogSeq);
  EQ(uiThread); EQ(uiRecThread); EQ(uiBlockSize); EQ(uiValBackUpSet); EQ(uiArchLogSel);
  EQ(uiRecoveryType); EQ(uiPadding1); EQ_MEM(reserved);
  const char* got[] = {r.pszOracleUserName, r.pszOraclePwd,  r.pszRManCatOwner, r.pszRManCatPW,
                       r.pszRManScript,     r.pszArchPattern, r.pszRManBakTag};
  for (size_t i = 0; i < 7; ++i) ExpectStr(d.strings[i], got[i], "node oracle string");
}

// File systems whose disks carry a second password. Every entry of HasKey is also in this list;
// the others, such as 11, have the second password but no encryption key.
bool HasPW2(uint16_t fs) {
  for (uint16_t f : {10, 14, 30, 37, 46, 53, 11, 21, 22, 31, 40})
    if (f == fs) return true;
  return false;
}
bool HasKey(uint16_t fs) {
  for (uint16_t f : {10, 14, 30, 37, 46, 53})
    if (f == fs) return true;
  return false;
}

// Compares a disk with its description, including what must not arrive. The password and key
// expectations are replaced by an absent string when the file system does not call for them, even
// though Disk filled them in.
void ExpectDisk(const DiskDesc& d, const KVDDISK& r) {
  EQ(usFileSystem); EQ(usInterleafPriority); EQ_MEM(aucInternal);
  EXPECT_EQ(r.fOptions, WithBit(d.rec.fOptions, KVDDISK_HAS_DISKEX, d.ex.has_value()));
  ExpectStr(d.diskName, r.pszDiskName, "pszDiskName");
  ExpectStr(d.diskPW, r.pszDiskPW, "pszDiskPW");
  ExpectStr(HasPW2(d.rec.usFileSystem) ? d.diskPW2 : std::nullopt, r.pszDiskPW2, "pszDiskPW2");
  ExpectStr(HasKey(d.rec.usFileSystem) ? d.encryptKey : std::nullopt, r.pszEncryptKey,
            "pszEncryptKey");
  EXPECT_EQ(r.pszUserName, nullptr);
  ExpectFilters(d.filters, r.nFilterItems, r.pvFilterList);
  // Has to be an assertion that returns: with a wrong count the loop below would index past the
  // received items.
  ASSERT_EQ(r.nDiskItems, d.items.size());
  for (size_t i = 0; i < d.items.size(); ++i) {
    const auto& di = d.items[i];
    const KVDISKITEM& ri = r.pKVDiskItemList[i];
    EXPECT_EQ(ri.nFiles, di.files.size());
    EXPECT_EQ(ri.fOptions, di.rec.fOptions);
    // Left in wire order by the receiver, unlike fOptions on the line above, so the expectation is
    // swapped.
    EXPECT_EQ(ri.fOptionsEx, bs32(di.rec.fOptionsEx)) << "fOptionsEx as sent";
    EXPECT_EQ(0, memcmp(ri.reserved, di.rec.reserved, sizeof ri.reserved));
    ExpectStr(di.path, ri.pszPath, "pszPath");
    if (di.files.empty())
      EXPECT_EQ(ri.pszFileList, nullptr);
    else
      ExpectNameList(di.files, ri.pszFileList);
  }
  // Compares presence on both sides first. The return that follows is then the correct end for a
  // disk without an extension, and the dereference after it cannot meet a null pointer.
  ASSERT_EQ(r.pKVDDiskEx != nullptr, d.ex.has_value());
  if (!d.ex) return;
  const KVDDISKEX& rx = *r.pKVDDiskEx;
  EXPECT_EQ(rx.nCompareFirstMB, d.ex->rec.nCompareFirstMB);
  EXPECT_EQ(rx.usTapeSequence, d.ex->rec.usTapeSequence);
  EXPECT_EQ(rx.usTapeSession, d.ex->rec.usTapeSession);
  EXPECT_EQ(0, memcmp(rx.reserved, d.ex->rec.reserved, sizeof rx.reserved));
  EXPECT_EQ(rx.fOptions, WithBit(d.ex->rec.fOptions, KVDDISKEX_HAS_ORACLE, d.ex->oracle.has_value()));
  ASSERT_EQ(rx.pvNextExtension != nullptr, d.ex->oracle.has_value());
  if (d.ex->oracle) ExpectDiskOracle(*d.ex->oracle, *rx.pvNextExtension);
}

// The mediaPool argument says whether a disk of file system 46 came earlier in the job. Without
// one, the media-pool name must be null even though the description holds a name.
void ExpectTape(const TapeDesc& d, const KVDTAPE& r, bool mediaPool) {
  EQ(ulTapeID); EQ(ucStreamNum); EQ(ucReserved); EQ(usTapeSeq); EQ(usSessionNum);
  EQ(ulQFABlockNum); EQ(nNewTapeMethod); EQ(nSpanTapeMethod); EQ(nNewTapeTimeout);
  EQ(nSpanTapeTimeout); EQ(usFileSystem); EQ(nPadding1);
  EXPECT_EQ(r.fOptions, WithBit(d.rec.fOptions, KVDTAPE_HAS_TAPEX, d.ex.has_value()));
  ExpectStr(d.deviceGroup, r.pszDeviceGroup, "pszDeviceGroup");
  ExpectStr(d.tapeName, r.pszTapeName, "pszTapeName");
  ExpectStr(d.sessionPW, r.pszSessionPW, "pszSessionPW");
  ExpectStr(d.path, r.pszPath, "pszPath");
  ExpectStr(d.location, r.pszLocation, "pszLocation");
  ExpectStr(mediaPool ? d.mediaPoolName : std::nullopt, r.pszMediaPoolName, "pszMediaPoolName");
  ExpectFilters(d.filters, r.nFilterItems, r.pvFilterList);
  ASSERT_EQ(r.nTapeItems, d.items.size());
  for (size_t i = 0; i < d.items.size(); ++i) {
    const auto& di = d.items[i];
    const KVTAPEITEM& ri = r.pKVTapeItemList[i];
    EXPECT_EQ(ri.ulQFAChunkNum, di.rec.ulQFAChunkNum);
    EXPECT_EQ(ri.usQFAChunkOffset, di.rec.usQFAChunkOffset);
    EXPECT_EQ(ri.nPadding1, di.rec.nPadding1);
    EXPECT_EQ(ri.fOptions, di.rec.fOptions);
    EXPECT_EQ(0, memcmp(ri.reserved, di.rec.reserved, sizeof ri.reserved));
    // Everything up to and including the first '/' goes.
    std::string want = *di.fileOrDir;
    // Cuts at the first slash and not at the last: /usr/local becomes usr/local, and a name
    // without a slash is kept whole.
    if (auto p = want.find('/'); p != std::string::npos) want = want.substr(p + 1);
    EXPECT_EQ(want, Str(ri.pszFileorDir));
  }
  ASSERT_EQ(r.pKVDTapeX != nullptr, d.ex.has_value());
  if (!d.ex) return;
  const KVDTAPEX& rx = *r.pKVDTapeX;
  EXPECT_EQ(rx.ulDBARestoreTime, d.ex->rec.ulDBARestoreTime);
  EXPECT_EQ(0, memcmp(rx.reserved, d.ex->rec.reserved, sizeof rx.reserved));
  EXPECT_EQ(rx.fOptionsEx, bs32(d.ex->rec.fOptionsEx));
  EXPECT_EQ(rx.fOptions, WithBit(d.ex->rec.fOptions, KVDTAPEX_HAS_ORACLE, d.ex->oracle.has_value()));
  ExpectStr(d.ex->dbaUser, rx.pszDBAUser, "pszDBAUser");
  ExpectStr(d.ex->dbaPW, rx.pszDBAPW, "pszDBAPW");
  ASSERT_EQ(rx.pvNextExtension != nullptr, d.ex->oracle.has_value());
  if (d.ex->oracle) ExpectNodeOracle(*d.ex->oracle, *rx.pvNextExtension);
}

void ExpectNode(const NodeDesc& d, const KVNODE& r, bool mediaPool) {
  EQ(usNodeType); EQ(usNodeOS); EQ(usDeviceType); EQ(usInterleafPriority); EQ(usBeforeNodeWait);
  EQ(fOptionsEx); EQ(APGroom.nMonths); EQ(APGroom.nCopies); EQ(APGroom.nFilterItems);
  EQ(APGroom.fOptions); EQ_MEM(APGroom.reserved); EQ_AS16(usPreExitCode); EQ_AS16(nPadding2);
  EXPECT_EQ(r.fOptions, WithBit(d.rec.fOptions, KVNODE_HAS_NODEX, d.ex.has_value()));
  ExpectStr(d.osVer, r.pszNodeOSVer, "pszNodeOSVer");
  ExpectStr(d.nodeName, r.pszNodeName, "pszNodeName");
  ExpectStr(d.nodeAddr, r.pszNodeAddr, "pszNodeAddr");
  ExpectStr(d.userName, r.pszUserName, "pszUserName");
  ExpectStr(d.userPW, r.pszUserPW, "pszUserPW");
  ExpectStr(d.beforeNode, r.pszBeforeNode, "pszBeforeNode");
  ExpectStr(d.afterNode, r.pszAfterNode, "pszAfterNode");
  EXPECT_EQ(r.pszNodeDomain, nullptr);
  EXPECT_EQ(r.pszEncryptKey, nullptr);
  ExpectFilters(d.filters, r.nFilterItems, r.pvFilterList);
  // The described device type decides how the untyped device list is read. For a type with neither
  // disks nor tapes the list must be null, whatever devices the description holds.
  if (KVNodeHasDisks(d.rec.usDeviceType)) {
    ASSERT_EQ(r.nDeviceItems, d.disks.size());
    for (size_t i = 0; i < d.disks.size(); ++i) ExpectDisk(d.disks[i], KVNodeDisks(&r)[i]);
  } else if (KVNodeHasTapes(d.rec.usDeviceType)) {
    ASSERT_EQ(r.nDeviceItems, d.tapes.size());
    for (size_t i = 0; i < d.tapes.size(); ++i) ExpectTape(d.tapes[i], KVNodeTapes(&r)[i], mediaPool);
  } else {
    EXPECT_EQ(r.pvDeviceList, nullptr);
  }
  ASSERT_EQ(r.pKVNodeX != nullptr, d.ex.has_value());
  if (!d.ex) return;
  EXPECT_EQ(0, memcmp(r.pKVNodeX->reserved, d.ex->rec.reserved, sizeof d.ex->rec.reserved));
  EXPECT_EQ(r.pKVNodeX->fOptions,
            WithBit(d.ex->rec.fOptions, KVNODEX_HAS_ORACLE, d.ex->oracle.has_value()));
  ASSERT_EQ(r.pKVNodeX->pvNextExtension != nullptr, d.ex->oracle.has_value());
  if (d.ex->oracle) ExpectNodeOracle(*d.ex->oracle, *r.pKVNodeX->pvNextExtension);
}

// Compares the job extension in two modes. With the staging bit set, the retention and copy fields
// are expected in host order; without it the same fields are expected exactly as sent. The helpers
// c32 and c16 choose the expectation.
void ExpectJobExt(const KVQJDTEX& w, const KVQJDTEX& r) {
  bool staging = w.fOptionsEx & KVQJDTEX_STAGING;
  auto c32 = [&](uint32_t got, uint32_t want, const char* f) {
    EXPECT_EQ(got, staging ? want : bs32(want)) << f;
  };
  auto c16 = [&](uint16_t got, uint16_t want, const char* f) {
    EXPECT_EQ(got, staging ? want : bs16(want)) << f;
  };
  // Expected in host order in both modes, since the staging decision itself depends on this word.
  EXPECT_EQ(r.fOptionsEx, w.fOptionsEx);
  c32(r.ulRetentionTimeForFullBkp, w.ulRetentionTimeForFullBkp, "ulRetentionTimeForFullBkp");
  c32(r.ulRetentionTimeForIncOrDiffBkp, w.ulRetentionTimeForIncOrDiffBkp, "IncOrDiff");
  c32(r.maxNumberOfStreamsToDisk, w.maxNumberOfStreamsToDisk, "maxNumberOfStreamsToDisk");
  c32(r.ulCopyTimeForFullBkp, w.ulCopyTimeForFullBkp, "ulCopyTimeForFullBkp");
  c32(r.ulCopyTimeForIncOrDiffBkp, w.ulCopyTimeForIncOrDiffBkp, "ulCopyTimeForIncOrDiffBkp");
  c32(r.ulMasterJobNo, w.ulMasterJobNo, "ulMasterJobNo");
  c32(r.ulMasterJobExecTime, w.ulMasterJobExecTime, "ulMasterJobExecTime");
  c32(r.ulMasterJobMuxID, w.ulMasterJobMuxID, "ulMasterJobMuxID");
  c32(r.ulRetentionTimeFinalDest, w.ulRetentionTimeFinalDest, "ulRetentionTimeFinalDest");
  c16(r.usDSChunkSize, w.usDSChunkSize, "usDSChunkSize");
  c16(r.nRetriesOnNewTapeForDMJMakeup, w.nRetriesOnNewTapeForDMJMakeup, "nRetries");
  // The interleaving values stay in wire order whether or not staging is set, so they bypass c32
  // and c16.
  EXPECT_EQ(r.InterleafInfo.fOptions, bs32(w.InterleafInfo.fOptions));
  EXPECT_EQ(r.InterleafInfo.usMaxPriority, bs16(w.InterleafInfo.usMaxPriority));
  EXPECT_EQ(r.InterleafInfo.usMaxThreads, bs16(w.InterleafInfo.usMaxThreads));
  EXPECT_EQ(0, memcmp(r.InterleafInfo.reserved, w.InterleafInfo.reserved, 24));
  EXPECT_EQ(0, memcmp(r.reserved1, w.reserved1, sizeof r.reserved1));
  // Reads ten one-byte flags through a pointer to the first one. This relies on the flags standing
  // next to each other in the structure, so a member inserted between them would break the loop.
  const uint8_t* rb = &r.ucCopyPolicyForFull;
  const uint8_t* wb = &w.ucCopyPolicyForFull;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rb[i], wb[i]) << "policy flag " << i;
  EXPECT_EQ(0, memcmp(r.ucWORMMedia, w.ucWORMMedia, 4));
  EXPECT_EQ(0, memcmp(r.agentOpaqueData, w.agentOpaqueData, 32));
  EXPECT_EQ(0, memcmp(r.reserved3, w.reserved3, sizeof r.reserved3));
  EXPECT_EQ(r.fOptions, bs32(w.fOptions));
}

// Compares the whole job record and then goes down into its nodes. Apart from values it checks
// which pointers must stay null and which fields remain in wire order, namely nPadding3 and
// nFilterItems.
void ExpectJobRecord(const JobRecordDesc& d, const KVQJDATATRANSFER& r) {
  EQ(ulJobID); EQ(usJobType); EQ(usJobPosition); EQ(usJobStatus); EQ(nScriptType);
  EQ(usBeforeJobWait); EQ(usJobMethod); EQ(OnConflictMethod); EQ(usAlertFlags);
  EQ(Schedule.dtSubmitted); EQ(Schedule.dtExecuteOn); EQ(Schedule.nMonths); EQ(Schedule.nDays);
  EQ(Schedule.nHours); EQ(Schedule.nMinutes); EQ(Schedule.fSkipWeekdays);
  EQ(Schedule.usScheduleMode); EQ(Schedule.nFilterSchedItems); EQ(Schedule.dtRescheduleTime);
  EQ_MEM(Schedule.reserved);
  EQ(OpenFileInfo.fActions); EQ(OpenFileInfo.fMethods); EQ(OpenFileInfo.nRetryCount);
  EQ(OpenFileInfo.nRetryInterval); EQ_MEM(OpenFileInfo.aucReserved);
  EQ(APInfo.nAPMethod); EQ(APInfo.nPadding1); EQ(APInfo.nPadding2); EQ(APInfo.nKVAPMethod);
  EQ(APInfo.nSaveMonthly); EQ(APInfo.nSaveWeekly); EQ(APInfo.nSaveDaily);
  EQ_AS16(APInfo.nPadding3); EQ_MEM(APInfo.aucInternal); EQ(APInfo.fOptions); EQ(APInfo.nMonths);
  EQ(APInfo.nCopies); EQ(APInfo.dtDefaultExecuteTime);
  EQ(fOptions); EQ_AS32(nFilterItems); EQ(usPreExitCode); EQ(cHostType); EQ(cPadding);
  for (const void* p : {(const void*)r.pvFilterList, (const void*)r.pszUserDomain,
                        (const void*)r.pszUserPW, (const void*)r.pvAlertData,
                        (const void*)r.pszEncryptKey, (const void*)r.Schedule.pFilterSched,
                        (const void*)r.APInfo.pKVAPMethod, (const void*)r.APInfo.pszMediaPoolName,
                        (const void*)r.APInfo.pszSchemeName})
    EXPECT_EQ(p, nullptr) << "ignored pointer fields stay null";
  ExpectStr(d.owner, r.pszOwner, "pszOwner");
  ExpectStr(d.reportFile, r.pszReportFile, "pszReportFile");
  ExpectStr(d.comments, r.pszComments, "pszComments");
  ExpectStr(d.beforeJob, r.pszBeforeJob, "pszBeforeJob");
  ExpectStr(d.afterJob, r.pszAfterJob, "pszAfterJob");
  ASSERT_EQ(r.Schedule.nExecTimes, d.execTimes.size());
  for (size_t i = 0; i < d.execTimes.size(); ++i) EXPECT_EQ(r.Schedule.pulExecTimes[i], d.execTimes[i]);
  ASSERT_EQ(r.Schedule.nExclTimes, d.exclTimes.size());
  for (size_t i = 0; i < d.exclTimes.size(); ++i) EXPECT_EQ(r.Schedule.pulExclTimes[i], d.exclTimes[i]);
  const char* fax[] = {r.FaxInfo.pszServerName, r.FaxInfo.pszUserName, r.FaxInfo.pszUserPW,
                       r.FaxInfo.pszFaxNumber, r.FaxInfo.pszCoverPageFile};
  for (size_t i = 0; i < 5; ++i) ExpectStr(d.fax[i], fax[i], "fax");
  const char* em[] = {r.EmailInfo.pszServerName, r.EmailInfo.pszUserName, r.EmailInfo.pszUserPW,
                      r.EmailInfo.pszMHSDir,     r.EmailInfo.pszMHSId,    r.EmailInfo.pszMHSUserName};
  for (size_t i = 0; i < 6; ++i) ExpectStr(d.email[i], em[i], "email");
  const char* pq[] = {r.PrintQInfo.pszServerName, r.PrintQInfo.pszUserName,
                      r.PrintQInfo.pszUserPW, r.PrintQInfo.pszQueueName};
  for (size_t i = 0; i < 4; ++i) ExpectStr(d.printq[i], pq[i], "print queue");
  ExpectStr(d.setName, r.APInfo.pszSetName, "pszSetName");
  ExpectStr(d.setPW, r.APInfo.pszSetPW, "pszSetPW");
  ExpectStr(d.host, r.pszHost, "pszHost");
  // The media-pool string is honoured after the first disk of file system 46.
  bool pool = false;
  // The flag pool below is carried from node to node in the order of the script, sources first and
  // then destinations, because the receiver's decision about the media-pool string depends on what
  // it has already read.
  ASSERT_EQ(r.nSourceItems, d.sources.size());
  auto scan = [&](const NodeDesc& n) {
    for (const auto& dk : n.disks)
      if (KVNodeHasDisks(n.rec.usDeviceType) && dk.rec.usFileSystem == 46) pool = true;
  };
  for (size_t i = 0; i < d.sources.size(); ++i) {
    // The node is checked before it is scanned, so a disk influences only the nodes after it. In
    // FullJob the second source sets the flag, and the tapes of the destination are then expected
    // to carry POOL-A.
    ExpectNode(d.sources[i], r.pSourceList[i], pool);
    scan(d.sources[i]);
  }
  ASSERT_EQ(r.nDestItems, d.dests.size());
  for (size_t i = 0; i < d.dests.size(); ++i) {
    ExpectNode(d.dests[i], r.pDestList[i], pool);
    scan(d.dests[i]);
  }
  ASSERT_EQ(r.pKVQJDTEx != nullptr, d.ex.has_value());
  if (d.ex) ExpectJobExt(*d.ex, *r.pKVQJDTEx);
}
#undef EQ

// ---- Fixture ------------------------------------------------------------------------
class JobScript : public ::testing::Test {
 protected:
  // Loads the message catalogue and the codec settings before anything is received: the tests
  // compare catalogue texts, and passwords are coded and decoded. The process-wide values a test
  // may change are saved here and put back in TearDown.
  void SetUp() override {
    setenv("QZAGENT_HOME", DZ_SHARE_DIR, 1);
    UagGNLSInitializeSetName(30, DZ_SHARE_DIR);
    ASSERT_EQ(LoadCodecSettings(DZ_SOURCE_DIR "/etc/codec.cfg"), 0) << CodecSettingsError();
    saved_hook_ = SendToFrontEnd1;
    SendToFrontEnd1 = RecordMsg;
    g_msgs.clear();
    // The values follow the member order of Saved: descriptor, encoding type, server platform,
    // debug level.
    saved_ = {tcpfd2, NewENCType, SrvPlatform, debugLevel};
    debugLevel = 0;
    SetSendRecvFunction(1);
  }
  // Frees the script first, so a test that stopped at a failed assertion does not leave its job
  // state to the next one.
  void TearDown() override {
    FreeJobScript();
    SendToFrontEnd1 = saved_hook_;
    tcpfd2 = saved_.fd;
    NewENCType = saved_.enc;
    SrvPlatform = saved_.platform;
    debugLevel = saved_.debug;
  }

  // Plays the server: the bytes go into one end of a socket pair, which is then
  // closed; the agent receives from the other end.
  int Receive(const std::vector<uint8_t>& bytes, unsigned char* rawSH = nullptr) {
    // Writing happens in a thread of its own because a script may be larger than the socket
    // buffer; a write from this thread could then block before the agent had started to read.
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread writer([&] {
      size_t off = 0;
      while (off < bytes.size()) {
        // A stream socket may accept fewer bytes than offered, so the offset advances by what was
        // really written. An error ends the loop, and the agent then sees a shorter script.
        ssize_t w = write(sv[1], bytes.data() + off, bytes.size() - off);
        if (w <= 0) break;
        off += size_t(w);
      }
      // Closing this end gives the agent an end of file after the last byte. Without it, a
      // receiver that waits for more data from a cut-off script would hang, and so would the
      // draining loop.
      close(sv[1]);
    });
    tcpfd2 = sv[0];
    STATISTICS_BLOCK* st = nullptr;
    unsigned char scratch[516];
    // The buffer receives the raw session header and needs room for 516 bytes. Callers that do not
    // want it get a local scratch buffer.
    int rc = PAGGetSTBlock(&st, rawSH ? rawSH : scratch);
    // Whatever the agent did not read is drained so the writer can finish.
    char sink[4096];
    while (read(sv[0], sink, sizeof sink) > 0) {
    }
    // The reading end is closed only after the thread has finished; closing it earlier could make
    // a pending write fail with a broken-pipe signal.
    writer.join();
    close(sv[0]);
    tcpfd2 = -1;
    // On success the returned block must be the global one, which is why the tests go on to
    // inspect KVN_s directly.
    if (rc == 0) {
      EXPECT_EQ(st, KVN_s);
    }
    return rc;
  }

  std::vector<uint8_t> Encode(const JobScriptDesc& d) {
    std::vector<uint8_t> out;
    std::string why;
    EXPECT_TRUE(EncodeJobScript(d, out, &why)) << why;
    return out;
  }

  // Sets the globals the receiver decodes by to those the description was encoded with. Tests that
  // call Receive directly have to set NewENCType themselves when it matters.
  int ReceiveDesc(const JobScriptDesc& d) {
    NewENCType = d.newEncType;
    SrvPlatform = d.srvPlatform;
    return Receive(Encode(d));
  }

 private:
  struct Saved {
    int fd, enc, platform, debug;
  } saved_{};
  LogSendHook saved_hook_ = nullptr;
};

// ---- Round trips ----------------------------------------------------------------------
TEST_F(JobScript, EveryRecordRoundTripsFieldByField) {
  // The encoding type affects how strings travel but not what arrives, so both runs are held to
  // the same expectations.
  for (int enc : {0, 1}) {
    SCOPED_TRACE("NewENCType " + std::to_string(enc));
    JobScriptDesc d = FullJob(enc);
    unsigned char rawSH[516];
    NewENCType = enc;
    ASSERT_EQ(Receive(Encode(d), rawSH), 0);
    ASSERT_NE(KVN_s, nullptr);
    EXPECT_EQ(FrontEndType, 17);

    const KVN_CONFIG& cfg = *KVN_s->pConfig;
    // The configuration values are not converted on reception, so each one is expected swapped.
    EXPECT_EQ(cfg.maxProcess, bs32(d.config->maxProcess));
    EXPECT_EQ(cfg.broadCastFreq, bs32(d.config->broadCastFreq));
    EXPECT_EQ(cfg.flags, bs32(d.config->flags));
    EXPECT_EQ(cfg.cacheBufferThreshold, bs32(d.config->cacheBufferThreshold));
    EXPECT_EQ(cfg.actLogNDays, bs32(d.config->actLogNDays));
    ASSERT_NE(KVN_s->pQJobBuf, nullptr);
    ExpectJobRecord(*d.jobRecord, *KVN_s->pQJobBuf);
    EXPECT_EQ(gStaging, 1);

    // Volume header: the listed fields in host order, the rest as sent.
    const uint8_t* w = d.volumeHeader->data();
    ASSERT_NE(job.vh, nullptr);
    const uint8_t* v = job.vh->bytes;
    std::vector<unsigned> v16 = {0, 2, 30, 32};
    // Adds the 25 two-byte fields at offsets 70 to 118. Together with the four listed above and
    // the two four-byte fields at 120 and 124, these are the header fields whose conversion is
    // checked.
    for (unsigned i = 0; i < 25; ++i) v16.push_back(70 + 2 * i);
    // Reading the result as little-endian and the sent bytes as big-endian gives the same number
    // exactly when the two bytes were swapped in place.
    for (unsigned off : v16) EXPECT_EQ(dz::get_le16(v + off), dz::get_be16(w + off)) << off;
    for (unsigned off : {120u, 124u}) EXPECT_EQ(dz::get_le32(v + off), dz::get_be32(w + off)) << off;
    EXPECT_EQ(0, memcmp(v + 46, w + 46, 24)) << "volume name";
    // Session header: the raw record for the caller; converted, with its tail moved.
    const uint8_t* sw = d.sessionHeader->data();
    EXPECT_EQ(0, memcmp(rawSH, sw, 516));
    ASSERT_NE(job.sh, nullptr);
    const uint8_t* s = job.sh->bytes;
    EXPECT_EQ(dz::get_le32(s + 0), dz::get_be32(sw + 0));
    EXPECT_EQ(dz::get_le32(s + 336), dz::get_be32(sw + 336));
    EXPECT_EQ(dz::get_le16(s + 284), dz::get_be16(sw + 284));
    EXPECT_EQ(dz::get_le16(s + 332), dz::get_be16(sw + 332));
    EXPECT_EQ(0, memcmp(s + 4, sw + 4, 280)) << "root, owner, password, description";
    // The 39 bytes sent at offset 456 are found at 475, that is 19 bytes further on, so the
    // converted header cannot be compared with the sent record as one block.
    EXPECT_EQ(0, memcmp(s + 475, sw + 456, 39)) << "tail";

    ASSERT_NE(job.ap_filter, nullptr);
    ExpectFilter(*d.apFilter, *job.ap_filter);
    EXPECT_EQ(Str(job.target), *d.target);
    FreeJobScript();
  }
}

TEST_F(JobScript, PublishesTheJobState) {
  JobScriptDesc d = FullJob(0);
  ASSERT_EQ(ReceiveDesc(d), 0);
  EXPECT_EQ(KVN_s->jobType, 1u);
  EXPECT_EQ(KVN_s->sessionNumber, d.common.sessionNumber);
  // The block points at the global job and does not hold a copy, so the checks on job below look
  // at the same state that is reachable through KVN_s.
  EXPECT_EQ(KVN_s->backupJobInfo, &job);
  EXPECT_EQ(KVN_s->userLogFd, -1);
  EXPECT_EQ(job.apFlag, d.common.apFlag);
  EXPECT_EQ(job.mode, 0u);
  EXPECT_EQ(job.abortjob, 0);
  EXPECT_EQ(qzqj, KVN_s->pQJobBuf);
  EXPECT_EQ(config, KVN_s->pConfig);
  EXPECT_EQ(KVN_s->tapeSequence, -2) << "the sequence byte of the volume header, signed";
  EXPECT_EQ(job.currentSequenceNumber, -2);
  FreeJobScript();
  // After the release the globals have to be null again, because a pointer left behind would refer
  // to freed memory.
  EXPECT_EQ(KVN_s, nullptr);
  EXPECT_EQ(qzqj, nullptr);
  EXPECT_EQ(job.vh, nullptr);
  FreeJobScript();  // twice is harmless
}

TEST_F(JobScript, JobNodeAndTapeByJobType) {
  // The rows cover valid and out-of-range indexes. Type 9 asks for node 7, which does not exist,
  // and gets no node but still a tape; type 11 asks for device 5 of two and gets a node but no
  // tape; type 4 gets neither.
  struct Case {
    uint32_t jobType, node, device;
    // expected: which node (s = source index, d = dest 0, none) and tape
    char nodeFrom;
    int nodeIndex;
    char tapeFrom;  // 'd': dest node 0 device list, 's': source node tape, '-': none
  } cases[] = {
      {1, 1, 0, 's', 1, 'd'}, {5, 0, 0, 's', 0, 'd'},  {9, 7, 0, '-', 0, 'd'},
      {7, 1, 1, 'd', 0, 's'}, {11, 1, 5, 'd', 0, '-'}, {4, 0, 0, '-', 0, '-'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("job type " + std::to_string(c.jobType));
    JobScriptDesc d = FullJob(0);
    d.common.jobType = c.jobType;
    d.common.currNodeNumber = c.node;
    d.common.currDeviceNumber = c.device;
    auto& j = *d.jobRecord;
    if (c.jobType == 7 || c.jobType == 11) {  // restores read tapes of a source node
      Gen g;
      // Replaces the second source by a tape node, since FullJob gives its sources disks. The
      // destination gets a disk in turn, so the roles of the two sides are exchanged.
      j.sources[1] = Node(g, 1);
      j.sources[1].tapes = {Tape(g), Tape(g)};
      j.dests[0].rec.usDeviceType = 0;
      j.dests[0].disks = {Disk(g, 0)};
    }
    ASSERT_EQ(ReceiveDesc(d), 0);
    const KVQJDATATRANSFER* r = qzqj;
    const KVNODE* wantNode = c.nodeFrom == 's' ? &r->pSourceList[c.nodeIndex]
                             : c.nodeFrom == 'd' ? &r->pDestList[0] : nullptr;
    EXPECT_EQ(job.a, wantNode);
    const KVDTAPE* wantTape = c.tapeFrom == 'd'   ? KVNodeTapes(&r->pDestList[0])
                              : c.tapeFrom == 's' ? &KVNodeTapes(&r->pSourceList[c.node])[c.device]
                                                  : nullptr;
    EXPECT_EQ(job.asdTape, wantTape);
    // The device number is published as sent, even for the row in which it is beyond the end of
    // the tape list.
    EXPECT_EQ(currentDevNo, int(c.device));
    FreeJobScript();
  }
}

TEST_F(JobScript, MinimalScriptAndEmptyStream) {
  JobScriptDesc d;
  d.common.jobType = 4;
  // An empty string is not the same as no string: it is announced and sent, and has to arrive as a
  // buffer, not as null.
  d.target = "";
  ASSERT_EQ(ReceiveDesc(d), 0);
  EXPECT_EQ(KVN_s->pQJobBuf, nullptr);
  EXPECT_EQ(KVN_s->pConfig, nullptr);
  EXPECT_EQ(CountMsg(300200), 1) << "no job record";
  EXPECT_EQ(job.vh, nullptr);
  EXPECT_EQ(job.sh, nullptr);
  EXPECT_EQ(KVN_s->tapeSequence, 0);
  // An empty stream is an 8-byte cleared buffer.
  ASSERT_NE(job.target, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(job.target[i], 0);
}

// ---- Rules that decide what follows ------------------------------------------------------
TEST_F(JobScript, MediaPoolStringOnlyAfterFileSystem46) {
  // The two runs differ in the file system of the single disk, so the media-pool string is the
  // effect of that value alone.
  for (uint16_t fs : {20, 46}) {
    SCOPED_TRACE("file system " + std::to_string(fs));
    Gen g;
    JobScriptDesc d;
    d.common.jobType = 1;
    JobRecordDesc j;
    j.sources = {Node(g, 0)};
    j.sources[0].disks = {Disk(g, fs)};
    j.dests = {Node(g, 1)};
    j.dests[0].tapes = {Tape(g)};
    // Serves as a marker behind the tapes. If the receiver read a media-pool string that was not
    // sent, or left one unread, this string and the target after it would come out wrong.
    j.host = "after the tapes";
    d.jobRecord = j;
    d.target = "end";
    ASSERT_EQ(ReceiveDesc(d), 0);
    const KVDTAPE& t = KVNodeTapes(&qzqj->pDestList[0])[0];
    if (fs == 46)
      EXPECT_EQ(Str(t.pszMediaPoolName), "POOL-A");
    else
      EXPECT_EQ(t.pszMediaPoolName, nullptr);
    // Either way the records after it are read where they start.
    ExpectJobRecord(*d.jobRecord, *qzqj);
    EXPECT_EQ(Str(job.target), "end");
    EXPECT_TRUE(g_msgs.empty()) << g_msgs.front().text;
    FreeJobScript();
  }
}

TEST_F(JobScript, NodeOfUnknownDeviceTypeReceivesNoDevices) {
  Gen g;
  JobScriptDesc d;
  d.common.jobType = 1;
  JobRecordDesc j;
  j.sources = {Node(g, 4)};
  // The count is set although no device records follow. A receiver that trusted it would take the
  // next strings for disks, and the check for an empty message list would fail.
  j.sources[0].rec.nDeviceItems = 3;
  j.sources[0].disks = {Disk(g, 0)};  // not sent: the type has no device list
  d.jobRecord = j;
  ASSERT_EQ(ReceiveDesc(d), 0);
  const KVNODE& n = qzqj->pSourceList[0];
  EXPECT_EQ(n.pvDeviceList, nullptr);
  EXPECT_EQ(KVNodeDisks(&n), nullptr);
  EXPECT_EQ(KVNodeTapes(&n), nullptr);
  ExpectNode(j.sources[0], n, false);
  EXPECT_TRUE(g_msgs.empty());
}

TEST_F(JobScript, JobExtensionConvertsRetentionOnlyForStaging) {
  for (bool staging : {false, true}) {
    SCOPED_TRACE(staging ? "staging" : "not staging");
    JobScriptDesc d = FullJob(0);
    auto& x = *d.jobRecord->ex;
    // The two values differ in the lowest bit alone, which switches the conversion. For 0x00000102
    // this means 0x00000102 with staging and the untouched wire order, 0x02010000, without it.
    x.fOptionsEx = staging ? 0x11 : 0x10;
    x.ulRetentionTimeForFullBkp = 0x00000102;
    ASSERT_EQ(ReceiveDesc(d), 0);
    const KVQJDTEX& r = *qzqj->pKVQJDTEx;
    EXPECT_EQ(r.fOptionsEx, x.fOptionsEx);
    EXPECT_EQ(r.ulRetentionTimeForFullBkp, staging ? 0x00000102u : 0x02010000u);
    ExpectJobExt(x, r);
    EXPECT_EQ(gStaging, staging ? 1 : 0);
    FreeJobScript();
  }
}

// ---- Passwords ------------------------------------------------------------------------
TEST_F(JobScript, PasswordsAreDecodedAndNeverTravelOrLogInTheClear) {
  dztest::TempDir home;
  // Opens a real log in a temporary directory, so that the debug output can be searched afterwards
  // for passwords.
  ASSERT_EQ(AgentLogInit(home.path().c_str(), "uag.log", RecordMsg), 0);
  const uint8_t savedMode = UagDebugMode;
  UagDebugMode = 0x90;
  // These have to match the passwords set by the builders. A text that occurs nowhere in the job
  // would pass every search below without testing anything.
  const char* secrets[] = {"orapw-secret1",  "catpw-secret2",   "rorapw-secret3",
                           "rcatpw-secret4", "diskpw-secret5",  "diskpw2-secret6",
                           "enckey-secret7", "sesspw-secret8",  "nodepw-secret9",
                           "faxpw-secret10", "mailpw-secret11", "printpw-secret12",
                           "setpw-secret13"};
  for (int enc : {0, 1}) {
    SCOPED_TRACE("NewENCType " + std::to_string(enc));
    JobScriptDesc d = FullJob(enc);
    std::vector<uint8_t> wire = Encode(d);
    // Built from a pair of iterators, the string keeps the zero bytes of the script; a
    // construction from a C string would stop at the first one and leave the rest unsearched.
    std::string w(wire.begin(), wire.end());
    for (const char* s : secrets) EXPECT_EQ(w.find(s), std::string::npos) << s << " on the wire";
    // Raised before receiving so that the fields are written to the log as they are read; SetUp
    // had set the level to 0.
    debugLevel = 9;
    NewENCType = enc;
    ASSERT_EQ(Receive(wire), 0);
    // Shows that the passwords were really decoded. Secrecy alone would also be met by a receiver
    // that left them coded.
    ExpectJobRecord(*d.jobRecord, *qzqj);
    FreeJobScript();
  }
  // Closes the log before it is read back, so that the searches see the complete file.
  CloseLogFile();
  UagDebugMode = savedMode;
  std::string log = dztest::ReadFile(home / "logs/uag.log");
  // Guards the searches that follow: in an empty log no password would be found either, and the
  // test would pass for the wrong reason.
  EXPECT_NE(log.find("/export/home/alice"), std::string::npos) << "debug lines were written";
  for (const char* s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << s << " in the log";
  for (const auto& m : g_msgs)
    for (const char* s : secrets) EXPECT_EQ(m.text.find(s), std::string::npos) << s;
}

TEST_F(JobScript, DecodingModesFollowTheServer) {
  // A hand-made node whose password is coded with the simple coding, checked
  // without the encoder: what the agent decodes is what the server coded.
  std::string pw = "pass-word";
  // Starts as a copy so that the buffer already has the right length; the coding then overwrites
  // it with the same number of bytes.
  std::string coded = pw;
  ASSERT_EQ(kv_encrypt(reinterpret_cast<unsigned char*>(coded.data()),
                       reinterpret_cast<const unsigned char*>(pw.data()), int(pw.size())),
            0);
  // If the coding left the text unchanged, the rows below could not tell a decoded string from an
  // undecoded one.
  ASSERT_NE(coded, pw);
  std::vector<uint8_t> out;
  uint8_t ci[132]{};
  dz::put_be32(ci + 0, 1);
  dz::put_be32(ci + 44, 1);  // job record follows
  AppendRecord(out, FSAG_COMMON_INFO, ci, sizeof ci);
  uint8_t jr[292]{};
  dz::put_be32(jr + 12, 1);  // one source node
  AppendRecord(out, FSAG_KVQJDT, jr, sizeof jr);
  uint8_t node[100]{};
  dz::put_be16(node + 32, 4);  // no devices
  dz::put_be32(node + 16, 1);  // user name
  dz::put_be32(node + 20, 1);  // password
  AppendRecord(out, FSAG_KVNODE, node, sizeof node);
  // The strings follow the node record in the order in which the receiver reads them, user name
  // before password. Both carry the same bytes, so any difference in the result comes from how
  // each field is treated.
  AppendStream(out, coded);  // the user name, coded the same way
  AppendStream(out, coded);

  struct Case {
    int enc;
    std::string user, password;
  } cases[] = {
      {0, coded, pw},     // the user name is decoded only with a coding variant
      {2, coded, coded},  // an unknown variant decodes nothing
  };
  for (const Case& c : cases) {
    NewENCType = c.enc;
    ASSERT_EQ(Receive(out), 0);
    EXPECT_EQ(Str(qzqj->pSourceList[0].pszUserName), c.user);
    EXPECT_EQ(Str(qzqj->pSourceList[0].pszUserPW), c.password);
    FreeJobScript();
  }
}

TEST_F(JobScript, NetWareSessionPasswordTravelsInTheClear) {
  Gen g;
  JobScriptDesc d;
  d.srvPlatform = 3;
  d.common.jobType = 7;
  JobRecordDesc j;
  j.sources = {Node(g, 1)};
  j.sources[0].tapes = {Tape(g)};
  d.jobRecord = j;
  std::vector<uint8_t> wire = Encode(d);
  // Looks at the wire itself, since the receiving side alone could not show whether the password
  // had been coded and decoded or sent as it is.
  EXPECT_NE(std::string(wire.begin(), wire.end()).find("sesspw-secret8"), std::string::npos);
  ASSERT_EQ(ReceiveDesc(d), 0);
  EXPECT_EQ(Str(KVNodeTapes(&qzqj->pSourceList[0])[0].pszSessionPW), "sesspw-secret8");
}

// ---- Bad scripts -----------------------------------------------------------------------
TEST_F(JobScript, EveryCutOffScriptIsRefusedOrShortened) {
  std::vector<uint8_t> full = Encode(FullJob(1));
  NewENCType = 1;
  // The packet header of 8 bytes plus the 132 bytes of the common record, 140 in all. Below that
  // length there is no job to speak of and reception fails; from there on it succeeds with
  // whatever arrived.
  const size_t firstRecord = 8 + 132;
  // Tries every length below 600 and then every seventh, which covers the start closely and keeps
  // the number of runs down. The complete script is not among them, so a message is expected for
  // each cut.
  for (size_t cut = 0; cut < full.size(); cut += (cut < 600 ? 1 : 7)) {
    g_msgs.clear();
    std::vector<uint8_t> part(full.begin(), full.begin() + long(cut));
    int rc = Receive(part);
    if (cut < firstRecord) {
      ASSERT_EQ(rc, -1) << cut;
      EXPECT_EQ(KVN_s, nullptr);
      // Demands exactly one report of the failed script, so a repeated message is an error as
      // well.
      EXPECT_EQ(CountMsg(300065), 1) << cut;
    } else {
      ASSERT_EQ(rc, 0) << cut;
      ASSERT_NE(KVN_s, nullptr);
      EXPECT_FALSE(g_msgs.empty()) << "a cut at " << cut << " went unreported";
    }
    FreeJobScript();
  }
}

TEST_F(JobScript, WrongRecordTypesAreRefusedAndSkipped) {
  // The first record of the wrong type fails the script.
  std::vector<uint8_t> out;
  uint8_t junk[132]{};
  AppendRecord(out, FSAG_KVNODE, junk, sizeof junk);
  ASSERT_EQ(Receive(out), -1);
  EXPECT_EQ(CountMsg(300192), 1);
  EXPECT_EQ(CountMsg(300065), 1);

  // A record instead of a string: the string is refused, its packet skipped,
  // and the next record is read where it starts.
  g_msgs.clear();
  out.clear();
  uint8_t ci[132]{};
  dz::put_be32(ci + 36, 1);  // target
  dz::put_be32(ci + 32, 1);  // ap filter
  AppendRecord(out, FSAG_COMMON_INFO, ci, sizeof ci);
  uint8_t f[32]{};
  dz::put_be16(f, KVFILTER_TYPE_FILE);
  dz::put_be32(f + 4, 1);
  dz::put_be32(f + 8, 1);  // name list follows
  AppendRecord(out, FSAG_FILTER, f, sizeof f);
  // The receiver has to pass over the whole packet, header and payload. If it skipped just the
  // header, the filter's bytes would be taken for the next header and the target string would be
  // lost.
  AppendRecord(out, FSAG_FILTER, f, sizeof f);  // where the name list should be
  AppendStream(out, "target");
  ASSERT_EQ(Receive(out), 0);
  EXPECT_EQ(CountMsg(300196), 1);
  EXPECT_TRUE(MsgWithText(300062, SGetStr(300071)));
  ASSERT_NE(job.ap_filter, nullptr);
  // The filter itself survives without its names; losing one string does not discard the record
  // that announced it.
  EXPECT_EQ(job.ap_filter->pszNameList, nullptr);
  EXPECT_EQ(Str(job.target), "target");
}

TEST_F(JobScript, LongPayloadIsCutToItsRecord) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> ci(4000, 0xAB);  // far more than the 132 bytes of the record
  dz::put_be32(ci.data() + 0, 11);
  // The filler would otherwise be read as non-zero presence words and announce records that do not
  // follow. Clearing offsets 24 to 44 leaves the target, set on the next line, as the one thing
  // announced.
  for (unsigned off = 24; off < 48; off += 4) dz::put_be32(ci.data() + off, 0);
  dz::put_be32(ci.data() + 36, 1);  // target
  AppendRecord(out, FSAG_COMMON_INFO, ci.data(), ci.size());
  AppendStream(out, "next record");
  ASSERT_EQ(Receive(out), 0);
  EXPECT_EQ(KVN_s->jobType, 11u);
  // Proves that the surplus payload was consumed: had the receiver read just 132 bytes, the
  // remaining filler would stand where the next header is expected.
  EXPECT_EQ(Str(job.target), "next record");
}

TEST_F(JobScript, CountsWithoutRecordsEndTheirList) {
  // A node that announces four billion disks, and a job record that announces
  // four billion source nodes: each list ends where the records end, with a
  // message, and is left empty.
  struct Case {
    // One count is kept honest while the other is inflated. In the first row the single node
    // survives and loses its disks; in the second the node list itself is dropped, although one
    // node had arrived.
    uint32_t nodes, disks;
    int message;
  } cases[] = {{1, 0xFFFFFFFFu, 300076}, {0xFFFFFFFFu, 1, 300086}};
  for (const Case& c : cases) {
    g_msgs.clear();
    std::vector<uint8_t> out;
    uint8_t ci[132]{};
    dz::put_be32(ci + 0, 1);
    dz::put_be32(ci + 44, 1);
    AppendRecord(out, FSAG_COMMON_INFO, ci, sizeof ci);
    uint8_t jr[292]{};
    dz::put_be32(jr + 12, c.nodes);
    AppendRecord(out, FSAG_KVQJDT, jr, sizeof jr);
    uint8_t node[100]{};
    dz::put_be32(node + 36, c.disks);  // device type 0: disks
    AppendRecord(out, FSAG_KVNODE, node, sizeof node);
    uint8_t disk[52]{};
    AppendRecord(out, FSAG_KVDDISK, disk, sizeof disk);
    ASSERT_EQ(Receive(out), 0);
    ASSERT_NE(qzqj, nullptr);
    EXPECT_TRUE(MsgWithText(300062, SGetStr(c.message))) << c.message;
    if (c.nodes == 1) {
      ASSERT_EQ(qzqj->nSourceItems, 1u);
      EXPECT_EQ(qzqj->pSourceList[0].pvDeviceList, nullptr);
      EXPECT_EQ(qzqj->pSourceList[0].nDeviceItems, 0u);
    } else {
      EXPECT_EQ(qzqj->pSourceList, nullptr);
      EXPECT_EQ(qzqj->nSourceItems, 0u);
    }
    // The current node number is 0, so the first source node is chosen when it exists, and the
    // pointer must be null when the list was emptied.
    EXPECT_EQ(job.a, c.nodes == 1 ? &qzqj->pSourceList[0] : nullptr);
    FreeJobScript();
  }
}

TEST_F(JobScript, TooManyTimesFailOnlyTheirList) {
  JobScriptDesc d = FullJob(0);
  std::vector<uint8_t> wire = Encode(d);
  // Patch the exclusion count of the job record (record 2, offset 56 + 24) to
  // more times than a record can hold; the agent then expects no time record.
  size_t jobRec = 8 + 132 + 8 + 20 + 8;
  // At four bytes for each time, 0x40000000 entries come to 2 to the power of 32 bytes, one more
  // than a 32-bit size can express. The position 176 is three packet headers plus the 132-byte
  // common record and the 20-byte configuration.
  dz::put_be32(wire.data() + jobRec + 56 + 24, 0x40000000u);
  // Drop the exclusion list's record from the wire: find it as the second
  // time-list packet.
  size_t pos = 0, seen = 0;
  while (pos + 8 <= wire.size()) {
    TLI_HEADER h = UnpackTliHeader(wire.data() + pos);
    // The counter advances only on a time-list packet, because the second operand is not evaluated
    // otherwise. The first such packet holds the execution times, the second the exclusions.
    if (h.command == FSAG_TIMELIST && ++seen == 2) {
      // Removes the 8-byte header together with its payload. Leaving the packet in would put a
      // record where the receiver, having refused the count, expects the next item.
      wire.erase(wire.begin() + long(pos), wire.begin() + long(pos + 8 + h.blkOffset));
      break;
    }
    pos += 8 + h.blkOffset;
  }
  // Makes sure that a packet was really removed; otherwise the script under test would not be the
  // one described.
  ASSERT_EQ(seen, 2u);
  ASSERT_EQ(Receive(wire), 0);
  EXPECT_EQ(qzqj->Schedule.nExclTimes, 0u);
  EXPECT_EQ(qzqj->Schedule.pulExclTimes, nullptr);
  EXPECT_TRUE(MsgWithText(300062, SGetStr(300068)));
  // Adjusts the description to the refused list, so that the full comparison shows that nothing
  // else in the job was affected.
  d.jobRecord->exclTimes.clear();
  ExpectJobRecord(*d.jobRecord, *qzqj);
}

TEST_F(JobScript, FailedDiskSecretFailsItsDisk) {
  // A file system 46 disk whose second password record is missing: the disk
  // list goes, the node stays.
  Gen g;
  JobScriptDesc d;
  d.common.jobType = 1;
  JobRecordDesc j;
  j.sources = {Node(g, 0)};
  // File system 11 has a second password but no encryption key. The extensions are dropped as
  // well, here and on the node, because their strings would otherwise come between the password
  // and the end of the script.
  DiskDesc disk = Disk(g, 11);
  disk.ex.reset();
  j.sources[0].disks = {disk};
  j.sources[0].ex.reset();
  d.jobRecord = j;
  std::vector<uint8_t> wire = Encode(d);
  // The last stream before the node's before/after strings is the disk's PW2:
  // turn it into a record of another type.
  size_t pos = 0;
  std::vector<size_t> streams;
  // Steps from packet to packet by the payload length in each header, noting where the strings
  // begin. The condition keeps a full header within the buffer before it is unpacked.
  while (pos + 8 <= wire.size()) {
    TLI_HEADER h = UnpackTliHeader(wire.data() + pos);
    if (h.command == FSAG_STREAM) streams.push_back(pos);
    pos += 8 + h.blkOffset;
  }
  // Streams from the end: after node, before node, PW2.
  ASSERT_GE(streams.size(), 3u);
  // Overwrites the command byte of the packet header and leaves the length alone, so the receiver
  // can still step over the refused packet.
  wire[streams[streams.size() - 3] + 2] = FSAG_FILTER;
  ASSERT_EQ(Receive(wire), 0);
  const KVNODE& n = qzqj->pSourceList[0];
  EXPECT_EQ(n.pvDeviceList, nullptr);
  EXPECT_EQ(n.nDeviceItems, 0u);
  EXPECT_TRUE(MsgWithText(300062, "DiskPW2"));
  // The last string of the script arrives intact, which shows that the receiver stayed in step
  // after giving up the disk.
  EXPECT_EQ(Str(n.pszAfterNode), "/bin/true after");
}

}  // namespace
