/*
 * Stores a tar or cpio archive as a session: it recognises the format from the first header,
 * reserves a session number, lists the members and copies the archive's bytes to media behind a
 * generated header member. The number comes first because the default root, the header member and
 * the media name are built from it. The length of the header member is then the base that turns
 * archive offsets into media positions. Damage found while listing does not stop the copy; it ends
 * up in the session's status and message, while a read or write error during the copy removes the
 * session again.
 */
#include "tools/kvnserver/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <ctime>

#include "messages/mbstring.h"
#include "tape/qfa.h"
#include "tape/record_time.h"
#include "tape/records.h"
#include "tape/tar_cpio.h"
#include "tools/kvnserver/catalog.h"
#include "tools/kvnserver/media.h"

namespace kvn {
namespace {

constexpr uint16_t kTypeTar = 36, kTypeCpio = 37;



// Owns the descriptor and closes it on destruction, so pass it by reference: a copy would close
// the same descriptor twice.
class Archive {
 public:
  ~Archive() {
    if (fd_ >= 0) close(fd_);
  }
  bool Open(const std::string& path, std::string* error) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      *error = "cannot open " + path + ": " + strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = path + " is not a regular file";
      return false;
    }
    // The size is taken once here, and both the listing and the copy go by it: bytes appended to
    // the file later are ignored.
    size_ = uint64_t(st.st_size);
    return true;
  }
  // Exactly n bytes at off, or false.
  bool Read(uint64_t off, void* to, size_t n) const {
    size_t done = 0;
    while (done < n) {
      ssize_t r = pread(fd_, static_cast<char*>(to) + done, n - done, off_t(off + done));
      // End of file counts as failure just like an error, but then pread leaves errno unset.
      if (r <= 0) return false;
      done += size_t(r);
    }
    return true;
  }
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

std::string At(uint64_t off) { return "at byte " + std::to_string(off); }

// mediaOffset is where the member's header starts on media, not its data. It is split into a chunk
// and an offset within it; FillFromLocalMedia in job.cpp shows the way back, chunk *
// QFA_CHUNK_SIZE + offset.
ObjectRow Row(const std::string& root, const std::string& name, const struct stat& st, const std::string& kind,
              uint64_t size, uint64_t mediaOffset) {
  ObjectRow r;
  r.path = NormalPath(root + "/" + name);
  r.kind = kind;
  r.size = int64_t(size);
  r.mtime = int64_t(st.st_mtime);
  r.mode = int64_t(st.st_mode);
  r.uid = int64_t(st.st_uid);
  r.gid = int64_t(st.st_gid);
  QFAPosition pos{};
  QFAFromSessionOffset(mediaOffset, &pos);
  r.chunk = pos.chunk;
  r.offset = pos.offset;
  return r;
}

// The members of a ustar archive; base is where the archive starts on media.
void CatalogTar(const Archive& a, const std::string& root, uint64_t base, std::vector<ObjectRow>* rows,
                std::string* problem) {
  uint64_t off = 0;
  int empties = 0;
  for (;;) {
    unsigned char blk[TAR_BLOCK];
    // Ending exactly on a header boundary is told apart from ending within a header, which the
    // read below reports.
    if (off == a.size()) {
      *problem = "the archive ends without its end blocks";
      return;
    }
    if (!a.Read(off, blk, sizeof blk)) {
      *problem = "the archive is cut off inside a header " + At(off);
      return;
    }
    struct stat st;
    char name[TAR_NAME_MAX + 2], link[TAR_LINK_MAX + 2];
    int pad = 0, type = 0;
    uint64_t skip = 0;
    int r = UagReadTarHeader(blk, &st, name, link, &pad, &skip, &type);
    if (r == 10) {
      off += TAR_BLOCK;
      // Only two such blocks in a row end the archive; a single one is passed over, and the next
      // header resets the count.
      if (++empties == 2) return;
      continue;
    }
    empties = 0;
    if (r != 0) {
      *problem = "a block that is no ustar header (or whose checksum is wrong) stands " + At(off);
      return;
    }
    std::string kind = type == 8 ? "file" : KindOfMode(st.st_mode);
    // The catalogued size is the data length for type 4, the length of the link text for type 5
    // and 0 for the rest, whatever skip says.
    ObjectRow row = Row(root, name, st, kind, type == 4 ? skip : type == 5 ? strlen(link) : 0, base + off);
    // With 512-byte blocks, a header at 0 with 1000 bytes of data and a pad of 24 puts the next
    // header at 1536.
    const uint64_t next = off + TAR_BLOCK + skip + uint64_t(pad);
    // The second test catches a sum that wrapped round, which would otherwise send the loop
    // backwards. The cut-off member still gets a row, marked incomplete.
    if (next > a.size() || next < off) {
      row.incomplete = 1;
      rows->push_back(row);
      *problem = "member " + std::string(name) + " is cut off: its data need " + std::to_string(skip) +
                 " bytes, the archive ends " + std::to_string(a.size() - off - TAR_BLOCK) + " bytes after its header";
      return;
    }
    rows->push_back(row);
    off = next;
  }
}

// Unlike tar, nothing is padded here: header, name and data follow each other directly, so the
// next header may start at any byte.
void CatalogCpio(const Archive& a, const std::string& root, uint64_t base, std::vector<ObjectRow>* rows,
                 std::string* problem) {
  uint64_t off = 0;
  for (;;) {
    unsigned char h[CPIO_HDR];
    if (!a.Read(off, h, sizeof h)) {
      *problem = off == a.size() ? "the archive ends without its trailer"
                                 : "the archive is cut off inside a header " + At(off);
      return;
    }
    if (cpio_id(h, CPIO_HDR) != 0) {
      *problem = "no cpio header (magic 070707) " + At(off);
      return;
    }
    struct stat st;
    int nlen = 0, lnlen = 0, type = 0;
    UagReadCpioHeader(h, &st, &nlen, &lnlen, &type);
    std::string name(size_t(nlen > 0 ? nlen : 0), '\0');
    // nlen counts the terminating NUL, so a valid name is at least one byte long and its last byte
    // must be NUL. The name is then cut at its first NUL.
    if (nlen <= 0 || size_t(nlen) > CPIO_NAME_LIMIT || !a.Read(off + CPIO_HDR, name.data(), name.size()) ||
        name.back() != '\0') {
      *problem = "the name of the entry " + At(off) + " is empty, too long, cut off or not terminated";
      return;
    }
    name.resize(strlen(name.c_str()));
    if (name == "TRAILER!!!") return;
    const uint64_t size = uint64_t(st.st_size);
    ObjectRow row = Row(root, name, st, KindOfMode(st.st_mode), size, base + off);
    const uint64_t next = off + CPIO_HDR + uint64_t(nlen) + size;
    if (next > a.size()) {
      row.incomplete = 1;
      rows->push_back(row);
      *problem = "entry " + name + " is cut off: its data need " + std::to_string(size) + " bytes, the archive ends " +
                 std::to_string(a.size() - off - CPIO_HDR - uint64_t(nlen)) + " bytes after its name";
      return;
    }
    rows->push_back(row);
    off = next;
  }
}

// The member that carries the session header, as the agent writes it.
std::vector<unsigned char> HeaderMember(bool tar, const std::string& root, int64_t number) {
  SESSION_HEADER sh{};
  sh.signature = SESSION_HEADER_SIGNATURE;
  snprintf(sh.rootDirectory, sizeof sh.rootDirectory, "%s", root.c_str());
  snprintf(sh.description, sizeof sh.description, "imported archive");
  sh.sessionType = tar ? kTypeTar : kTypeCpio;
  sh.sessionFlags = uint8_t(SH_FLAG_ALWAYS | SH_FLAG_WHOLE_NODE);
  // Only the low byte fits: session 300 is stored as 44.
  sh.sessionNum_1_to_255 = uint8_t(number & 0xFF);
  sh.iswsbackup = SH_ISWSBACKUP;
  char host[64] = "localhost";
  // One byte less than the buffer is offered, so the last byte stays NUL even if the host name is
  // cut short.
  gethostname(host, sizeof host - 1);
  snprintf(sh.wsAddress, sizeof sh.wsAddress, "%s", host);
  sh.startTime = StampSvrDateTime();
  unsigned char packed[PACKED_SESSION_HEADER_SIZE] = {};
  PackSessionHeader(sh, packed);

  struct stat st {};
  st.st_mode = S_IFREG | 0600;
  st.st_nlink = 1;
  st.st_uid = getuid();
  st.st_gid = getgid();
  st.st_mtime = time(nullptr);
  // Root "/import-7" gives "import-7/KVN_TAR.shd". FinishObject in job.cpp knows both base names
  // and does not catalogue such a member as an object, so change them together.
  const std::string name = (root == "/" ? "" : root.substr(1)) + (tar ? "/KVN_TAR.shd" : "/KVN_CPIO.shd");
  std::vector<unsigned char> out;
  if (tar) {
    st.st_size = PACKED_SESSION_HEADER_SIZE;
    out.assign(TAR_BLOCK, 0);
    int pad = 0;
    UagBuildTarHeader(out.data(), &st, name.c_str(), &pad);
    out.insert(out.end(), packed, packed + sizeof packed);
    return out;
  }
  // The name and its NUL are rounded up to a multiple of 4: 21 characters take 24 bytes.
  const size_t n = (name.size() + 1 + 3) / 4 * 4;
  const size_t head = CPIO_HDR + n;
  // The filler is counted as member data, so a cpio reader skips it and the archive that follows
  // starts on a block boundary. If head and packed header come to 1124 bytes, 412 more reach 1536;
  // the outer remainder makes the filler 0 when they already fit.
  st.st_size = off_t(PACKED_SESSION_HEADER_SIZE + (TAR_BLOCK - (head + PACKED_SESSION_HEADER_SIZE) % TAR_BLOCK) % TAR_BLOCK);
  // The zeros also supply the NUL after the name, which is copied without one.
  out.assign(head + size_t(st.st_size), 0);
  char link[TARCPIO_TEXT_MAX + 2];
  int type = 0;
  UagBuildCpioHeader(out.data(), &st, name.c_str(), link, &type);
  memcpy(out.data() + CPIO_HDR, name.data(), name.size());
  memcpy(out.data() + head, packed, sizeof packed);
  return out;
}

}  // namespace

