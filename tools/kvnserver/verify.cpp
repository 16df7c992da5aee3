/*
 * Checks a store's sessions against the catalogue and against their own record formats, printing
 * each problem it finds and turning the count into an exit status. VerifyStore sets up the session
 * cipher when a password is given, then Checker::Run takes the sessions one by one: cheap checks
 * of media size and object positions first, and, if whole reading is asked for, a walk through a
 * SessionBytes view by Records for native formats or Archive for tar and cpio. CheckSessionRecords
 * runs the record walk without querying a catalogue, and MeasureAbandoned uses the same walk to
 * rebuild object rows from media. A pointer from At on a windowed view holds only until the next
 * At, so callers finish with a piece, or copy it, before asking for another.
 */
#include "tools/kvnserver/verify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "common/byteorder.h"
#include "tape/qfa.h"
#include "tape/records.h"
#include "tools/kvnserver/media.h"
#include "tools/kvnserver/session_walk.h"
#include "transform/checksum.h"
#include "transform/cipher.h"
#include "transform/compress.h"

namespace kvn {
namespace {

// One counted problem is enough for kDamaged. kCannotRun is kept for a named session the catalogue
// does not have and for a cipher that cannot be set up.
constexpr int kSound = 0, kDamaged = 1, kCannotRun = 3;

// A sealed session up to this size is opened whole in memory to walk its
// records (an abandoned one's too); a larger one through a window of this
// many bytes.
constexpr uint64_t kMaxOpenedSession = kVerifyOpenedWhole;
// 4 MiB: what a refill of the window reads, unless more is asked for at once or the session ends
// sooner.
constexpr size_t kWalkWindow = 4 << 20;

// A plain media file mapped whole, read only.
class MappedFile {
 public:
  ~MappedFile() {
    if (data_) munmap(data_, size_);
  }
  // Call once per object, since a second mapping would replace the first without releasing it. The
  // error text is made before close, which could change errno. An empty file succeeds with nothing
  // mapped, because mmap refuses a length of zero.
  bool Map(const std::string& path, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      *error = "cannot open media file " + path + ": " + strerror(errno);
      if (fd >= 0) close(fd);
      return false;
    }
    size_ = size_t(st.st_size);
    if (size_ > 0) {
      void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        *error = "cannot read media file " + path + ": " + strerror(errno);
        close(fd);
        return false;
      }
      data_ = static_cast<uint8_t*>(p);
      madvise(data_, size_, MADV_SEQUENTIAL);
    }
    // The mapping stays valid without the descriptor, until the destructor unmaps it.
    close(fd);
    return true;
  }
  // An empty file gives a span of length 0 over a pointer that is not null.
  std::span<const uint8_t> bytes() const { return {data_ ? data_ : reinterpret_cast<const uint8_t*>(""), size_}; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The offset of an object's record in the plain session bytes: chunk 2, offset 512 gives 2 * 16384
// + 512 = 33280. Records matches rows to walked records by this number, so it must agree with the
// offsets WalkSession reports.
uint64_t Position(const ObjectRow& o) { return uint64_t(o.chunk) * 16384 + uint64_t(o.offset); }

// The formats whose records WalkSession is given to read. Tar and cpio sessions go through Archive
// instead, and MeasureAbandoned makes no rows for them.
bool NativeFormat(int64_t format) {
  return format == TAPE_FORMAT_UFF || format == TAPE_FORMAT_RAW || format == TAPE_FORMAT_OLD;
}

// The sum of a tar header's bytes, its checksum field counted as spaces,
// against the octal number in that field.
bool TarChecksumHolds(const uint8_t* h) {
  uint64_t sum = 0, recorded = 0;
  // The field's eight bytes count as 8 * 32 = 256 whatever they hold, as the sum has to be taken
  // before it can be written into the header itself.
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  size_t i = 148;
  while (i < 156 && h[i] == ' ') ++i;
  // A field without a digit fails here. Otherwise the digits are read up to the first byte that is
  // not octal, so "012345" and a NUL record 5349.
  if (i == 156 || h[i] < '0' || h[i] > '7') return false;
  for (; i < 156 && h[i] >= '0' && h[i] <= '7'; ++i) recorded = recorded * 8 + uint64_t(h[i] - '0');
  return sum == recorded;
}

// Gives a sealed media file whose end is lost a last chunk behind the
// chunks that pass their check; the plain bytes it then holds.
bool RepairSealedTail(const std::string& path, const SealKey& seal, int64_t session, uint64_t* plain) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  fstat(fd, &st);
  // Chunk i stands at kSealFileHeader + i * whole, since each chunk but the last is full.
  const uint64_t whole = kSealChunk + kSealOverhead;
  uint64_t good = 0;
  std::vector<uint8_t> buf(whole), out(kSealChunk);
  uint8_t h[kSealFileHeader];
  bool ok = pread(fd, h, sizeof h, 0) == ssize_t(sizeof h) && IsSealFileHeader(h, sizeof h);
  if (!ok) {
    // Not even the header reached the disk: start the file afresh.
    SealFileHeader(h);
    ok = pwrite(fd, h, sizeof h, 0) == ssize_t(sizeof h);
  } else {
    // Counts the leading chunks that lie wholly in the file and open under their own number as
    // chunks that are not the last. The first failure ends the count, and what stands behind it is
    // given up even if it could be opened.
    while (kSealFileHeader + (good + 1) * whole <= uint64_t(st.st_size) &&
           pread(fd, buf.data(), whole, off_t(kSealFileHeader + good * whole)) == ssize_t(whole) &&
           OpenChunk(seal, session, good, false, buf.data(), whole, out.data()))
      ++good;
  }
  std::vector<uint8_t> last;
  // The new last chunk holds no plain bytes and takes number `good`, so the plain length comes out
  // as exactly good * kSealChunk. With three good chunks and half a fourth, the half is dropped
  // and 3 * kSealChunk remains.
  SealChunk(seal, session, good, true, nullptr, 0, &last);
  const off_t end = off_t(kSealFileHeader + good * whole);
  // Cutting the file first leaves no old bytes behind the new last chunk. Success is reported only
  // once fsync has returned.
  ok = ok && ftruncate(fd, end) == 0 && pwrite(fd, last.data(), last.size(), end) == ssize_t(last.size()) &&
       fsync(fd) == 0;
  close(fd);
  *plain = good * kSealChunk;
  return ok;
}

// Holds the catalogue and the options by reference, so both must outlive it. damage_ and
// toldEnciphered_ carry over from one session to the next, so one object serves one run.
class Checker {
 public:
  Checker(Catalog& c, const std::string& dir, const VerifyOptions& o, FILE* out)
      : cat_(c), dir_(dir), opts_(o), out_(out) {}

