// Job script encoder: the records in the order and with the codings the
// receiver expects (net/jobscript.cpp reads what this writes).
#include "net/jobscript_encode.h"

#include <cstring>

#include "common/byteorder.h"
#include "net/jobscript_wire.h"
#include "net/packet.h"
#include "transform/password_codec.h"

namespace jse {

// The payload must already be in wire form, since nothing here converts it. The length is not put
// into the header but handed to AppendTliPacket, whose false result means the payload could not be
// framed.
bool AppendRecord(std::vector<uint8_t>& out, uint8_t type, const void* payload, size_t length,
                  uint16_t status) {
  TLI_HEADER h{};
  h.command = type;
  h.status = status;
  return AppendTliPacket(out, h, payload, length);
}

bool AppendStream(std::vector<uint8_t>& out, const std::string& bytes, uint16_t status) {
  return AppendRecord(out, FSAG_STREAM, bytes.data(), bytes.size(), status);
}

// Every name gets its own zero byte, the last one too: "a" and "bc" give the five bytes a, 0, b,
// c, 0. No names give an empty string, while one empty name gives a single zero byte.
std::string JoinNameList(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) {
    s += n;
    s += '\0';
  }
  return s;
}

namespace {

constexpr uint32_t PRESENT = 1;  // any non-zero presence word will do

// Clears the bit as well as setting it, so an option bit left in the caller's record cannot
// announce an extension that the description does not hold.
void SetBit(uint32_t& word, uint32_t bit, bool on) { word = on ? (word | bit) : (word & ~bit); }

// Walks the description depth first and appends each record followed by what hangs off it. Each
// method copies the caller's record where counts or option bits must be derived, packs the scalars
// into a zeroed block, sets the presence words, appends the block and then sends the strings and
// child records. The receiver reads in a fixed order with no lookahead, so the order of the calls
// is the wire format. Errors do not stop the walk; they are kept in ok_ and why. One object serves
// one run.
class Encoder {
 public:
  Encoder(const JobScriptDesc& d, std::vector<uint8_t>& out) : d_(d), out_(out) {}

  bool Run() {
    uint8_t b[jsw::COMMON_INFO_SIZE]{};
    // The scalars are packed before the presence words are set, here and in the other records, so
    // the derived words stand whatever the packing put at their offsets.
    jsw::CommonFields(jsw::Pack{b}, d_.common);
    namespace c = jsw::common;
    Presence(b, c::vh, d_.volumeHeader.has_value());
    Presence(b, c::sh, d_.sessionHeader.has_value());
    Presence(b, c::ap_filter, d_.apFilter.has_value());
    Presence(b, c::target, d_.target.has_value());
    Presence(b, c::pConfig, d_.config.has_value());
    Presence(b, c::pQJobBuf, d_.jobRecord.has_value());
    Record(FSAG_COMMON_INFO, b, sizeof b);
    if (d_.config) {
      uint8_t cb[jsw::CONFIG_SIZE]{};
      jsw::ConfigFields(jsw::Pack{cb}, *d_.config);
      Record(FSAG_KVN_CONFIG, cb, sizeof cb);
    }
    if (d_.jobRecord) JobRecord(*d_.jobRecord);
    if (d_.volumeHeader)
      Record(FSAG_VOLUME_HEADER_REC, d_.volumeHeader->data(), d_.volumeHeader->size());
    if (d_.sessionHeader)
      Record(FSAG_SESSION_HEADER_REC, d_.sessionHeader->data(), d_.sessionHeader->size());
    if (d_.apFilter) Filter(*d_.apFilter);
    if (d_.target) Stream(*d_.target);
    return ok_;
  }

  std::string why;

 private:
  const JobScriptDesc& d_;
  std::vector<uint8_t>& out_;
  bool ok_ = true;
  // Set by the first disk with file system 46 and never cleared, so it carries over from one node
  // to the next. Source nodes are encoded before destination nodes, so a disk in a source also
  // turns on the media pool name of the destination tapes.
  bool mediaPoolOn_ = false;

