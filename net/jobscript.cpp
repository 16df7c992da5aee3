// Job script reception: reads the records of the script from the server,
// rebuilds the record tree in memory and publishes it as the job's state.
//
// Everything here is outside input. A record is read into its block up to the
// block's size and any excess payload is dropped; a list grows only as its
// elements actually arrive, so a count the script cannot back ends the list
// with a message instead of a large allocation; every failure is a message and
// a result.
#include "net/jobscript.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/settings.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"
#include "net/jobscript_wire.h"
#include "net/packet.h"
#include "net/socket.h"
#include "transform/password_codec.h"

// Receives a job script from the server connection and turns its big-endian records into a tree of
// heap blocks. PAGGetSTBlock leads: it frees the previous job, reads the common record, whose
// non-zero words tell which records follow, and calls the PUSHFSAGRecv functions down the tree.
// These end in PUSHFSAGRecv for fixed records and PUSHFSAGRecvSTREAM for strings. The order of the
// reads is the order on the wire and must not change. The globals and this hook get the tree once
// reception has succeeded, and FreeJobScript calls the hook with nulls before it frees the blocks.
JobScriptPublishFn JobScriptPublishHook = nullptr;

namespace {

// Which ones of the tree's top-level blocks this unit allocated, so that they
// are released even when a caller changed the published pointers.
struct Owned {
  STATISTICS_BLOCK* st;
  KVN_CONFIG* cfg;
  KVQJDATATRANSFER* jobrec;
  JOB_VOLUME_HEADER* vh;
  JOB_SESSION_HEADER* sh;
  KVFILTER* apFilter;
  char* target;
};
// Filled block by block during reception, so FreeJobScript can release a half-received job as well
// as a published one.
Owned owned{};

// A disk record of file system 46 turns on the media-pool string of every later
// tape record of the script.
bool mediaPoolOn = false;

// Set by any failed allocation during reception: the whole reception fails.
bool outOfMemory = false;

// Elements allocated at once when a list starts; it doubles from there.
constexpr uint32_t LIST_FIRST_CHUNK = 16;

// The flags value 3 is LOG_FILE | LOG_SERVER, so these failures are seen on the server as well as
// in the local log.
void LogFail(const char* what) { PAGLogMsg(3, 523, 300062, what, ""); }
void LogFailText(int textid) { LogFail(SGetStr(textid)); }
void LogExtFail(const char* ext, const char* part) { PAGLogMsg(3, 523, 300293, ext, part); }
void LogEnter(const char* name) {
  if (debugLevel > 2) PAGLogMsg(1, 0, 300197, name);
}
// A top-level record that did not arrive: the job goes on without it, but says so.
void LogRecordLost(const char* what) {
  PAGLogMsg(3, 523, 0, "(PAGGetSTBlock) the %s record of the job script was not received", what);
}
// Setting the flag here lets callers ignore the result of a failed list: PAGGetSTBlock tests it
// before publishing.
void LogNoMemory(const char* who) {
  outOfMemory = true;
  PAGLogMsg(3, 523, 300029, who, strerror(errno));
}

// The memory comes cleared, so pointers in a new block are null and the Free functions can run on
// it however little was filled in.
template <class T>
T* NewBlock(const char* who, size_t n = 1) {
  void* p = calloc(n, sizeof(T));
  if (!p) LogNoMemory(who);
  return static_cast<T*>(p);
}

// The word is tested for non-zero and nothing else; its value is not used as an address or a
// length.
bool Present(const uint8_t* rec, unsigned off) { return dz::get_be32(rec + off) != 0; }

// Reads and drops n payload bytes so the next header is read where it starts.
int DropPayload(int fd, size_t n) {
  // Works in pieces to need no allocation: 10000 bytes are read as 4096, 4096 and 1808.
  unsigned char scratch[4096];
  while (n > 0) {
    size_t k = n < sizeof scratch ? n : sizeof scratch;
    if (Receive(fd, scratch, k) != 0) return -1;
    n -= k;
  }
  return 0;
}

int RecvHeader(int fd, TLI_HEADER* h) {
  unsigned char raw[TLI_HEADER_SIZE];
  if (Receive(fd, raw, sizeof raw) != 0) return -1;
  *h = UnpackTliHeader(raw);
  return 0;
}

// Decodes a received password or account name in place. A value the codec
// refuses stays as received; the message never shows it.
void DecodeSecret(int mode, char* text, int length, const char* what) {
  // Absent strings arrive here as null with length 0 and are skipped, so callers need no test of
  // their own.
  if (!text || length <= 0) return;
  if (KVQRTEncDcrypt(mode, KV_DECIPHER, reinterpret_cast<unsigned char*>(text), nullptr, length) !=
      0)
    PAGLogMsg(3, 523, 0, "(PAGGetSTBlock) %s of the job script could not be decoded: %s", what,
              CodecSettingsError());
}

// One optional string: received when its presence word is set. Returns 0 when
// absent or received, -1 when it failed (the string stays null).
int RecvOptString(int fd, const uint8_t* rec, unsigned off, char** out, int* length = nullptr) {
  *out = nullptr;
  if (length) *length = 0;
  // A zero word means the sender put no stream on the wire. Reading one anyway would consume the
  // record that follows.
  if (!Present(rec, off)) return 0;
  int n = PUSHFSAGRecvSTREAM(fd, out);
  if (n < 0) return -1;
  if (length) *length = n;
  return 0;
}

// ---- Release ------------------------------------------------------------------
void FreeFilterContents(KVFILTER* f) {
  // Frees what the filter points at but not the filter itself, which may be an element of an
  // array. The other Free...Contents functions keep the same split.
  free(f->pszNameList);
  f->pszNameList = nullptr;
}
// Takes the pointer by reference to clear it. n must be the number of elements really in the list,
// which RecvList ensures by zeroing the count when it fails.
void FreeFilters(KVFILTER*& list, uint32_t n) {
  if (list)
    for (uint32_t i = 0; i < n; ++i) FreeFilterContents(&list[i]);
  free(list);
  list = nullptr;
}

// Takes the addresses of the pointer fields, so each field can be both freed and set to null.
void FreeStrings(char** const* fields, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    free(*fields[i]);
    *fields[i] = nullptr;
  }
}

void FreeDiskOracle(KVDDISKEXNEXTORACLE_MULTI_INSTANCE*& o) {
  if (!o) return;
  char** const s[] = {&o->pszOracleUserName, &o->pszOraclePwd,       &o->pszRManCatOwner,
                      &o->pszRManCatPW,      &o->pszOffloadHost,     &o->pszBackPiecePrefix,
                      &o->pszBackPieceSuffix, &o->pszArchPattern,    &o->pszRManScript,
                      &o->pszRManBakTag};
  FreeStrings(s, std::size(s));
  free(o);
  o = nullptr;
}

void FreeNodeOracle(KVNODEXNEXTORACLE*& o) {
  if (!o) return;
  char** const s[] = {&o->pszOracleUserName, &o->pszOraclePwd,  &o->pszRManCatOwner,
                      &o->pszRManCatPW,      &o->pszRManScript, &o->pszArchPattern,
                      &o->pszRManBakTag};
  FreeStrings(s, std::size(s));
  free(o);
  o = nullptr;
}