  int Run();
  // The record checks alone, on a stream of no catalogue.
  int64_t RecordsOnly(SessionBytes& m, int64_t format, bool checksummed) {
    // kStatusOk makes an early end count as damage, because Records excuses a cut only in failed
    // and aborted sessions. Setting checksummed_ keeps Records from asking the catalogue.
    SessionRow s;
    s.format = format;
    s.status = kStatusOk;
    checksummed_ = checksummed;
    Records(s, {}, m);
    return damage_;
  }

 private:
  void Damage(const SessionRow& s, const std::string& what) {
    fprintf(out_, "session %" PRId64 ": %s\n", s.number, what.c_str());
    ++damage_;
  }
  void Session(const SessionRow& s);
  void ReadData(const SessionRow& s, const std::vector<ObjectRow>& rows, MediaReader& mr);
  void Records(const SessionRow& s, const std::vector<ObjectRow>& rows, SessionBytes& m);
  void ObjectData(const SessionRow& s, SessionBytes& m, const WalkedObject& o, const ObjectRow* row,
                  bool checksummed);
  // tar and cpio sessions: every header in order, the sizes, the end.
  void Archive(const SessionRow& s, SessionBytes& m);
  // An archive that ends too soon: expected of a session that ended early.
  void Cut(const SessionRow& s, const std::string& what) {
    if (s.status != kStatusFailed && s.status != kStatusAborted) Damage(s, what);
  }
  void Tar(const SessionRow& s, SessionBytes& m);
  void Cpio(const SessionRow& s, SessionBytes& m);
  // Only zero bytes from `off` to the end (what pads an archive).
  void ZerosAfter(const SessionRow& s, SessionBytes& m, uint64_t off, const char* what);
  void Strays(const std::set<int64_t>& known);