  // Keeps only the first reason, because later failures may just follow from it. ok_ never returns
  // to true.
  void Fail(const std::string& reason) {
    if (ok_) why = reason;
    ok_ = false;
  }

  // Offsets count bytes from the start of the record, and each word takes four of them in
  // big-endian order.
  static void Presence(uint8_t* rec, unsigned off, bool present) {
    dz::put_be32(rec + off, present ? PRESENT : 0);
  }

  void Record(uint8_t type, const void* p, size_t n) {
    if (!AppendRecord(out_, type, p, n, d_.nodeType))
      Fail("record type " + std::to_string(type) + " longer than one packet");
  }

  void Stream(const std::string& s) {
    if (!AppendStream(out_, s, d_.nodeType))
      Fail("string or list of " + std::to_string(s.size()) + " bytes longer than one packet");
  }

  // Tests whether the string is there, not whether it has text: an empty string still goes out as
  // a stream of length zero, matching its non-zero presence word.
  void OptStream(const OptString& s) {
    if (s) Stream(*s);
  }

  // The coded form of a password or account name for KVQRTEncDcrypt's mode. The
  // block coding works on whole 8-byte blocks, so its text is padded with
  // zero bytes and sent in full.
  void Secret(int mode, const OptString& s) {
    if (!s) return;
    // Any mode other than these two sends the text unchanged and without padding.
    if (mode != KV_MODE_SIMPLE && mode != KV_MODE_BLOCK) return Stream(*s);
    std::string buf = *s;
    size_t len = buf.size();
    // Rounds up to whole blocks: with 8-byte blocks, 11 bytes become (11 + 7) / 8 * 8 = 16, while
    // 16 stays 16 and 0 stays 0.
    if (mode == KV_MODE_BLOCK) len = (len + KV_BLOCK_LEN - 1) / KV_BLOCK_LEN * KV_BLOCK_LEN;
    // The coding is done in place, with one spare block of zero bytes behind the text. The resize
    // after the call drops the spare so that only len bytes are sent.
    buf.resize(len + KV_BLOCK_LEN, '\0');
    // An empty secret skips the codec and goes out as an empty stream, so it cannot fail for lack
    // of settings.
    if (len && KVQRTEncDcrypt(mode, KV_ENCIPHER, reinterpret_cast<unsigned char*>(buf.data()),
                              nullptr, int(len)) != 0) {
      Fail(std::string("password coding refused: ") + CodecSettingsError());
      // No stream is sent here although the presence word is already out, so the script no longer
      // matches its own records. Run reports this by returning false.
      return;
    }
    buf.resize(len);
    Stream(buf);
  }

  template <class T>
  uint32_t Count(const std::vector<T>& v) {
    return uint32_t(v.size());
  }

  void Filter(const FilterDesc& f) {
    KVFILTER rec = f.rec;
    uint16_t type = rec.usFilterType;
    bool names = jsw::FilterHasNameList(type);
    // Only name-list layouts have their count derived; for the other types the record's own fields
    // are packed as they are.
    if (names) rec.nItems = Count(f.names);
    uint8_t b[jsw::FILTER_SIZE]{};
    // The type word is written on its own because it selects the layout that the next call packs.
    dz::put_be16(b, type);
    jsw::FilterLayoutFields(jsw::Pack{b}, rec, type);
    // Offset 8 belongs to other fields in the other layouts.
    if (names) Presence(b, jsw::filter::pszNameList, f.sendNameList);
    Record(FSAG_FILTER, b, sizeof b);
    // With sendNameList false, three names still give nItems 3, but the presence word is 0 and no
    // stream follows.
    if (names && f.sendNameList) Stream(JoinNameList(f.names));
  }

  void Filters(const std::vector<FilterDesc>& v) {
    for (const auto& f : v) Filter(f);
  }