void FreeDiskItemContents(KVDISKITEM* it) {
  free(it->pszPath);
  free(it->pszFileList);
  it->pszPath = it->pszFileList = nullptr;
}

// Safe to repeat on the same disk, because each pointer is cleared after its free. That is needed:
// PUSHFSAGRecvDISK releases a failed disk itself, and RecvList then releases the same element
// again.
void FreeDiskContents(KVDDISK* d) {
  char** const s[] = {&d->pszDiskName, &d->pszDiskPW, &d->pszDiskPW2, &d->pszEncryptKey};
  FreeStrings(s, std::size(s));
  FreeFilters(d->pvFilterList, d->nFilterItems);
  if (d->pKVDiskItemList)
    for (uint32_t i = 0; i < d->nDiskItems; ++i) FreeDiskItemContents(&d->pKVDiskItemList[i]);
  free(d->pKVDiskItemList);
  d->pKVDiskItemList = nullptr;
  if (d->pKVDDiskEx) {
    // The Oracle block hangs on the extension, so it must be freed while the extension still
    // exists.
    FreeDiskOracle(d->pKVDDiskEx->pvNextExtension);
    free(d->pKVDDiskEx);
    d->pKVDDiskEx = nullptr;
  }
}

void FreeTapeX(KVDTAPEX*& x) {
  if (!x) return;
  free(x->pszDBAUser);
  free(x->pszDBAPW);
  FreeNodeOracle(x->pvNextExtension);
  free(x);
  x = nullptr;
}

void FreeTapeContents(KVDTAPE* t) {
  char** const s[] = {&t->pszDeviceGroup, &t->pszTapeName, &t->pszSessionPW,
                      &t->pszPath,        &t->pszLocation, &t->pszMediaPoolName};
  FreeStrings(s, std::size(s));
  FreeFilters(t->pvFilterList, t->nFilterItems);
  if (t->pKVTapeItemList)
    for (uint32_t i = 0; i < t->nTapeItems; ++i) free(t->pKVTapeItemList[i].pszFileorDir);
  free(t->pKVTapeItemList);
  t->pKVTapeItemList = nullptr;
  FreeTapeX(t->pKVDTapeX);
}

// pvDeviceList has no type of its own. The node's disk or tape view decides which contents are
// released before the array is freed.
void FreeDeviceList(KVNODE* n) {
  if (!n->pvDeviceList) return;
  if (KVDDISK* d = KVNodeDisks(n))
    for (uint32_t i = 0; i < n->nDeviceItems; ++i) FreeDiskContents(&d[i]);
  else if (KVDTAPE* t = KVNodeTapes(n))
    for (uint32_t i = 0; i < n->nDeviceItems; ++i) FreeTapeContents(&t[i]);
  free(n->pvDeviceList);
  n->pvDeviceList = nullptr;
}

void FreeNodeContents(KVNODE* n) {
  char** const s[] = {&n->pszNodeOSVer, &n->pszNodeName,   &n->pszNodeAddr, &n->pszUserName,
                      &n->pszUserPW,    &n->pszBeforeNode, &n->pszAfterNode};
  FreeStrings(s, std::size(s));
  FreeFilters(n->pvFilterList, n->nFilterItems);
  FreeDeviceList(n);
  // As with disks, the inner extension goes before the block that points at it.
  if (n->pKVNodeX) {
    FreeNodeOracle(n->pKVNodeX->pvNextExtension);
    free(n->pKVNodeX);
    n->pKVNodeX = nullptr;
  }
}

void FreeNodes(KVNODE*& list, uint32_t n) {
  if (list)
    for (uint32_t i = 0; i < n; ++i) FreeNodeContents(&list[i]);
  free(list);
  list = nullptr;
}

// ---- Lists ----------------------------------------------------------------------
// Receives `count` elements with recvOne into a new cleared array that grows as
// elements arrive. On the first failing element the received ones are
// released with freeOne, the list becomes null and its count 0 (a count left
// behind a null list would send readers past it), and -1 is returned.
template <class T, class RecvOne, class FreeOne>
int RecvList(int fd, uint32_t& count, T*& list, const char* who, RecvOne recvOne,
             FreeOne freeOne) {
  list = nullptr;
  if (count == 0) return 0;
  // The first allocation is at most 16 elements whatever count claims.
  uint32_t cap = count < LIST_FIRST_CHUNK ? count : LIST_FIRST_CHUNK;
  T* arr = NewBlock<T>(who, cap);
  if (!arr) {
    count = 0;
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (i == cap) {
      // With count 100 the capacity goes 16, 32, 64, 100. Comparing with count / 2 caps the last
      // step and keeps cap * 2 from overflowing.
      uint32_t ncap = cap > count / 2 ? count : cap * 2;
      T* grown = static_cast<T*>(realloc(arr, size_t(ncap) * sizeof(T)));
      if (!grown) {
        LogNoMemory(who);
        // A failed realloc leaves the old array valid, so the elements received so far are
        // released from it.
        for (uint32_t k = 0; k < i; ++k) freeOne(&arr[k]);
        free(arr);
        count = 0;
        return -1;
      }
      // realloc does not clear the added part, and the release functions depend on null pointers
      // in elements that are not filled yet.
      memset(grown + cap, 0, size_t(ncap - cap) * sizeof(T));
      arr = grown;
      cap = ncap;
    }
    if (recvOne(fd, &arr[i]) != 0) {
      // The range includes element i, since the failing call may have left it partly filled.
      for (uint32_t k = 0; k <= i; ++k) freeOne(&arr[k]);
      free(arr);
      count = 0;
      return -1;
    }
  }
  // The list is handed over after the last element, so the caller sees either a complete list or
  // null.
  list = arr;
  return 0;
}

int RecvFilters(int fd, uint32_t& count, KVFILTER*& list) {
  return RecvList(fd, count, list, "(PUSHFSAGRecvFILTER) ", PUSHFSAGRecvFILTER,
                  FreeFilterContents);
}

// Removes everything up to and including the first '/'.
void StripToFirstSlash(char* s) {
  // "vol/dir/file" becomes "dir/file", and a text without a slash stays as it is. memmove is used
  // because source and target overlap.
  if (!s) return;
  char* slash = strchr(s, '/');
  if (slash) memmove(s, slash + 1, strlen(slash + 1) + 1);
}

// These two lists decide which strings are on the wire for a disk. No file system is in both; one
// in neither has no second password and no key to read.
bool FsHasPW2AndKey(uint16_t fs) {
  return fs == 10 || fs == 14 || fs == 30 || fs == 37 || fs == 46 || fs == 53;
}
bool FsHasPW2Only(uint16_t fs) {
  return fs == 11 || fs == 21 || fs == 22 || fs == 31 || fs == 40;
}

// The session password: coded like the other passwords, except that a NetWare
// server that announced no coding sends it in the clear.
bool SessionPasswordCoded() { return !(SrvPlatform == 3 && NewENCType == 0); }