  Catalog& cat_;
  std::string dir_;
  const VerifyOptions& opts_;
  FILE* out_;
  int64_t damage_ = 0;
  bool toldEnciphered_ = false;
  std::optional<bool> checksummed_;  // set: no catalogue to ask
};

int Checker::Run() {
  std::vector<SessionRow> sessions;
  if (opts_.sessions.empty()) {
    sessions = cat_.ListSessions();
  } else {
    for (int64_t n : opts_.sessions) {
      auto s = cat_.GetSession(n);
      if (!s) {
        fprintf(out_, "no session %" PRId64 " in %s\n", n, dir_.c_str());
        // The list is completed before the first check, so one unknown number ends the run with
        // nothing checked.
        return kCannotRun;
      }
      sessions.push_back(*s);
    }
  }
  std::set<int64_t> known;
  for (const SessionRow& s : cat_.ListSessions()) known.insert(s.number);
  // On a terminal, which session is being checked.
  const bool progress = out_ == stdout && isatty(2);
  for (size_t i = 0; i < sessions.size(); ++i) {
    // The carriage return writes over the line before, and the escape sequence clears what a
    // longer one left behind.
    if (progress) fprintf(stderr, "\rchecking session %" PRId64 " (%zu of %zu)\033[K", sessions[i].number, i + 1, sessions.size());
    Session(sessions[i]);
  }
  if (progress) fprintf(stderr, "\r\033[K");
  // The media directory is searched for strays only when the whole store is checked, not when
  // sessions were named.
  if (opts_.sessions.empty()) Strays(known);
  fprintf(out_, "verify: %zu sessions%s, %s\n", sessions.size(), opts_.readData ? " read whole" : "",
          damage_ ? (std::to_string(damage_) + (damage_ == 1 ? " problem" : " problems")).c_str() : "sound");
  return damage_ ? kDamaged : kSound;
}

// Media files and their companions that belong to no session.
void Checker::Strays(const std::set<int64_t>& known) {
  const std::string media = dir_ + "/media";
  DIR* d = opendir(media.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    long long n = 0;
    char ext[8] = {};
    // The width of 7 leaves room for the NUL in ext. "session-12.kvn" gives 12 and "kvn", while
    // "session-12.kvn.tmp" gives "kvn.tmp" and is passed over.
    if (sscanf(e->d_name, "session-%lld.%7s", &n, ext) != 2 || strcmp(ext, "kvn") != 0) continue;
    if (!known.count(n)) {
      fprintf(out_, "media/%s: a media file of no session in the catalogue\n", e->d_name);
      ++damage_;
    }
  }
  closedir(d);
}

void Checker::Session(const SessionRow& s) {
  if (s.status == kStatusRunning) {
    fprintf(out_, "session %" PRId64 ": still being written, not checked\n", s.number);
    return;
  }
  const std::string path = dir_ + "/" + s.media;
  const bool endedEarly = s.status == kStatusFailed || s.status == kStatusAborted;
  struct stat st;
  if (s.media.empty() || stat(path.c_str(), &st) != 0) {
    // A session that failed before anything reached the media has none.
    if (!(endedEarly && s.bytes == 0)) Damage(s, "its media file " + path + " is missing");
    return;
  }
  MediaReader mr;
  std::string err;
  if (!mr.Open(path, &err, opts_.seal, s.number)) {
    Damage(s, err);
    return;
  }
  // A wrong size does not end the check: the objects are still looked at, and those that lie
  // beyond the end are named one by one.
  if (mr.size() != uint64_t(s.bytes))
    Damage(s, "its media hold " + std::to_string(mr.size()) + " bytes, the catalogue says " +
                  std::to_string(s.bytes));
  const std::vector<ObjectRow> rows = cat_.ListObjects(s.number);
  for (size_t i = 0; i < rows.size(); ++i) {
    const ObjectRow& o = rows[i];
    const uint64_t at = Position(o);
    const std::string who = o.path + " (at " + std::to_string(at) + ")";
    // One gap would make the rows after it fail too, so the first is reported and the loop ends.
    // With numbers 0, 1, 3 the third row is named, and neither its position nor any later one is
    // looked at.
    if (o.seq != int64_t(i)) {
      Damage(s, "its objects are not numbered in order from 0 (" + o.path + " is " + std::to_string(o.seq) + ")");
      break;
    }
    if (at >= mr.size()) {
      Damage(s, who + " lies beyond the end of its media");
      continue;
    }
    uint8_t head[512] = {};
    // Near the end of the media this may be fewer than 512 bytes, so each format below tests that
    // it got as many as it compares.
    const long got = mr.Read(at, head, sizeof head);
    if (got < 0) {
      Damage(s, who + ": " + mr.error());
      continue;
    }
    bool boundary = false;
    switch (s.format) {
      case TAPE_FORMAT_UFF: case TAPE_FORMAT_RAW:
        boundary = at % 512 == 0 && got >= 4 && dz::get_le32(head) == UFF_FILE_HEADER_SIGNATURE;
        break;
      case TAPE_FORMAT_OLD:
        boundary = at % 512 == 0 && got >= 4 && dz::get_le32(head) == OLD_FILE_HEADER_SIGNATURE;
        break;
      case TAPE_FORMAT_TAR:
        // The magic stands at byte 257 of a tar header. A whole block is required because the
        // checksum runs over all 512 bytes. A failed checksum leaves `boundary` true, so the
        // object is not reported twice.
        boundary = at % 512 == 0 && got == 512 && memcmp(head + 257, "ustar", 5) == 0;
        if (boundary && !TarChecksumHolds(head)) Damage(s, who + ": its tar header fails its checksum");
        break;
      // Cpio members follow each other without padding, so their positions need not be multiples
      // of 512.
      case TAPE_FORMAT_CPIO: boundary = got >= 6 && memcmp(head, "070707", 6) == 0; break;
      default: boundary = true;
    }
    if (!boundary) Damage(s, who + " does not begin a record");
  }
  if (opts_.readData) ReadData(s, rows, mr);
}

void Checker::ReadData(const SessionRow& s, const std::vector<ObjectRow>& rows, MediaReader& mr) {
  if (!mr.sealed()) {
    MappedFile f;
    std::string err;
    if (!f.Map(dir_ + "/" + s.media, &err)) {
      Damage(s, err);
      return;
    }
    SpanBytes bytes(f.bytes());
    if (NativeFormat(s.format)) Records(s, rows, bytes);
    else Archive(s, bytes);
    return;
  }
  // Every chunk is opened: one that fails its check is named, and the
  // reading goes on behind it so that every one is.
  const bool whole = mr.size() <= opts_.openedWhole;
  // Either the whole session, each piece at its own offset, or a single chunk's buffer that is
  // used again for each read.
  std::vector<uint8_t> m(whole ? size_t(mr.size()) : kSealChunk);
  bool chunksOk = true;
  for (uint64_t off = 0; off < mr.size();) {
    // A read never crosses a chunk boundary, so a failure belongs to one chunk and adding `want`
    // lands at the start of the next.
    const uint64_t want = std::min<uint64_t>(mr.size() - off, kSealChunk - off % kSealChunk);
    const long n = mr.Read(off, m.data() + (whole ? off : 0), size_t(want));
    if (n <= 0) {
      Damage(s, n < 0 ? mr.error() : "its media end early");
      chunksOk = false;
      if (!mr.sealed()) return;
      off += want;
      continue;
    }
    off += uint64_t(n);
  }
  // The records of a session whose chunks did not all open are not read:
  // what they would say is already known. A large one is walked through a
  // window, its chunks opened a second time.
  if (!chunksOk) return;
  SpanBytes opened(m);
  ReaderBytes windowed(mr, kWalkWindow);
  // Only the chosen view is read. When the session is not held whole, `m` has at most one chunk in
  // it and `opened` must not be used.
  SessionBytes& bytes = whole ? static_cast<SessionBytes&>(opened) : windowed;
  if (NativeFormat(s.format)) Records(s, rows, bytes);
  else Archive(s, bytes);
}

void Checker::Records(const SessionRow& s, const std::vector<ObjectRow>& rows, SessionBytes& m) {
  WalkedSession w;
  // A walk that fails still leaves the objects it found before the error, and these are checked
  // below like any others.
  const bool walked = WalkSession(m, int(s.format), &w);
  const bool endedEarly = s.status == kStatusFailed || s.status == kStatusAborted;
  // A session that ended early may stop anywhere, even inside its header:
  // only that is expected of it.
  const bool cutOff = w.error.find("cut-off") != std::string::npos ||
                      w.error.find("without a session trailer") != std::string::npos ||
                      w.error.find("shorter than a session header") != std::string::npos;
  if (!walked && !(endedEarly && cutOff)) Damage(s, "its records do not hold: " + w.error);
  // Paths in the records are relative to this root: the one in the session header, else the
  // catalogue's, else "/".
  std::string root = NormalPath(RecordString(w.header.rootDirectory));
  if (root.empty()) root = s.root.empty() ? "/" : s.root;
  std::map<uint64_t, const ObjectRow*> byPosition;
  // Holds pointers into `rows`, which must not change while the map is in use. Of rows that share
  // a position, the last is kept.
  for (const ObjectRow& o : rows) byPosition[Position(o)] = &o;
  const bool checksummed = checksummed_ ? *checksummed_ : cat_.IsChecksummed(s.number);
  std::set<uint64_t> seen;
  for (const WalkedObject& o : w.objects) {
    if (IsCatalogueRecord(o)) continue;
    seen.insert(o.offset);
    auto it = byPosition.find(o.offset);
    const ObjectRow* row = it == byPosition.end() ? nullptr : it->second;
    if (!row && !o.path.empty() && o.path != "CatalogFile")
      Damage(s, "the record at " + std::to_string(o.offset) + " (" + o.path + ") is not in the catalogue");
    if (row && !o.path.empty() && JoinPath(root, o.path) != row->path)
      Damage(s, row->path + ": its record names it " + JoinPath(root, o.path));
    ObjectData(s, m, o, row, checksummed);
  }
  // When an early end cut the walk short, the rows behind the cut are bound to be missing and are
  // not reported. If the walk came through, an early end excuses only the rows marked incomplete.
  if (walked || !endedEarly)
    for (const ObjectRow& o : rows)
      if (!seen.count(Position(o)) && !(endedEarly && o.incomplete))
        Damage(s, o.path + ": no whole record at its position " + std::to_string(Position(o)));
}

void Checker::ObjectData(const SessionRow& s, SessionBytes& m, const WalkedObject& o,
                         const ObjectRow* row, bool checksummed) {
  const std::string name = row ? row->path : o.path;
  auto damage = [&](const std::string& what) { Damage(s, name + ": " + what); };
  // One checksum for the whole object, carried through its data blocks in the order of its
  // streams.
  uint32_t crc = 0;
  // Stored bytes into the checksum, a piece at a time.
  auto sum = [&](uint64_t from, uint64_t n) {
    for (uint64_t done = 0; done < n;) {
      // Pieces of at most 1 MiB, so an object's stored data need not fit in one span: 2.5 MiB are
      // summed as 1, 1 and 0.5.
      const size_t k = size_t(std::min<uint64_t>(n - done, 1 << 20));
      const uint8_t* q = m.At(from + done, k);
      if (!q) {
        damage(m.error());
        // The failure has been reported here, so a caller that sees false does not report it
        // again.
        return false;
      }
      VRSCheckSum(q, k, &crc);
      done += k;
    }
    return true;
  };
  // The header says what the catalogue recorded of it.
  const bool dir = o.header.attributes & FH_ATTR_DIRECTORY;
  if (row) {
    if ((row->kind == "dir") != dir) damage("its record and the catalogue disagree on its kind");
    if (!dir && uint64_t(row->size) != GetFileHeaderSize(o.header) && row->kind == "file")
      damage("its record says " + std::to_string(GetFileHeaderSize(o.header)) + " bytes, the catalogue " +
             std::to_string(row->size));
    // A mode or mtime of 0 in the row counts as not recorded and is not compared. The owner is
    // compared even when 0, which is a real user and group.
    if (row->mode && uint32_t(row->mode) != o.ustat.mode) damage("its record and the catalogue disagree on its mode");
    if (uint32_t(row->uid) != o.ustat.uid || uint32_t(row->gid) != o.ustat.gid)
      damage("its record and the catalogue disagree on its owner");
    if (row->mtime && uint32_t(row->mtime) != o.ustat.mtime)
      damage("its record and the catalogue disagree on its modification time");
  }
  // The status block stands twice in a record of the universal format, in
  // the header and in its first stream; the copies must agree.
  for (const WalkedStream& st : o.streams) {
    if (st.header.dwStreamID != STREAM_ID_UNIX_INFO) continue;
    const uint8_t* copy = reinterpret_cast<const uint8_t*>(o.header.relativePathName) + FH_UNIX_INFO_INDEX;
    static const uint8_t zeros[U_STAT_SIZE] = {};
    // The header is taken to hold a copy only if its path name begins with a NUL and the copy is
    // not all zeros. Only the first status stream is compared with it.
    if (o.header.relativePathName[0] == 0 && st.header.dwStreamSizeLow >= U_STAT_SIZE &&
        memcmp(copy, zeros, U_STAT_SIZE) != 0) {
      const uint8_t* u = m.At(st.dataOffset, U_STAT_SIZE);
      if (!u) damage(m.error());
      else if (memcmp(copy, u, U_STAT_SIZE) != 0) damage("the two copies of its status in its record differ");
    }
    break;
  }
  if (!o.streams.empty() && o.streams[0].header.dwStreamID != STREAM_ID_UNIX_INFO &&
      o.streams[0].header.dwStreamID != STREAM_ID_SCAN_INFO && o.streams[0].header.dwStreamID != STREAM_ID_PASS_OVER)
    damage("its record does not begin with its status stream");
  if (o.trailer.status != FT_STATUS_COMPLETE && o.trailer.status != FT_STATUS_INCOMPLETE)
    damage("its trailer has a status it cannot have");
  const bool regular = S_ISREG(o.ustat.mode);
  // `bytes` is the length of the object's contents, holes included and blocks inflated, and is
  // held against the size in its header. `stored` counts what the checksum covers. A compressed
  // stream of 1004 bytes that records a length of 4096 adds 4096 to the first and 1000 to the
  // second.
  uint64_t bytes = 0, stored = 0;
  // Set when a compressed block stays enciphered for want of a password. `bytes` then lacks that
  // block, so the size check at the end is left out.
  bool unknownLength = false;
  // Such a record has no streams: its data stand in one piece at dataOffset, as long as the
  // header's size says.
  if (o.streams.empty() && o.dataOffset) {  // old format: the data as they are
    stored = bytes = dir ? 0 : GetFileHeaderSize(o.header);
    if (stored) sum(o.dataOffset, stored);
  }
  for (const WalkedStream& st : o.streams) {
    const uint32_t id = st.header.dwStreamID;
    if (id != STREAM_ID_DATA && id != STREAM_ID_SPARSE) continue;
    if (st.header.dwStreamClass != STREAM_CLASS_DATA) {
      damage("a data stream of another class");
      continue;
    }
    uint64_t from = st.dataOffset;
    uint32_t n = st.header.dwStreamSizeLow;
    const bool compressed = st.header.dwStreamFlags & STREAM_FLAG_COMPRESSED;
    const bool enciphered = st.header.dwStreamFlags & STREAM_FLAG_ENCRYPTED;
    // A hole takes no room in the media but counts towards the object's size.
    if (id == STREAM_ID_SPARSE) bytes += GetSparseHoleLength(st.header);
    if (!compressed && !enciphered) {
      // The lengths are counted even if the sum fails, so that an unreadable stream is not
      // reported a second time as a wrong size.
      sum(from, n);
      bytes += n;
      stored += n;
      continue;
    }
    uint32_t osize = 0;
    if (compressed) {
      const uint8_t* q = n < 4 ? nullptr : m.At(from, 4);
      if (!q) {
        damage(n < 4 ? "a compressed block without its length" : m.error());
        continue;
      }
      // The first four bytes of a compressed stream are its length once inflated, little endian.
      // They are taken off here and stay out of the checksum.
      osize = dz::get_le32(q);
      from += 4;
      n -= 4;
    }
    // The sum is taken over the block as it is stored, still compressed and enciphered, so the
    // checksum can be checked without the password.
    if (!sum(from, n)) continue;
    stored += n;
    // An enciphered block that is not compressed says no more once
    // deciphered: its length is all there is to check.
    if (!compressed) {
      bytes += n;
      if (!opts_.password && !toldEnciphered_) {
        fprintf(out_, "session %" PRId64 ": enciphered; its blocks are inflated only with the session password\n",
                s.number);
        toldEnciphered_ = true;
      }
      continue;
    }
    if (n > SessionBytes::kMaxSpan) {
      damage("a compressed block longer than a block can be");
      continue;
    }
    const uint8_t* p = m.At(from, n);
    if (!p) {
      damage(m.error());
      continue;
    }
    // A copy, because the block is deciphered in place and the session's bytes may be a read-only
    // mapping.
    std::vector<uint8_t> block(p, p + n);
    if (enciphered) {
      if (!opts_.password) {
        unknownLength = unknownLength || compressed;
        if (!compressed) bytes += n;
        if (!toldEnciphered_) {
          fprintf(out_, "session %" PRId64 ": enciphered; its blocks are inflated only with the session password\n",
                  s.number);
          toldEnciphered_ = true;
        }
        continue;
      }
      // The cipher's offset is put back before each block, so a block does not depend on how much
      // was deciphered before it. VerifyStore must have enabled the cipher with the password by
      // now.
      if (PLX_ResetOffset() != 0 || PLX_DecryptText(block.data(), int(block.size())) != 0) {
        damage("cannot decipher a block");
        continue;
      }
    }
    // A recorded length equal to the stored one marks a block that did not shrink and was kept as
    // it was, so there is nothing to inflate.
    if (!compressed || osize == n) {
      bytes += compressed ? osize : n;
      continue;
    }
    static std::vector<uint8_t> work(CMP_WRITER_BUFSIZE);
    if (osize > work.size()) {
      damage("a compressed block longer than a block can be");
      continue;
    }
    CMPBUF_STRUCT cmp{2, 1, osize, n};
    // Success alone is not enough: the inflated length must also be the one the block recorded.
    if (DeCompressBuffer(&cmp, work.data(), block.data()) != CMP_OK || cmp.osize != osize) {
      damage("a compressed block that does not inflate (at " + std::to_string(st.dataOffset) + ")");
      continue;
    }
    bytes += osize;
  }
  // Compared only for a regular file whose trailer says it is complete, since an incomplete one
  // may rightly hold less than its header says.
  if (regular && !unknownLength && o.trailer.status == FT_STATUS_COMPLETE && bytes != GetFileHeaderSize(o.header))
    damage("its data hold " + std::to_string(bytes) + " of its " + std::to_string(GetFileHeaderSize(o.header)) +
           " bytes");
  const uint32_t recorded = GetTrailerChecksum(o.trailer);
  // An empty file, or one made only of holes, has no stored bytes and so no checksum to compare. A
  // recorded 0 passes only if the computed sum is 0 too.
  if (checksummed && regular && stored > 0 && recorded != crc)
    damage(recorded == 0 ? "its trailer holds no checksum" : "its trailer checksum does not match its data");
}

// An octal field of `n` bytes (spaces or NULs around the digits); false when
// it holds anything else.
bool OctalField(const uint8_t* f, size_t n, uint64_t* v) {
  // Leading spaces, then digits, then only spaces or NULs up to the end: "0000644" and a NUL give
  // 420. A field without a digit is false, though `v` has been set to 0.
  size_t i = 0;
  while (i < n && f[i] == ' ') ++i;
  bool any = false;
  *v = 0;
  for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i, any = true) *v = *v * 8 + uint64_t(f[i] - '0');
  for (; i < n; ++i)
    if (f[i] != ' ' && f[i] != 0) return false;
  return any;
}