  void DiskItem(const DiskItemDesc& it) {
    KVDISKITEM rec = it.rec;
    rec.nFiles = Count(it.files);
    uint8_t b[jsw::KVDISKITEM_SIZE]{};
    jsw::KvdiskitemFields(jsw::Pack{b}, rec);
    Presence(b, jsw::kvdiskitem::pszPath, it.path.has_value());
    // An explicit fileListWord changes this word only. The stream below depends on the file count,
    // so a word of 0 with two files still sends both names.
    dz::put_be32(b + jsw::kvdiskitem::pszFileList,
                 it.fileListWord.value_or(it.files.empty() ? 0 : PRESENT));
    Record(FSAG_KVDISKITEM, b, sizeof b);
    OptStream(it.path);
    if (rec.nFiles) Stream(JoinNameList(it.files));
  }

  void DiskOracle(const DiskOracleDesc& o) {
    uint8_t b[jsw::DISKEXORACLE_SIZE]{};
    jsw::DiskexOracleFields(jsw::Pack{b}, o.rec);
    // The strings' presence words lie side by side in record order, four bytes each, so string 7
    // has its word 28 bytes after the first.
    for (unsigned i = 0; i < o.strings.size(); ++i)
      Presence(b, jsw::diskexoracle::strings + 4 * i, o.strings[i].has_value());
    Record(FSAG_DISKEXNEXTORACLE, b, sizeof b);
    for (unsigned i = 0; i < o.strings.size(); ++i) {
      // The first four strings, the two account names and their passwords, take the block coding
      // whatever newEncType says.
      if (i < 4)
        Secret(KV_MODE_BLOCK, o.strings[i]);
      else
        OptStream(o.strings[i]);
    }
  }

  void NodeOracle(const NodeOracleDesc& o) {
    uint8_t b[jsw::NODEXORACLE_SIZE]{};
    jsw::NodexOracleFields(jsw::Pack{b}, o.rec);
    // Presence words keep the record order even though the streams below are sent in a different
    // one.
    for (unsigned i = 0; i < o.strings.size(); ++i)
      Presence(b, jsw::nodexoracle::strings + 4 * i, o.strings[i].has_value());
    Record(FSAG_NODEXNEXTORACLE, b, sizeof b);
    // The archive pattern goes before the script.
    const unsigned order[] = {0, 1, 2, 3, 5, 4, 6};
    for (unsigned i : order) {
      if (i < 4)
        Secret(KV_MODE_BLOCK, o.strings[i]);
      else
        OptStream(o.strings[i]);
    }
  }

  // The file system number decides which extra secrets of a disk are sent: 10 sends the second
  // password and the key, 11 only the second password, and 12 neither.
  static bool FsHasPW2AndKey(uint16_t fs) {
    return fs == 10 || fs == 14 || fs == 30 || fs == 37 || fs == 46 || fs == 53;
  }
  static bool FsHasPW2Only(uint16_t fs) {
    return fs == 11 || fs == 21 || fs == 22 || fs == 31 || fs == 40;
  }