void PublishNodeAndTape(const NWAG_COMMON_INFO& ci, KVQJDATATRANSFER* jr) {
  // Cleared first, so an unlisted job type or a list that is too short leaves null pointers and
  // not those of an earlier job.
  job.a = nullptr;
  job.asdTape = nullptr;
  if (!jr) return;
  switch (ci.jobType) {
    // For these types the node is the current source node and the tape is the first one of the
    // first destination.
    case 1: case 3: case 5: case 9:
      if (jr->pSourceList && ci.currNodeNumber < jr->nSourceItems)
        job.a = &jr->pSourceList[ci.currNodeNumber];
      if (jr->pDestList && jr->nDestItems > 0) job.asdTape = KVNodeTapes(&jr->pDestList[0]);
      break;
    // Here the roles are reversed: the node is the first destination, and the tape is the current
    // device of the current source node.
    case 7: case 11:
      if (jr->pDestList && jr->nDestItems > 0) job.a = &jr->pDestList[0];
      if (jr->pSourceList && ci.currNodeNumber < jr->nSourceItems) {
        KVNODE* src = &jr->pSourceList[ci.currNodeNumber];
        KVDTAPE* tapes = KVNodeTapes(src);
        // Both current numbers come from the script, so each is checked against its list's count
        // before it is used as an index.
        if (tapes && ci.currDeviceNumber < src->nDeviceItems)
          job.asdTape = &tapes[ci.currDeviceNumber];
      }
      break;
    default:
      break;
  }
}

}  // namespace

// ---- One record ------------------------------------------------------------------
int PUSHFSAGRecv(int fd, unsigned char type, void* buffer, unsigned size) {
  TLI_HEADER h;
  if (RecvHeader(fd, &h) != 0) {
    if (debugLevel > 2) PAGLogMsg(1, 0, 300063, int(type));
    return -1;
  }
  // Taken from each record header that arrives, even when the record type is then found to be
  // wrong.
  FrontEndType = h.status;
  if (h.command != type) {
    PAGLogMsg(3, 523, 300192, int(type), int(h.command));
    // Drop the stray payload so the next record is read from its header.
    DropPayload(fd, h.blkOffset);
    return -1;
  }
  // A record shorter than the block leaves zeros at its end, which read as zero numbers and absent
  // strings.
  memset(buffer, 0, size);
  unsigned n = h.blkOffset;
  // Example: a 300-byte payload for a 256-byte block stores 256 bytes and drops 44, so the next
  // header is read from its start.
  unsigned take = n < size ? n : size;
  if ((take && Receive(fd, buffer, take) != 0) || DropPayload(fd, n - take) != 0) {
    PAGLogMsg(3, 523, 300064, int(n), int(type));
    return -1;
  }
  if (n > size && debugLevel > 2)
    UAG_DEBUG("record type %d: %u payload bytes beyond its %u dropped", int(type), n - size, size);
  // This is the length that was sent and may exceed size. An empty record gives 0, so callers must
  // test for a negative result, not for zero.
  return int(n);
}

int PUSHFSAGRecvSTREAM(int fd, char** pointer) {
  *pointer = nullptr;
  TLI_HEADER h;
  if (RecvHeader(fd, &h) != 0) {
    if (debugLevel > 2) PAGLogMsg(1, 0, 300063, 255);
    return -1;
  }
  unsigned n = h.blkOffset;
  // The eight extra zero bytes terminate the text even if the sender did not. On success the
  // buffer belongs to the caller.
  char* buf = static_cast<char*>(calloc(size_t(n) + 8, 1));
  if (!buf) {
    PAGLogMsg(3, 523, 300029, "(FSAGRecvSTREAM) ", strerror(errno));
    // Even without memory the payload is read off, which keeps the connection at a record
    // boundary.
    DropPayload(fd, n);
    return -1;
  }
  if (h.command != FSAG_STREAM) {
    PAGLogMsg(3, 523, 300196, int(h.command));
    free(buf);
    DropPayload(fd, n);
    return -1;
  }
  if (n && Receive(fd, buf, n) != 0) {
    PAGLogMsg(3, 523, 300064, int(n), 255);
    free(buf);
    return -1;
  }
  *pointer = buf;
  return int(n);
}

int PUSHFSAGRecvTIMELIST(int fd, uint32_t count, uint32_t** list) {
  LogEnter("PUSHFSAGRecvTIMELIST");
  *list = nullptr;
  if (count > jsw::MAX_TIMES) {
    // More times than one record can carry: the script cannot be right.
    PAGLogMsg(3, 523, 0, "(PUSHFSAGRecvTIMELIST) a list of %u times does not fit one record",
              count);
    LogFailText(300068);
    return -1;
  }
  // An empty list still gets one element, so success comes with a non-null pointer.
  uint32_t* times = NewBlock<uint32_t>("(PUSHFSAGRecvTIMELIST) ", count ? count : 1);
  if (!times) return -1;
  unsigned char* raw = reinterpret_cast<unsigned char*>(times);
  if (PUSHFSAGRecv(fd, FSAG_TIMELIST, raw, count * 4) < 0) {
    free(times);
    LogFailText(300068);
    return -1;
  }
  // Converts in place: raw and times are the same memory, and each word is read before it is
  // overwritten. Bytes 00 00 01 2C become 300.
  for (uint32_t i = 0; i < count; ++i) times[i] = dz::get_be32(raw + 4 * i);
  *list = times;
  return 0;
}

int PUSHFSAGRecvFILTER(int fd, KVFILTER* f) {
  LogEnter("PUSHFSAGRecvFILTER");
  *f = KVFILTER{};
  uint8_t b[jsw::FILTER_SIZE];
  if (PUSHFSAGRecv(fd, FSAG_FILTER, b, sizeof b) < 0) {
    LogFailText(300069);
    return -1;
  }
  // Keeps the record as received, before any field is converted.
  memcpy(f->raw, b, sizeof b);
  // The type is read ahead of the other fields because it determines how the rest of the record is
  // laid out.
  uint16_t type = dz::get_be16(b);
  jsw::FilterLayoutFields(jsw::Unpack{b}, *f, type);
  bool known = jsw::FilterHasNameList(type) || type == KVFILTER_TYPE_TIMERANGE ||
               type == KVFILTER_TYPE_ATTRIBUTE;
  // For an unknown type the two bytes keep their received order and are not converted: 00 63 is
  // stored as 0x6300.
  f->usFilterType = known ? type : dz::get_le16(b);
  if (jsw::FilterHasNameList(type) && Present(b, jsw::filter::pszNameList)) {
    if (PUSHFSAGRecvSTREAM(fd, &f->pszNameList) < 0) {
      // Losing the names costs a message but not the filter, which is kept with a null name list.
      LogFailText(type == KVFILTER_TYPE_VOLUME ? 300070 : type == KVFILTER_TYPE_FILE ? 300071
                                                                                   : 300072);
    } else {
      // The names follow each other, each ended by a zero byte; the buffer ends
      // in at least eight zero bytes, so the walk stops at an empty name.
      const char* p = f->pszNameList;
      for (uint32_t i = 0; i < f->nItems && *p; ++i, p += strlen(p) + 1)
        UAG_DEBUG("filter type %d name [%s]", int(type), p);
    }
  }
  return 0;
}