// A tar member's size: octal, or base 256 for the large ones.
bool TarSize(const uint8_t* f, uint64_t* v) {
  // The top bit of the first byte marks base 256, and its other seven bits are the highest digits.
  // A field ending in the bytes 2, 0, 0, 0, 0, with zeros between, is 2 * 2^32, or 8 GiB.
  if (!(f[0] & 0x80)) return OctalField(f, 12, v);
  *v = f[0] & 0x7F;
  for (int i = 1; i < 12; ++i) {
    // Another shift would push set bits out of the 64, so a size too large to hold is refused
    // rather than cut.
    if (*v >> 56) return false;
    *v = *v << 8 | f[i];
  }
  return true;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

void Checker::Archive(const SessionRow& s, SessionBytes& m) {
  if (s.format == TAPE_FORMAT_TAR) Tar(s, m);
  else if (s.format == TAPE_FORMAT_CPIO) Cpio(s, m);
}

void Checker::ZerosAfter(const SessionRow& s, SessionBytes& m, uint64_t off, const char* what) {
  // Zeros up to the session trailer ('~' but for its zeroed reserved
  // bytes) in the last block, when the session has one.
  while (off < m.size()) {
    // The first piece only reaches the next block boundary, and later ones are whole blocks: from
    // offset 1000 it takes 24 bytes, to 1024. That lets the test below find a trailer at the start
    // of a block.
    const size_t k = size_t(std::min<uint64_t>(m.size() - off, 512 - off % 512));
    const uint8_t* p = m.At(off, k);
    if (!p) return Damage(s, m.error());
    // Accepted only as the very last piece, starting on a block boundary and no longer than a
    // session trailer. Anything else that is not zero is reported at its first such byte.
    if (off % 512 == 0 && k <= LOCAL_SESSION_TRAILER_SIZE && m.size() - off == k &&
        std::all_of(p, p + k, [](uint8_t b) { return b == 0 || b == SESSION_TRAILER_BYTE; }))
      return;
    for (size_t i = 0; i < k; ++i)
      if (p[i]) return Damage(s, "bytes at " + std::to_string(off + i) + " after " + what);
    off += k;
  }
}

void Checker::Tar(const SessionRow& s, SessionBytes& m) {
  uint64_t off = 0;
  int ends = 0;  // end blocks seen
  while (ends < 2) {
    // `off` never passes the end, because each member is checked to fit before it is stepped over,
    // so this subtraction cannot wrap.
    if (m.size() - off < 512) return Cut(s, "the tar archive ends at " + std::to_string(off) + " without its end blocks");
    const uint8_t* h = m.At(off, 512);
    if (!h) return Damage(s, m.error());
    const std::string at = " at " + std::to_string(off);
    if (AllZero(h, 512)) {
      // The count is not set back: after one zero block only another may follow, and a header
      // there is damage.
      ++ends;
      off += 512;
      continue;
    }
    if (ends) return Damage(s, "a tar header" + at + " between the end blocks");
    if (memcmp(h + 257, "ustar", 5) != 0) return Damage(s, "no tar header" + at);
    if (!TarChecksumHolds(h)) return Damage(s, "the tar header" + at + " fails its checksum");
    uint64_t size = 0;
    if (!TarSize(h + 124, &size)) return Damage(s, "the tar header" + at + " holds no size");
    // Links and directories carry no data whatever their size says.
    const uint8_t type = h[156];
    if (type == '1' || type == '2' || type == '5') size = 0;
    // Data fill whole blocks: 1000 bytes take 1024, and 1024 take no more. With its header, a
    // member of 1000 bytes at offset 0 puts the next header at 1536.
    const uint64_t padded = size + (512 - size % 512) % 512;
    if (m.size() - off - 512 < padded) return Cut(s, "the tar member" + at + " is cut off");
    off += 512 + padded;
  }
  ZerosAfter(s, m, off, "the tar archive's end blocks");
}

void Checker::Cpio(const SessionRow& s, SessionBytes& m) {
  constexpr size_t kHeader = 76;  // the portable format's header, in octal digits
  uint64_t off = 0;
  for (;;) {
    const std::string at = " at " + std::to_string(off);
    if (m.size() - off < kHeader) return Cut(s, "the cpio archive ends" + at + " without its trailer");
    const uint8_t* h = m.At(off, kHeader);
    if (!h) return Damage(s, m.error());
    if (memcmp(h, "070707", 6) != 0) return Damage(s, "no cpio header" + at);
    uint64_t field = 0, namesize = 0, filesize = 0;
    // The seven six-digit fields after the magic are only tested for being octal. The fields
    // behind them are 11, 6 and 11 digits wide, which brings the header to 76 bytes.
    for (size_t f = 6; f < 48; f += 6)
      if (!OctalField(h + f, 6, &field)) return Damage(s, "the cpio header" + at + " holds a field that is not octal");
    if (!OctalField(h + 48, 11, &field) || !OctalField(h + 59, 6, &namesize) || !OctalField(h + 65, 11, &filesize) ||
        namesize == 0)
      return Damage(s, "the cpio header" + at + " holds a field that is not octal");
    // Six and eleven octal digits keep the two sizes below 2^18 and 2^33, so their sum cannot
    // overflow.
    if (m.size() - off - kHeader < namesize + filesize) return Cut(s, "the cpio member" + at + " is cut off");
    // The request is held to kMaxSpan so that At does not refuse it for its length. A longer name
    // is then reported by the next test.
    const uint8_t* name = m.At(off + kHeader, size_t(std::min<uint64_t>(namesize, SessionBytes::kMaxSpan)));
    if (!name) return Damage(s, m.error());
    // The length is tested first, since name[namesize - 1] lies in the piece just read only if the
    // whole name does. The NUL it finds is what lets the name be read as a C string below.
    if (namesize > SessionBytes::kMaxSpan || name[namesize - 1] != 0)
      return Damage(s, "the cpio header" + at + " has a name without its end");
    const bool trailer = std::string(reinterpret_cast<const char*>(name)) == "TRAILER!!!";
    // No padding follows the name or the data. The trailer's name takes 11 bytes with its NUL, so
    // without data the archive ends 76 + 11 = 87 bytes behind that header's start.
    off += kHeader + namesize + filesize;
    if (trailer) break;
  }
  ZerosAfter(s, m, off, "the cpio archive's trailer");
}

}  // namespace