  void Disk(const DiskDesc& d) {
    KVDDISK rec = d.rec;
    rec.nFilterItems = Count(d.filters);
    rec.nDiskItems = Count(d.items);
    SetBit(rec.fOptions, KVDDISK_HAS_DISKEX, d.ex.has_value());
    uint8_t b[jsw::KVDDISK_SIZE]{};
    jsw::KvddiskFields(jsw::Pack{b}, rec);
    namespace k = jsw::kvddisk;
    Presence(b, k::pszDiskName, d.diskName.has_value());
    Presence(b, k::pszDiskPW, d.diskPW.has_value());
    Presence(b, k::pvFilterList, !d.filters.empty());
    Presence(b, k::pKVDiskItemList, !d.items.empty());
    Presence(b, k::pszDiskPW2, d.diskPW2.has_value());
    Presence(b, k::pszEncryptKey, d.encryptKey.has_value());
    Presence(b, k::pKVDDiskEx, d.ex.has_value());
    Record(FSAG_KVDDISK, b, sizeof b);
    if (rec.usFileSystem == 46) mediaPoolOn_ = true;
    OptStream(d.diskName);
    Secret(d_.newEncType, d.diskPW);
    Filters(d.filters);
    for (const auto& it : d.items) DiskItem(it);
    // The presence words above do not look at the file system, so a second password given for file
    // system 12 is announced but not sent. Both secrets use the simple mode, unlike diskPW, which
    // follows newEncType.
    if (FsHasPW2AndKey(rec.usFileSystem) || FsHasPW2Only(rec.usFileSystem))
      Secret(KV_MODE_SIMPLE, d.diskPW2);
    if (FsHasPW2AndKey(rec.usFileSystem)) Secret(KV_MODE_SIMPLE, d.encryptKey);
    if (d.ex) {
      KVDDISKEX x = d.ex->rec;
      SetBit(x.fOptions, KVDDISKEX_HAS_ORACLE, d.ex->oracle.has_value());
      uint8_t xb[jsw::KVDDISKEX_SIZE]{};
      jsw::KvddiskexFields(jsw::Pack{xb}, x);
      Presence(xb, jsw::kvddiskex::pvNextExtension, d.ex->oracle.has_value());
      Record(FSAG_KVDDISKEX, xb, sizeof xb);
      if (d.ex->oracle) DiskOracle(*d.ex->oracle);
    }
  }

  void TapeItem(const TapeItemDesc& it) {
    uint8_t b[jsw::KVTAPEITEM_SIZE]{};
    jsw::KvtapeitemFields(jsw::Pack{b}, it.rec);
    Presence(b, jsw::kvtapeitem::pszFileorDir, it.fileOrDir.has_value());
    Record(FSAG_KVTAPEITEM, b, sizeof b);
    OptStream(it.fileOrDir);
  }

  void Tape(const TapeDesc& t) {
    KVDTAPE rec = t.rec;
    rec.nFilterItems = Count(t.filters);
    rec.nTapeItems = Count(t.items);
    SetBit(rec.fOptions, KVDTAPE_HAS_TAPEX, t.ex.has_value());
    uint8_t b[jsw::KVDTAPE_SIZE]{};
    jsw::KvdtapeFields(jsw::Pack{b}, rec);
    namespace k = jsw::kvdtape;
    Presence(b, k::pszDeviceGroup, t.deviceGroup.has_value());
    Presence(b, k::pszTapeName, t.tapeName.has_value());
    Presence(b, k::pszSessionPW, t.sessionPW.has_value());
    Presence(b, k::pvFilterList, !t.filters.empty());
    Presence(b, k::pKVTapeItemList, !t.items.empty());
    Presence(b, k::pszPath, t.path.has_value());
    Presence(b, k::pszLocation, t.location.has_value());
    Presence(b, k::pszMediaPoolName, t.mediaPoolName.has_value());
    Presence(b, k::pKVDTapeX, t.ex.has_value());
    Record(FSAG_KVDTAPE, b, sizeof b);
    OptStream(t.deviceGroup);
    OptStream(t.tapeName);
    // Platform 3 with variant 0 gets the session password as given; for every other pairing Secret
    // chooses the coding from newEncType.
    if (d_.srvPlatform == 3 && d_.newEncType == 0)
      OptStream(t.sessionPW);
    else
      Secret(d_.newEncType, t.sessionPW);
    Filters(t.filters);
    for (const auto& it : t.items) TapeItem(it);
    OptStream(t.path);
    OptStream(t.location);
    if (mediaPoolOn_) OptStream(t.mediaPoolName);
    if (t.ex) {
      KVDTAPEX x = t.ex->rec;
      SetBit(x.fOptions, KVDTAPEX_HAS_ORACLE, t.ex->oracle.has_value());
      uint8_t xb[jsw::KVDTAPEX_SIZE]{};
      jsw::KvdtapexFields(jsw::Pack{xb}, x);
      Presence(xb, jsw::kvdtapex::pszDBAUser, t.ex->dbaUser.has_value());
      Presence(xb, jsw::kvdtapex::pszDBAPW, t.ex->dbaPW.has_value());
      Presence(xb, jsw::kvdtapex::pvNextExtension, t.ex->oracle.has_value());
      Record(FSAG_KVDTAPEX, xb, sizeof xb);
      // Both strings go out as given, the password included, because the receiver does not decode
      // them.
      OptStream(t.ex->dbaUser);
      OptStream(t.ex->dbaPW);
      if (t.ex->oracle) NodeOracle(*t.ex->oracle);
    }
  }