int PUSHFSAGRecvDISKITEM(int fd, KVDISKITEM* it) {
  LogEnter("PUSHFSAGRecvDISKITEM");
  *it = KVDISKITEM{};
  uint8_t b[jsw::KVDISKITEM_SIZE];
  if (PUSHFSAGRecv(fd, FSAG_KVDISKITEM, b, sizeof b) < 0) {
    LogFailText(300073);
    return -1;
  }
  jsw::KvdiskitemFields(jsw::Unpack{b}, *it);
  // Lost strings are reported and left null; the item fails just when its fixed record does.
  if (RecvOptString(fd, b, jsw::kvdiskitem::pszPath, &it->pszPath) < 0) LogFailText(300074);
  // The file list follows whenever there are files, whatever its presence word.
  if (it->nFiles != 0 && PUSHFSAGRecvSTREAM(fd, &it->pszFileList) < 0) LogFailText(300075);
  UAG_DEBUG("disk item: nFiles = [%u], pszPath = [%s]", it->nFiles,
            it->pszPath ? it->pszPath : "");
  return 0;
}

int PUSHFSAGRecvDISKEXNEXTORACLE(int fd, KVDDISKEXNEXTORACLE_MULTI_INSTANCE* o) {
  LogEnter("PUSHFSAGRecvDISKEXNEXTORACLE");
  *o = KVDDISKEXNEXTORACLE_MULTI_INSTANCE{};
  uint8_t b[jsw::DISKEXORACLE_SIZE];
  if (PUSHFSAGRecv(fd, FSAG_DISKEXNEXTORACLE, b, sizeof b) < 0) {
    LogFail("DISKEXORACLE");
    return -1;
  }
  jsw::DiskexOracleFields(jsw::Unpack{b}, *o);
  // The row order is significant: row i has its presence word at strings + 4 * i, so
  // pszRManCatOwner, row 2, is looked up at strings + 8.
  struct {
    char** field;
    const char* name;
    bool secret;
  } const s[] = {{&o->pszOracleUserName, "pszOracleUserName", true},
                 {&o->pszOraclePwd, "pszOraclePwd", true},
                 {&o->pszRManCatOwner, "pszRManCatOwner", true},
                 {&o->pszRManCatPW, "pszRManCatPW", true},
                 {&o->pszOffloadHost, "pszOffloadHost", false},
                 {&o->pszBackPiecePrefix, "pszBackPiecePrefix", false},
                 {&o->pszBackPieceSuffix, "pszBackPieceSuffix", false},
                 {&o->pszArchPattern, "pszArchPattern", false},
                 {&o->pszRManScript, "pszRManScript", false},
                 {&o->pszRManBakTag, "pszRManBakTag", false}};
  for (unsigned i = 0; i < std::size(s); ++i) {
    int len = 0;
    if (RecvOptString(fd, b, jsw::diskexoracle::strings + 4 * i, s[i].field, &len) < 0) {
      LogFail(s[i].name);
      // Strings received so far stay in the block. The caller releases them together with the
      // block.
      return -1;
    }
    // Uses a fixed mode, unlike the node and disk passwords, which follow NewENCType.
    if (s[i].secret) DecodeSecret(KV_MODE_BLOCK, *s[i].field, len, s[i].name);
  }
  return 0;
}

int PUSHFSAGRecvNODEXNEXTORACLE(int fd, KVNODEXNEXTORACLE* o) {
  LogEnter("PUSHFSAGRecvNODEXNEXTORACLE");
  *o = KVNODEXNEXTORACLE{};
  uint8_t b[jsw::NODEXORACLE_SIZE];
  if (PUSHFSAGRecv(fd, FSAG_NODEXNEXTORACLE, b, sizeof b) < 0) {
    LogFail("NODEXORACLE");
    return -1;
  }
  jsw::NodexOracleFields(jsw::Unpack{b}, *o);
  // Wire order of the seven strings; the restore names carry the suffix.
  struct {
    char** field;
    const char* name;
    bool secret;
  } const s[] = {{&o->pszOracleUserName, "pszOracleUserNameRestore", true},
                 {&o->pszOraclePwd, "pszOraclePwdRestore", true},
                 {&o->pszRManCatOwner, "pszRManCatOwnerRestore", true},
                 {&o->pszRManCatPW, "pszRManCatPWRestore", true},
                 {&o->pszRManScript, "pszRManScriptRestore", false},
                 {&o->pszArchPattern, "pszArchPatternRestore", false},
                 {&o->pszRManBakTag, "pszRManBakTagRestore", false}};
  // Strings arrive in the order of the reception rule, which lists the archive
  // pattern before the script.
  const unsigned order[] = {0, 1, 2, 3, 5, 4, 6};
  for (unsigned k = 0; k < std::size(order); ++k) {
    // Two orders meet here: k counts arrivals, while i picks the table row and its presence word.
    // The fifth string to arrive (k = 4) is row 5, pszArchPattern, with its word at strings + 20.
    unsigned i = order[k];
    int len = 0;
    if (RecvOptString(fd, b, jsw::nodexoracle::strings + 4 * i, s[i].field, &len) < 0) {
      LogFail(s[i].name);
      return -1;
    }
    if (s[i].secret) DecodeSecret(KV_MODE_BLOCK, *s[i].field, len, s[i].name);
  }
  return 0;
}