// Answers from the buffer when the whole range lies in it, otherwise refills the buffer starting
// at `off`. A refill ends the validity of pointers given out before. On failure it returns null
// and leaves the reason in error_.
const uint8_t* ReaderBytes::At(uint64_t off, size_t n) {
  if (off >= base_ && off - base_ + n <= buf_.size()) return buf_.data() + (off - base_);
  // off > size() is tested before the subtraction, which would otherwise wrap.
  if (n > kMaxSpan || off > size() || size() - off < n) {
    error_ = "no " + std::to_string(n) + " bytes at session offset " + std::to_string(off);
    return nullptr;
  }
  // With a window of 4 MiB, asking for 512 bytes at 10 MiB of a 12 MiB session reads the 2 MiB
  // that are left.
  const size_t want = size_t(std::min<uint64_t>(std::max(n, window_), size() - off));
  buf_.resize(want);
  for (size_t got = 0; got < want;) {
    const long k = reader_.Read(off + got, buf_.data() + got, want - got);
    if (k <= 0) {
      error_ = k < 0 ? reader_.error() : "the media end early at session offset " + std::to_string(off + got);
      // base_ still names the old offset, so a half-filled buffer must not stay to answer the next
      // call. base_ moves only after a complete read.
      buf_.clear();
      return nullptr;
    }
    got += size_t(k);
  }
  base_ = off;
  return buf_.data();
}