bool ImportArchive(Catalog& catalog, const std::string& dataDir, const std::string& file, const std::string& format,
                   const std::string& rootGiven, ImportResult* result, std::string* error,
                  const SealKey* seal) {
  Archive a;
  if (!a.Open(file, error)) return false;
  unsigned char first[TAR_BLOCK] = {};
  const bool whole = a.Read(0, first, sizeof first);
  const bool isTar = whole && ustar_id(first, TAR_BLOCK) == 0;
  // A cpio archive may be shorter than a tar block, so it gets its own, shorter read.
  const bool isCpio = a.size() >= CPIO_HDR && a.Read(0, first, CPIO_HDR) && cpio_id(first, CPIO_HDR) == 0;
  if (!isTar && !isCpio) {
    *error = file + " is neither a ustar tar archive nor a cpio archive of the portable ASCII (odc) kind";
    return false;
  }
  const bool tar = isTar;
  // A format given by the caller is only checked against the one detected; it cannot override it.
  if (!format.empty() && format != (tar ? "tar" : "cpio")) {
    *error = file + " is a " + (tar ? "tar" : "cpio") + " archive, not " + format;
    return false;
  }
  // Done before the reservation, so that a failure here leaves no session behind.
  if (InitialCpio() != 0) {
    *error = TmpMesg;
    return false;
  }

  SessionRow row;
  row.tapeName = catalog.TapeName();
  row.tapeId = catalog.TapeId();
  row.format = tar ? 2 : 3;
  row.startTime = time(nullptr);
  const int64_t number = catalog.ReserveSession(row);
  if (number <= 0) {
    *error = catalog.error();
    return false;
  }
  row.number = number;
  // Unless told where the archive was made, a root of its own: the members'
  // names are relative to wherever the other program ran.
  const std::string root = rootGiven.empty() ? "/import-" + std::to_string(number) : NormalPath(rootGiven);
  const std::vector<unsigned char> head = HeaderMember(tar, root, number);

  std::vector<ObjectRow> rows;
  std::string problem;
  if (tar)
    CatalogTar(a, root, head.size(), &rows, &problem);
  else
    CatalogCpio(a, root, head.size(), &rows, &problem);

  row.media = MediaName(number);
  MediaWriter media;
  bool ok = media.Open(dataDir + "/" + row.media, seal, number);
  if (ok) {
    media.Append(head.data(), head.size());
    std::vector<unsigned char> buf(1 << 20);
    // Copies in pieces of at most 1 MiB: 2.5 MiB go as 1, 1 and 0.5. A file that has shrunk since
    // it was opened fails the read and with it the import.
    for (uint64_t off = 0; off < a.size() && !media.failed();) {
      const size_t n = size_t(std::min<uint64_t>(buf.size(), a.size() - off));
      if (!a.Read(off, buf.data(), n)) {
        *error = "cannot read " + file + ": " + strerror(errno);
        ok = false;
        break;
      }
      media.Append(buf.data(), n);
      off += n;
    }
  }
  const uint64_t onMedia = media.offset();
  // Close() stands first so that it runs even after a failed read. A failed write leaves ok true,
  // so it is Close() that has to report it.
  if (!media.Close() || !ok) {
    if (error->empty()) *error = media.error().empty() ? "cannot write " + row.media : media.error();
    catalog.DeleteSession(number);
    unlink((dataDir + "/" + row.media).c_str());
    return false;
  }
  // seq follows the order of the members in the archive, starting at 0.
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].session = number;
    rows[i].seq = int64_t(i);
  }
  row.root = root;
  row.type = tar ? kTypeTar : kTypeCpio;
  row.flags = SH_FLAG_ALWAYS | SH_FLAG_WHOLE_NODE;
  row.status = problem.empty() ? kStatusOk : kStatusIncomplete;
  row.message = problem;
  row.files = int64_t(rows.size());
  // Rounded down and without the header member: an archive of 1500 bytes counts as 1. The bytes
  // field below takes the media offset, which includes that member.
  row.kbytes = int64_t(a.size() / 1024);
  row.bytes = int64_t(onMedia);
  row.endTime = time(nullptr);
  if (!catalog.FinishSession(row, rows, true)) {
    *error = catalog.error();
    return false;
  }
  result->session = number;
  result->objects = int64_t(rows.size());
  result->archiveBytes = a.size();
  result->format = tar ? "tar" : "cpio";
  result->root = root;
  result->problem = problem;
  return true;
}

}  // namespace kvn