int PUSHFSAGRecvDISK(int fd, KVDDISK* d) {
  LogEnter("PUSHFSAGRecvDISK");
  *d = KVDDISK{};
  uint8_t b[jsw::KVDDISK_SIZE];
  if (PUSHFSAGRecv(fd, FSAG_KVDDISK, b, sizeof b) < 0) {
    LogFailText(300076);
    return -1;
  }
  jsw::KvddiskFields(jsw::Unpack{b}, *d);
  // Must be noted while disks are read, because tape records later in the script depend on it.
  if (d->usFileSystem == 46) mediaPoolOn = true;
  if (RecvOptString(fd, b, jsw::kvddisk::pszDiskName, &d->pszDiskName) < 0) LogFailText(300077);
  int len = 0;
  if (RecvOptString(fd, b, jsw::kvddisk::pszDiskPW, &d->pszDiskPW, &len) < 0) LogFailText(300078);
  // RecvOptString sets len to 0 when the string is absent or fails, so a length left from an
  // earlier string is not used here.
  DecodeSecret(NewENCType, d->pszDiskPW, len, "disk password");
  // The result can be ignored: a failed list is null with count 0, and a memory failure is
  // remembered in outOfMemory.
  RecvFilters(fd, d->nFilterItems, d->pvFilterList);
  RecvList(fd, d->nDiskItems, d->pKVDiskItemList, "(PUSHFSAGRecvDISKITEM) ", PUSHFSAGRecvDISKITEM,
           FreeDiskItemContents);
  // Whether these strings follow depends on the file system number; their presence words are
  // looked at only after that.
  bool pw2 = FsHasPW2AndKey(d->usFileSystem) || FsHasPW2Only(d->usFileSystem);
  if (pw2) {
    if (RecvOptString(fd, b, jsw::kvddisk::pszDiskPW2, &d->pszDiskPW2, &len) < 0) {
      LogFail("DiskPW2");
      // Unlike the first strings, a failed second password or key fails the whole disk, and
      // through RecvList the whole device list of the node.
      FreeDiskContents(d);
      return -1;
    }
    DecodeSecret(KV_MODE_SIMPLE, d->pszDiskPW2, len, "DiskPW2");
  }
  if (FsHasPW2AndKey(d->usFileSystem)) {
    if (RecvOptString(fd, b, jsw::kvddisk::pszEncryptKey, &d->pszEncryptKey, &len) < 0) {
      LogFail("EncryKey");
      FreeDiskContents(d);
      return -1;
    }
    DecodeSecret(KV_MODE_SIMPLE, d->pszEncryptKey, len, "EncryKey");
  }
  // An option bit, not a presence word, announces the extension record.
  if (d->fOptions & KVDDISK_HAS_DISKEX) {
    KVDDISKEX* ex = NewBlock<KVDDISKEX>("(PUSHFSAGRecvDISK) ");
    if (!ex) {
      FreeDiskContents(d);
      return -1;
    }
    uint8_t xb[jsw::KVDDISKEX_SIZE];
    if (PUSHFSAGRecv(fd, FSAG_KVDDISKEX, xb, sizeof xb) < 0) {
      // A lost extension is reported and the disk is kept without it.
      LogExtFail("DISKEX", "");
      free(ex);
    } else {
      jsw::KvddiskexFields(jsw::Unpack{xb}, *ex);
      if (ex->fOptions & KVDDISKEX_HAS_ORACLE) {
        auto* ora = NewBlock<KVDDISKEXNEXTORACLE_MULTI_INSTANCE>("(PUSHFSAGRecvDISK) ");
        if (!ora) {
          // ex is not attached to the disk yet, so FreeDiskContents would not reach it and it is
          // freed separately.
          free(ex);
          FreeDiskContents(d);
          return -1;
        }
        ex->pvNextExtension = ora;
        // Drops the Oracle block alone and clears the pointer to it; the extension remains.
        if (PUSHFSAGRecvDISKEXNEXTORACLE(fd, ora) != 0) FreeDiskOracle(ex->pvNextExtension);
      }
      d->pKVDDiskEx = ex;
    }
  }
  return 0;
}

int PUSHFSAGRecvTAPEITEM(int fd, KVTAPEITEM* it) {
  LogEnter("PUSHFSAGRecvTAPEITEM");
  *it = KVTAPEITEM{};
  uint8_t b[jsw::KVTAPEITEM_SIZE];
  if (PUSHFSAGRecv(fd, FSAG_KVTAPEITEM, b, sizeof b) < 0) {
    LogFailText(300079);
    return -1;
  }
  jsw::KvtapeitemFields(jsw::Unpack{b}, *it);
  if (RecvOptString(fd, b, jsw::kvtapeitem::pszFileorDir, &it->pszFileorDir) < 0)
    LogFailText(300080);
  // Done after reception, so the stored path lacks its first component. A null path is accepted.
  StripToFirstSlash(it->pszFileorDir);
  UAG_DEBUG("tape item: chunk = [%u], offset = [%u], path = [%s]", it->ulQFAChunkNum,
            unsigned(it->usQFAChunkOffset), it->pszFileorDir ? it->pszFileorDir : "");
  return 0;
}

int PUSHFSAGRecvTAPE(int fd, KVDTAPE* t) {
  LogEnter("PUSHFSAGRecvTAPE");
  *t = KVDTAPE{};
  uint8_t b[jsw::KVDTAPE_SIZE];
  if (PUSHFSAGRecv(fd, FSAG_KVDTAPE, b, sizeof b) < 0) {
    LogFailText(300094);
    return -1;
  }
  jsw::KvdtapeFields(jsw::Unpack{b}, *t);
  if (RecvOptString(fd, b, jsw::kvdtape::pszDeviceGroup, &t->pszDeviceGroup) < 0)
    LogFailText(300081);
  if (RecvOptString(fd, b, jsw::kvdtape::pszTapeName, &t->pszTapeName) < 0) LogFailText(300085);
  int len = 0;
  if (RecvOptString(fd, b, jsw::kvdtape::pszSessionPW, &t->pszSessionPW, &len) < 0)
    LogFailText(300084);
  // If the password came in the clear, decoding would garble it, so the step is skipped.
  if (SessionPasswordCoded()) DecodeSecret(NewENCType, t->pszSessionPW, len, "session password");
  RecvFilters(fd, t->nFilterItems, t->pvFilterList);
  RecvList(fd, t->nTapeItems, t->pKVTapeItemList, "(PUSHFSAGRecvTAPEITEM) ", PUSHFSAGRecvTAPEITEM,
           [](KVTAPEITEM* it) { free(it->pszFileorDir); it->pszFileorDir = nullptr; });
  if (RecvOptString(fd, b, jsw::kvdtape::pszPath, &t->pszPath) < 0) LogFailText(300083);
  if (RecvOptString(fd, b, jsw::kvdtape::pszLocation, &t->pszLocation) < 0) LogFailText(300082);
  // With the flag off, the presence word is not even looked at and pszMediaPoolName stays null.
  if (mediaPoolOn &&
      RecvOptString(fd, b, jsw::kvdtape::pszMediaPoolName, &t->pszMediaPoolName) < 0)
    LogFail("MediaPoolName");
  if (t->fOptions & KVDTAPE_HAS_TAPEX) {
    KVDTAPEX* x = NewBlock<KVDTAPEX>("(PUSHFSAGRecvTAPE) ");
    if (!x) {
      FreeTapeContents(t);
      return -1;
    }
    uint8_t xb[jsw::KVDTAPEX_SIZE];
    if (PUSHFSAGRecv(fd, FSAG_KVDTAPEX, xb, sizeof xb) < 0) {
      LogExtFail("TAPEX", "");
      free(x);
      // The tape is complete apart from its extension, so this counts as success.
      return 0;
    }
    jsw::KvdtapexFields(jsw::Unpack{xb}, *x);
    // Attached before its strings are read, so FreeTapeContents can release the extension and its
    // strings if the next allocation fails.
    t->pKVDTapeX = x;
    // The database account travels uncoded.
    if (RecvOptString(fd, xb, jsw::kvdtapex::pszDBAUser, &x->pszDBAUser) < 0)
      LogExtFail("TAPEX", "User");
    if (RecvOptString(fd, xb, jsw::kvdtapex::pszDBAPW, &x->pszDBAPW) < 0)
      LogExtFail("TAPEX", "Password");
    if (x->fOptions & KVDTAPEX_HAS_ORACLE) {
      auto* ora = NewBlock<KVNODEXNEXTORACLE>("(PUSHFSAGRecvTAPE) ");
      if (!ora) {
        FreeTapeContents(t);
        return -1;
      }
      x->pvNextExtension = ora;
      // A failed Oracle record leaves the extension in place with a null pvNextExtension.
      if (PUSHFSAGRecvNODEXNEXTORACLE(fd, ora) != 0) FreeNodeOracle(x->pvNextExtension);
    }
  }
  return 0;
}