bool LoadSessionBytes(const std::string& path, const SealKey* seal, int64_t session, std::vector<uint8_t>* out,
                      std::string* error) {
  MediaReader mr;
  if (!mr.Open(path, error, seal, session)) return false;
  // Sized to the session's plain length at once. If a read fails, `out` keeps this size with only
  // its first part filled, so it is of use only when true is returned.
  out->resize(mr.size());
  for (uint64_t off = 0; off < out->size();) {
    const long n = mr.Read(off, out->data() + off, size_t(std::min<uint64_t>(out->size() - off, 1 << 20)));
    if (n <= 0) {
      *error = n < 0 ? mr.error() : path + " ends early";
      return false;
    }
    off += uint64_t(n);
  }
  return true;
}

// `ctx` must point to a StoreContext. False means that the media could not be opened, repaired or
// read. On true, `walked` says whether `whole` reflects the records: it is set for native formats,
// and for missing media with 0 bytes and no rows, but stays false for tar and cpio, where only the
// length is known.
bool MeasureAbandoned(void* ctx, const SessionRow& row, uint64_t* plainBytes, bool* walked,
                      std::vector<ObjectRow>* whole) {
  auto* store = static_cast<StoreContext*>(ctx);
  const std::string path = store->dataDir + "/" + row.media;
  struct stat st;
  whole->clear();
  *walked = false;
  if (row.media.empty() || stat(path.c_str(), &st) != 0) {
    *plainBytes = 0;
    *walked = true;
    return true;
  }
  if (store->seal) {
    uint64_t plain = 0;
    MediaReader probe;
    std::string ignored;
    // Only a sealed file that does not open is rewritten; one that opens is left as it is. The
    // repair comes before the opening below, which needs a proper last chunk.
    if (!probe.Open(path, &ignored, store->seal, row.number) &&
        !RepairSealedTail(path, *store->seal, row.number, &plain))
      return false;
  }
  // `m` reads through one of these three, so they are declared before it and destroyed after it.
  std::vector<uint8_t> opened;
  MappedFile mapped;
  MediaReader mr;
  std::unique_ptr<SessionBytes> m;
  std::string err;
  if (store->seal) {
    if (!mr.Open(path, &err, store->seal, row.number)) return false;
    *plainBytes = mr.size();
    if (!NativeFormat(row.format)) return true;
    // Too large to open in memory: walked through a window.
    if (mr.size() > kMaxOpenedSession) {
      m = std::make_unique<ReaderBytes>(mr, kWalkWindow);
    } else {
      if (!LoadSessionBytes(path, store->seal, row.number, &opened, &err)) return false;
      m = std::make_unique<SpanBytes>(opened);
    }
  } else {
    if (!mapped.Map(path, &err)) return false;
    m = std::make_unique<SpanBytes>(mapped.bytes());
    *plainBytes = mapped.bytes().size();
  }
  if (!NativeFormat(row.format)) return true;
  WalkedSession w;
  // The result is not looked at, because an abandoned session may well stop in the middle of a
  // record. The objects found up to there become the rows.
  WalkSession(*m, int(row.format), &w);
  *walked = true;
  std::string root = NormalPath(RecordString(w.header.rootDirectory));
  if (root.empty()) root = row.root.empty() ? "/" : row.root;
  for (const WalkedObject& o : w.objects) {
    if (IsCatalogueRecord(o)) continue;
    // Rows come out in the order of the walk. Their seq is not filled in here.
    ObjectRow r;
    const bool dir = o.header.attributes & FH_ATTR_DIRECTORY;
    r.path = JoinPath(root, o.path);
    r.kind = dir ? "dir" : KindOfMode(o.ustat.mode);
    r.size = dir ? 0 : int64_t(GetFileHeaderSize(o.header));
    r.mtime = o.ustat.mtime;
    r.mode = o.ustat.mode;
    r.uid = o.ustat.uid;
    r.gid = o.ustat.gid;
    QFAPosition pos{};
    // Splits the session offset into the chunk and offset that Position puts together again.
    QFAFromSessionOffset(o.offset, &pos);
    r.chunk = pos.chunk;
    r.offset = pos.offset;
    // Anything but a complete status marks the row, so an object whose end was not written
    // properly is not taken for a whole one.
    r.incomplete = o.trailer.status != FT_STATUS_COMPLETE;
    whole->push_back(r);
  }
  return true;
}