  void Node(const NodeDesc& n) {
    KVNODE rec = n.rec;
    rec.nFilterItems = Count(n.filters);
    // At most one of the two is true. A vector that does not fit the device type is left out
    // without an error: tapes given for type 0 are neither counted nor sent.
    bool disks = KVNodeHasDisks(rec.usDeviceType), tapes = KVNodeHasTapes(rec.usDeviceType);
    if (disks) rec.nDeviceItems = Count(n.disks);
    if (tapes) rec.nDeviceItems = Count(n.tapes);
    SetBit(rec.fOptions, KVNODE_HAS_NODEX, n.ex.has_value());
    uint8_t b[jsw::KVNODE_SIZE]{};
    jsw::KvnodeFields(jsw::Pack{b}, rec);
    namespace k = jsw::kvnode;
    Presence(b, k::pszNodeOSVer, n.osVer.has_value());
    Presence(b, k::pszNodeName, n.nodeName.has_value());
    Presence(b, k::pszNodeAddr, n.nodeAddr.has_value());
    Presence(b, k::pszUserName, n.userName.has_value());
    Presence(b, k::pszUserPW, n.userPW.has_value());
    Presence(b, k::pvFilterList, !n.filters.empty());
    // Taken from the count rather than the vectors, so a node of type 4 with nDeviceItems 2 still
    // gets a non-zero word.
    Presence(b, k::pvDeviceList, rec.nDeviceItems != 0);
    Presence(b, k::pszBeforeNode, n.beforeNode.has_value());
    Presence(b, k::pszAfterNode, n.afterNode.has_value());
    Presence(b, k::pKVNodeX, n.ex.has_value());
    Record(FSAG_KVNODE, b, sizeof b);
    OptStream(n.osVer);
    OptStream(n.nodeName);
    OptStream(n.nodeAddr);
    // The account name is coded only for a non-zero variant, whereas the password below goes
    // through Secret for variant 0 too.
    if (d_.newEncType != 0)
      Secret(d_.newEncType, n.userName);
    else
      OptStream(n.userName);
    Secret(d_.newEncType, n.userPW);
    Filters(n.filters);
    if (disks)
      for (const auto& d : n.disks) Disk(d);
    if (tapes)
      for (const auto& t : n.tapes) Tape(t);
    OptStream(n.beforeNode);
    OptStream(n.afterNode);
    if (n.ex) {
      KVNODEX x = n.ex->rec;
      SetBit(x.fOptions, KVNODEX_HAS_ORACLE, n.ex->oracle.has_value());
      uint8_t xb[jsw::KVNODEX_SIZE]{};
      jsw::KvnodexFields(jsw::Pack{xb}, x);
      Presence(xb, jsw::kvnodex::pvNextExtension, n.ex->oracle.has_value());
      Record(FSAG_KVNODEX, xb, sizeof xb);
      if (n.ex->oracle) NodeOracle(*n.ex->oracle);
    }
  }

  // Packs four big-endian bytes per time, so three times make a 12-byte record. The callers skip
  // empty lists, for which no record is sent.
  void TimeList(const std::vector<uint32_t>& times) {
    std::vector<uint8_t> b(times.size() * 4);
    for (size_t i = 0; i < times.size(); ++i) dz::put_be32(b.data() + 4 * i, times[i]);
    Record(FSAG_TIMELIST, b.data(), b.size());
  }