int PUSHFSAGRecvKVNODE(int fd, KVNODE* n) {
  LogEnter("PUSHFSAGRecvKVNODE");
  *n = KVNODE{};
  uint8_t b[jsw::KVNODE_SIZE];
  if (PUSHFSAGRecv(fd, FSAG_KVNODE, b, sizeof b) < 0) {
    LogFailText(300086);
    return -1;
  }
  jsw::KvnodeFields(jsw::Unpack{b}, *n);
  if (RecvOptString(fd, b, jsw::kvnode::pszNodeOSVer, &n->pszNodeOSVer) < 0) LogFailText(300088);
  if (RecvOptString(fd, b, jsw::kvnode::pszNodeName, &n->pszNodeName) < 0) LogFailText(300089);
  if (RecvOptString(fd, b, jsw::kvnode::pszNodeAddr, &n->pszNodeAddr) < 0) LogFailText(300090);
  int len = 0;
  if (RecvOptString(fd, b, jsw::kvnode::pszUserName, &n->pszUserName, &len) < 0)
    LogFailText(300087);
  // The user name is decoded when a coding was announced, whereas the password below is passed to
  // the codec even for mode 0.
  if (NewENCType != 0) DecodeSecret(NewENCType, n->pszUserName, len, "node user name");
  if (RecvOptString(fd, b, jsw::kvnode::pszUserPW, &n->pszUserPW, &len) < 0) LogFailText(300091);
  DecodeSecret(NewENCType, n->pszUserPW, len, "node password");
  PAGLogMsg(1, 11, 300198, int(n->nFilterItems));
  RecvFilters(fd, n->nFilterItems, n->pvFilterList);
  // The device type tells which kind of record comes next. The typed local pointer lets RecvList
  // allocate the right element size before the result goes into the untyped field.
  if (KVNodeHasDisks(n->usDeviceType)) {
    KVDDISK* disks = nullptr;
    RecvList(fd, n->nDeviceItems, disks, "(PUSHFSAGRecvDISK) ", PUSHFSAGRecvDISK,
             FreeDiskContents);
    n->pvDeviceList = disks;
  } else if (KVNodeHasTapes(n->usDeviceType)) {
    KVDTAPE* tapes = nullptr;
    RecvList(fd, n->nDeviceItems, tapes, "(PUSHFSAGRecvTAPE) ", PUSHFSAGRecvTAPE,
             FreeTapeContents);
    n->pvDeviceList = tapes;
  }
  // The two node commands come after the device list on the wire, so they cannot be read together
  // with the strings above.
  if (RecvOptString(fd, b, jsw::kvnode::pszBeforeNode, &n->pszBeforeNode) < 0) LogFailText(300092);
  if (RecvOptString(fd, b, jsw::kvnode::pszAfterNode, &n->pszAfterNode) < 0) LogFailText(300093);
  if (n->fOptions & KVNODE_HAS_NODEX) {
    KVNODEX* x = NewBlock<KVNODEX>("(PUSHFSAGRecvKVNODE) ");
    if (!x) {
      // RecvList will release this node once more after the -1; that is harmless, since the
      // pointers are null by then.
      FreeNodeContents(n);
      return -1;
    }
    uint8_t xb[jsw::KVNODEX_SIZE];
    if (PUSHFSAGRecv(fd, FSAG_KVNODEX, xb, sizeof xb) < 0) {
      LogExtFail("KVNODEX", "");
      free(x);
      // The node stays usable without its extension, so the list goes on.
      return 0;
    }
    jsw::KvnodexFields(jsw::Unpack{xb}, *x);
    n->pKVNodeX = x;
    if (x->fOptions & KVNODEX_HAS_ORACLE) {
      auto* ora = NewBlock<KVNODEXNEXTORACLE>("(PUSHFSAGRecvKVNODE) ");
      if (!ora) {
        FreeNodeContents(n);
        return -1;
      }
      x->pvNextExtension = ora;
      if (PUSHFSAGRecvNODEXNEXTORACLE(fd, ora) != 0) FreeNodeOracle(x->pvNextExtension);
    }
  }
  return 0;
}

int PUSHFSAGRecvKVQJDTEX(int fd, KVQJDTEX* ext) {
  LogEnter("PUSHFSAGRecvKVQJDTEX");
  *ext = KVQJDTEX{};
  uint8_t b[jsw::KVQJDTEX_SIZE];
  if (PUSHFSAGRecv(fd, FSAG_KVQJDTEX, b, sizeof b) < 0) {
    LogFailText(300306);
    return -1;
  }
  // This bit is taken straight from the received bytes because the unpacking of the record depends
  // on it.
  bool staging = (dz::get_be32(b + 100) & KVQJDTEX_STAGING) != 0;
  jsw::KvqjdtexFields(jsw::Unpack{b}, *ext, staging);
  // Raised here and cleared by PAGGetSTBlock and FreeJobScript, so it describes the current job.
  if (staging) gStaging = 1;
  return 0;
}