int64_t CheckSessionRecords(std::span<const uint8_t> media, int64_t format, bool checksummed, FILE* out) {
  SpanBytes bytes(media);
  return CheckSessionRecords(bytes, format, checksummed, out);
}

int64_t CheckSessionRecords(SessionBytes& media, int64_t format, bool checksummed, FILE* out) {
  // Only there because a Checker needs a catalogue to refer to. RecordsOnly sets checksummed_, so
  // Records does not query it.
  Catalog none;
  VerifyOptions opts;
  Checker c(none, "", opts, out);
  return c.RecordsOnly(media, format, checksummed);
}

int VerifyStore(Catalog& catalog, const std::string& dataDir, const VerifyOptions& opts, FILE* out) {
  // The cipher's state belongs to the process, not to the Checker. It has to be ready before Run
  // deciphers a block and is switched off after it, so a new return between the two would leave it
  // enabled.
  if (opts.password) {
    if (PLX_EnableEncryption(opts.password->c_str()) != 0) {
      fprintf(out, "cannot set up the session cipher\n");
      return kCannotRun;
    }
    PLX_SetupEncryptionKeyTable();
  }
  Checker c(catalog, dataDir, opts, out);
  const int rc = c.Run();
  if (opts.password) PLX_DisableEncryption();
  return rc;
}

}  // namespace kvn