  void JobRecord(const JobRecordDesc& j) {
    KVQJDATATRANSFER rec = j.rec;
    rec.nSourceItems = Count(j.sources);
    rec.nDestItems = Count(j.dests);
    // The schedule counts exec times in 16 bits, so 65536 of them would be announced as 0. The
    // return comes before any part of the job record is appended; the excluded times have a 32-bit
    // count and need no such check.
    if (j.execTimes.size() > 0xFFFF) return Fail("more exec times than the schedule can count");
    rec.Schedule.nExecTimes = uint16_t(j.execTimes.size());
    rec.Schedule.nExclTimes = Count(j.exclTimes);
    uint8_t b[jsw::KVQJDT_SIZE]{};
    jsw::KvqjdtFields(jsw::Pack{b}, rec);
    namespace q = jsw::kvqjdt;
    Presence(b, q::pSourceList, !j.sources.empty());
    Presence(b, q::pDestList, !j.dests.empty());
    // Listed in the order of their presence words, which start at pszOwner: comments, at index 2,
    // has its word 8 bytes on. The same array later drives the streams, so both orders stay in
    // step.
    const OptString* head[] = {&j.owner, &j.reportFile, &j.comments, &j.beforeJob, &j.afterJob};
    for (unsigned i = 0; i < 5; ++i) Presence(b, q::pszOwner + 4 * i, head[i]->has_value());
    Presence(b, q::pulExecTimes, !j.execTimes.empty());
    Presence(b, q::pulExclTimes, !j.exclTimes.empty());
    for (unsigned i = 0; i < j.fax.size(); ++i) Presence(b, q::Fax + 4 * i, j.fax[i].has_value());
    Presence(b, q::pKVQJDTEx, j.ex.has_value());
    for (unsigned i = 0; i < j.email.size(); ++i)
      Presence(b, q::Email + 4 * i, j.email[i].has_value());
    for (unsigned i = 0; i < j.printq.size(); ++i)
      Presence(b, q::PrintQ + 4 * i, j.printq[i].has_value());
    Presence(b, q::pszSetName, j.setName.has_value());
    Presence(b, q::pszSetPW, j.setPW.has_value());
    Presence(b, q::pszHost, j.host.has_value());
    Record(FSAG_KVQJDT, b, sizeof b);
    for (const auto& n : j.sources) Node(n);
    for (const auto& n : j.dests) Node(n);
    for (const OptString* s : head) OptStream(*s);
    if (!j.execTimes.empty()) TimeList(j.execTimes);
    if (!j.exclTimes.empty()) TimeList(j.exclTimes);
    // The third string of the fax, e-mail and print-queue groups is the password.
    for (unsigned i = 0; i < j.fax.size(); ++i)
      i == 2 ? Secret(d_.newEncType, j.fax[i]) : OptStream(j.fax[i]);
    for (unsigned i = 0; i < j.email.size(); ++i)
      i == 2 ? Secret(d_.newEncType, j.email[i]) : OptStream(j.email[i]);
    for (unsigned i = 0; i < j.printq.size(); ++i)
      i == 2 ? Secret(d_.newEncType, j.printq[i]) : OptStream(j.printq[i]);
    OptStream(j.setName);
    Secret(d_.newEncType, j.setPW);
    OptStream(j.host);
    if (j.ex) {
      uint8_t xb[jsw::KVQJDTEX_SIZE]{};
      // The staging bit is passed on because it decides how the retention, copy and master-job
      // fields are treated.
      jsw::KvqjdtexFields(jsw::Pack{xb}, *j.ex, (j.ex->fOptionsEx & KVQJDTEX_STAGING) != 0);
      Record(FSAG_KVQJDTEX, xb, sizeof xb);
    }
  }
};

}  // namespace

// Appends to out without clearing it. After a false result out can hold part of a script, which
// the caller must not send. why is written only on failure and may be null.
bool EncodeJobScript(const JobScriptDesc& job, std::vector<uint8_t>& out, std::string* why) {
  Encoder e(job, out);
  bool ok = e.Run();
  if (!ok && why) *why = e.why;
  return ok;
}

}  // namespace jse