int PUSHFSAGRecvKVQJDT(int fd, KVQJDATATRANSFER* r) {
  LogEnter("PUSHFSAGRecvKVQJDT");
  *r = KVQJDATATRANSFER{};
  uint8_t b[jsw::KVQJDT_SIZE];
  if (PUSHFSAGRecv(fd, FSAG_KVQJDT, b, sizeof b) < 0) {
    LogFailText(300067);
    return -1;
  }
  jsw::KvqjdtFields(jsw::Unpack{b}, *r);
  // The source nodes come first, then the destinations. The order matters for mediaPoolOn too: a
  // disk among the sources affects tapes among the destinations.
  RecvList(fd, r->nSourceItems, r->pSourceList, "(PUSHFSAGRecvKVNODE) ", PUSHFSAGRecvKVNODE,
           FreeNodeContents);
  RecvList(fd, r->nDestItems, r->pDestList, "(PUSHFSAGRecvKVNODE) ", PUSHFSAGRecvKVNODE,
           FreeNodeContents);
  namespace q = jsw::kvqjdt;
  // String failures in the job record leave the string absent and go on.
  RecvOptString(fd, b, q::pszOwner, &r->pszOwner);
  RecvOptString(fd, b, q::pszReportFile, &r->pszReportFile);
  RecvOptString(fd, b, q::pszComments, &r->pszComments);
  RecvOptString(fd, b, q::pszBeforeJob, &r->pszBeforeJob);
  RecvOptString(fd, b, q::pszAfterJob, &r->pszAfterJob);
  KVSCHED& s = r->Schedule;
  // A failed time list is null, so its count is set to 0 to keep readers from walking it.
  if (s.nExecTimes && PUSHFSAGRecvTIMELIST(fd, s.nExecTimes, &s.pulExecTimes) != 0)
    s.nExecTimes = 0;
  if (s.nExclTimes && PUSHFSAGRecvTIMELIST(fd, s.nExclTimes, &s.pulExclTimes) != 0)
    s.nExclTimes = 0;
  int len = 0;
  KVFAXINFO& fx = r->FaxInfo;
  // The presence words of each group lie four bytes apart, in the order in which the strings
  // arrive.
  RecvOptString(fd, b, q::Fax + 0, &fx.pszServerName);
  RecvOptString(fd, b, q::Fax + 4, &fx.pszUserName);
  // One len serves several passwords in turn. Each must be decoded before the next call overwrites
  // it.
  RecvOptString(fd, b, q::Fax + 8, &fx.pszUserPW, &len);
  DecodeSecret(NewENCType, fx.pszUserPW, len, "fax password");
  RecvOptString(fd, b, q::Fax + 12, &fx.pszFaxNumber);
  RecvOptString(fd, b, q::Fax + 16, &fx.pszCoverPageFile);
  KVEMAILINFO& em = r->EmailInfo;
  RecvOptString(fd, b, q::Email + 0, &em.pszServerName);
  RecvOptString(fd, b, q::Email + 4, &em.pszUserName);
  RecvOptString(fd, b, q::Email + 8, &em.pszUserPW, &len);
  DecodeSecret(NewENCType, em.pszUserPW, len, "e-mail password");
  RecvOptString(fd, b, q::Email + 12, &em.pszMHSDir);
  RecvOptString(fd, b, q::Email + 16, &em.pszMHSId);
  RecvOptString(fd, b, q::Email + 20, &em.pszMHSUserName);
  KVPRINTQINFO& pq = r->PrintQInfo;
  RecvOptString(fd, b, q::PrintQ + 0, &pq.pszServerName);
  RecvOptString(fd, b, q::PrintQ + 4, &pq.pszUserName);
  RecvOptString(fd, b, q::PrintQ + 8, &pq.pszUserPW, &len);
  DecodeSecret(NewENCType, pq.pszUserPW, len, "print queue password");
  RecvOptString(fd, b, q::PrintQ + 12, &pq.pszQueueName);
  RecvOptString(fd, b, q::pszSetName, &r->APInfo.pszSetName);
  RecvOptString(fd, b, q::pszSetPW, &r->APInfo.pszSetPW, &len);
  DecodeSecret(NewENCType, r->APInfo.pszSetPW, len, "set password");
  RecvOptString(fd, b, q::pszHost, &r->pszHost);
  // This extension is announced by a presence word, unlike those of nodes, disks and tapes.
  if (Present(b, q::pKVQJDTEx)) {
    KVQJDTEX* ext = NewBlock<KVQJDTEX>("(PUSHFSAGRecvKVQJDT) ");
    if (!ext) {
      FreeKVQJDTContents(r);
      return -1;
    }
    // If the extension fails, its block is freed and pKVQJDTEx stays null, but the job record is
    // kept.
    if (PUSHFSAGRecvKVQJDTEX(fd, ext) != 0)
      free(ext);
    else
      r->pKVQJDTEx = ext;
  }
  return 0;
}

// Empties the record without freeing it and clears the pointers it frees, so a second call does no
// harm. PAGGetSTBlock relies on this when a record that already emptied itself is released again.
void FreeKVQJDTContents(KVQJDATATRANSFER* r) {
  if (!r) return;
  FreeNodes(r->pSourceList, r->nSourceItems);
  FreeNodes(r->pDestList, r->nDestItems);
  char** const s[] = {&r->pszOwner,
                      &r->pszReportFile,
                      &r->pszComments,
                      &r->pszBeforeJob,
                      &r->pszAfterJob,
                      &r->FaxInfo.pszServerName,
                      &r->FaxInfo.pszUserName,
                      &r->FaxInfo.pszUserPW,
                      &r->FaxInfo.pszFaxNumber,
                      &r->FaxInfo.pszCoverPageFile,
                      &r->EmailInfo.pszServerName,
                      &r->EmailInfo.pszUserName,
                      &r->EmailInfo.pszUserPW,
                      &r->EmailInfo.pszMHSDir,
                      &r->EmailInfo.pszMHSId,
                      &r->EmailInfo.pszMHSUserName,
                      &r->PrintQInfo.pszServerName,
                      &r->PrintQInfo.pszUserName,
                      &r->PrintQInfo.pszUserPW,
                      &r->PrintQInfo.pszQueueName,
                      &r->APInfo.pszSetName,
                      &r->APInfo.pszSetPW,
                      &r->pszHost};
  FreeStrings(s, std::size(s));
  free(r->Schedule.pulExecTimes);
  free(r->Schedule.pulExclTimes);
  r->Schedule.pulExecTimes = r->Schedule.pulExclTimes = nullptr;
  free(r->pKVQJDTEx);
  r->pKVQJDTEx = nullptr;
}

// Accepts null: the contents function returns at once and free ignores a null pointer.
void FreeKVQJDT(KVQJDATATRANSFER* r) {
  FreeKVQJDTContents(r);
  free(r);
}

// ---- The whole script ------------------------------------------------------------
int PAGGetSTBlock(STATISTICS_BLOCK** stblock, unsigned char* rawSH) {
  // The previous job must go first, since the code below overwrites the pointers in owned that
  // keep it reachable.
  FreeJobScript();
  const int fd = tcpfd2;
  mediaPoolOn = false;
  outOfMemory = false;
  gStaging = 0;

  auto* st = NewBlock<STATISTICS_BLOCK>("(PAGGetSTBlock) ");
  // The result is 1 here, where nothing has been read from the connection yet. Later failures give
  // -1, and success gives 0.
  if (!st) return 1;

  uint8_t cb[jsw::COMMON_INFO_SIZE];
  if (PUSHFSAGRecv(fd, FSAG_COMMON_INFO, cb, sizeof cb) < 0) {
    PAGLogMsg(3, 523, 300065);
    // st is not in owned yet, so it is freed directly. Without the common record there is no way
    // to know which records follow.
    free(st);
    return -1;
  }
  NWAG_COMMON_INFO ci{};
  jsw::CommonFields(jsw::Unpack{cb}, ci);
  namespace c = jsw::common;
  // These six words are presence marks: each is tested for non-zero to decide whether its record
  // is read.
  ci.vh = dz::get_be32(cb + c::vh);
  ci.sh = dz::get_be32(cb + c::sh);
  ci.ap_filter = dz::get_be32(cb + c::ap_filter);
  ci.target = dz::get_be32(cb + c::target);
  ci.pConfig = dz::get_be32(cb + c::pConfig);
  ci.pQJobBuf = dz::get_be32(cb + c::pQJobBuf);

  // From here on everything received belongs to the job; an allocation failure
  // releases it all.
  owned.st = st;
  // Used for allocation failures. Records that fail to arrive are reported, and reception goes on
  // without them.
  auto fail = [&]() {
    FreeJobScript();
    return -1;
  };

  if (ci.pConfig) {
    owned.cfg = NewBlock<KVN_CONFIG>("(PAGGetSTBlock) ");
    if (!owned.cfg) return fail();
    uint8_t b[jsw::CONFIG_SIZE];
    if (PUSHFSAGRecv(fd, FSAG_KVN_CONFIG, b, sizeof b) < 0) {
      LogRecordLost("configuration");
      free(owned.cfg);
      // Cleared so that a null configuration is published and FreeJobScript does not free the
      // block twice.
      owned.cfg = nullptr;
    } else {
      jsw::ConfigFields(jsw::Unpack{b}, *owned.cfg);
      if (debugLevel > 4) PAGLogMsg(1, 0, 300199, owned.cfg->flags);
    }
  }

  if (ci.pQJobBuf) {
    owned.jobrec = NewBlock<KVQJDATATRANSFER>("(PAGGetSTBlock) ");
    if (!owned.jobrec) return fail();
    if (PUSHFSAGRecvKVQJDT(fd, owned.jobrec) != 0) {
      FreeKVQJDT(owned.jobrec);
      owned.jobrec = nullptr;
    }
  }
  // Reached both when the script announced no job record and when that record failed. The job is
  // still published, with a null pQJobBuf.
  if (!owned.jobrec) PAGLogMsg(3, 523, 300200);

  if (ci.vh) {
    uint8_t b[jsw::VOLUME_HEADER_SIZE];
    if (PUSHFSAGRecv(fd, FSAG_VOLUME_HEADER_REC, b, sizeof b) < 0) {
      LogRecordLost("volume header");
    } else {
      owned.vh = NewBlock<JOB_VOLUME_HEADER>("(PAGGetSTBlock) ");
      if (!owned.vh) return fail();
      namespace v = jsw::vh;
      uint8_t* o = owned.vh->bytes;
      // The whole header is copied first, so text and single bytes are in place; the calls below
      // then rewrite the multi-byte numbers.
      memcpy(o, b, sizeof b);
      // Reads from the received bytes b and writes to the copy o, so the bytes 12 34 become 34 12.
      // The result is little-endian whatever the host's own order.
      auto h16 = [&](unsigned off) { dz::put_le16(o + off, dz::get_be16(b + off)); };
      auto h32 = [&](unsigned off) { dz::put_le32(o + off, dz::get_be32(b + off)); };
      h16(v::formatCode);
      h16(v::signature);
      h16(v::randomID);
      h16(v::sessions);
      for (unsigned i = 0; i < v::nPrevious; ++i) h16(v::previousSessions + 2 * i);
      h32(v::tape_time);
      h32(v::expiration_date);
    }
  }

  if (ci.sh) {
    uint8_t b[jsw::SESSION_HEADER_SIZE];
    if (PUSHFSAGRecv(fd, FSAG_SESSION_HEADER_REC, b, sizeof b) < 0) {
      LogRecordLost("session header");
    } else {
      // The caller gets the header exactly as received, before any conversion. rawSH needs
      // SESSION_HEADER_SIZE bytes and is left untouched when no session header arrives.
      if (rawSH) memcpy(rawSH, b, sizeof b);
      owned.sh = NewBlock<JOB_SESSION_HEADER>("(PAGGetSTBlock) ");
      if (!owned.sh) return fail();
      namespace s = jsw::sh;
      uint8_t* o = owned.sh->bytes;
      // The stored header is not laid out like the received one: the head keeps its offset, while
      // the tail moves from tailFrom to tailTo.
      memcpy(o, b, s::headLength);
      memcpy(o + s::tailTo, b + s::tailFrom, s::tailLength);
      dz::put_le32(o + s::signature, dz::get_be32(b + s::signature));
      dz::put_le32(o + s::startTime, dz::get_be32(b + s::startTime));
      dz::put_le16(o + s::sessionType, dz::get_be16(b + s::sessionType));
      dz::put_le16(o + s::tapeNumber, dz::get_be16(b + s::tapeNumber));
    }
  }

  if (ci.ap_filter) {
    owned.apFilter = NewBlock<KVFILTER>("(PAGGetSTBlock) ");
    if (!owned.apFilter) return fail();
    if (PUSHFSAGRecvFILTER(fd, owned.apFilter) != 0) {
      LogRecordLost("job filter");
      // The filter reads its names as its last step and succeeds even without them, so a failed
      // one has no contents to release.
      free(owned.apFilter);
      owned.apFilter = nullptr;
    }
  }

  if (ci.target && PUSHFSAGRecvSTREAM(fd, &owned.target) < 0) PAGLogMsg(3, 523, 300066);
  // Catches memory failures inside nested lists whose results were ignored. It has to come before
  // publishing, or a job with silently emptied lists would be started.
  if (outOfMemory) return fail();

  // Publish.
  st->jobType = ci.jobType;
  st->sessionNumber = ci.sessionNumber;
  st->pConfig = owned.cfg;
  st->pQJobBuf = owned.jobrec;
  st->userLogFd = -1;
  // Clears fields that are not set below, so nothing from an earlier job survives.
  job = TAPE_JOB_INFO{};
  st->backupJobInfo = &job;
  job.apFlag = ci.apFlag;
  job.mode = ci.mode;
  job.vh = owned.vh;
  job.sh = owned.sh;
  job.ap_filter = owned.apFilter;
  job.target = owned.target;
  // Needs the cleared job and the finished node lists, so it runs after both.
  PublishNodeAndTape(ci, owned.jobrec);
  currentDevNo = int(ci.currDeviceNumber);
  if (owned.vh) {
    // The sequence byte is read as signed: 0xFF gives -1.
    st->tapeSequence = static_cast<signed char>(owned.vh->bytes[VH_SEQUENCE_OFFSET]);
    job.currentSequenceNumber = st->tapeSequence;
  }
  KVN_s = st;
  qzqj = owned.jobrec;
  config = owned.cfg;
  // stblock may be null; the job is then reachable through KVN_s.
  if (stblock) *stblock = st;
  // Called last, so the hook finds the globals already set.
  if (JobScriptPublishHook) JobScriptPublishHook(st, &job, owned.jobrec, owned.cfg);
  return 0;
}

void FreeJobScript() {
  // Comes before the frees, so whoever took the pointers can drop them while the blocks still
  // exist. It is skipped when no job is held.
  if (JobScriptPublishHook && owned.st) JobScriptPublishHook(nullptr, nullptr, nullptr, nullptr);
  FreeKVQJDT(owned.jobrec);
  free(owned.cfg);
  free(owned.vh);
  free(owned.sh);
  // Needs its own null test because it reads through the pointer, unlike free.
  if (owned.apFilter) FreeFilterContents(owned.apFilter);
  free(owned.apFilter);
  free(owned.target);
  free(owned.st);
  // Clearing owned makes a second call harmless, which matters as this runs at the start of each
  // reception and on its failures.
  owned = Owned{};
  KVN_s = nullptr;
  qzqj = nullptr;
  config = nullptr;
  currentDevNo = 0;
  gStaging = 0;
  mediaPoolOn = false;
  // job holds copies of the freed pointers, among them the node and tape inside the job record, so
  // it is cleared as a whole.
  job = TAPE_JOB_INFO{};
}
