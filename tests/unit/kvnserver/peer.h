// A scripted agent for kvnserver's tests: it speaks the agent's side of the
// packet protocol over one end of a socket pair, building every record with
// the tape library's packers, and keeps the bytes that belong on media so a
// test can compare them with what the server stored.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/byteorder.h"
#include "net/packet.h"
#include "support/test_support.h"
#include "tape/db_records.h"
#include "tape/records.h"
#include "tape/reports.h"
#include "tools/kvnserver/catalog.h"
#include "tools/kvnserver/connection.h"
#include "tools/kvnserver/job.h"
#include "tools/kvnserver/media.h"

namespace kvntest {

using Bytes = std::vector<uint8_t>;

// Packs a value as the four big-endian bytes used for single-word payloads.
inline Bytes Be32(uint32_t v) {
  Bytes b(4);
  dz::put_be32(b.data(), v);
  return b;
}

// Owns the descriptor and closes it on destruction, so a copy would close the same number twice;
// pass it by reference. A session runs as OpenSession, any number of SendObject calls,
// CloseSession, then EndJob, because later steps use the root and the media bytes gathered by
// earlier ones.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { Close(); }
  // May be called repeatedly: the descriptor becomes -1 after the first close. The server then
  // reads end of file.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // One packet; the length's high half travels in the status word, as the
  // agent's slot packets carry it.
  void Send(uint8_t cmd, const Bytes& payload, uint8_t device = 0) {
    Bytes pkt(TLI_HEADER_SIZE);
    TLI_HEADER h{};
    h.sequenceNo = seq_++;
    h.command = cmd;
    h.device = device;
    // Both fields hold 16 bits: a payload of 70000 bytes travels as status 1 and blkOffset 4464,
    // since 65536 + 4464 = 70000.
    h.status = uint16_t(payload.size() >> 16);
    h.blkOffset = uint16_t(payload.size());
    PackTliHeader(h, pkt.data());
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    WriteAll(pkt.data(), pkt.size());
  }
  // A media-bearing packet: also recorded as the media should hold it.
  void SendMedia(uint8_t cmd, const Bytes& payload, uint8_t device = TLI_DEV_DATA) {
    // The trailer starts on a record boundary. The filler goes into the expected bytes alone and
    // is not sent, so the store has to hold padding that did not arrive in a packet. It must be
    // added before the trailer's own bytes.
    if (cmd == TLI_ENDF) media.resize(media.size() + RecordPadding(media.size()), 0);
    media.insert(media.end(), payload.begin(), payload.end());
    Send(cmd, payload, device);
  }

  // A socket may deliver fewer bytes than asked for, so reading goes on until n are there. End of
  // file or an error gives false, with part of the buffer possibly filled; n of 0 succeeds without
  // touching the socket.
  bool ReadExact(void* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = read(fd_, static_cast<uint8_t*>(out) + done, n - done);
      if (r <= 0) return false;
      done += size_t(r);
    }
    return true;
  }
  // Reverses Send: the header comes first because it tells how many payload bytes follow.
  bool Read(TLI_HEADER* h, Bytes* payload) {
    uint8_t b[TLI_HEADER_SIZE];
    if (!ReadExact(b, sizeof b)) return false;
    *h = UnpackTliHeader(b);
    payload->resize(size_t(h->status) << 16 | h->blkOffset);
    return ReadExact(payload->data(), payload->size());
  }
  // Reads one answer of the given command and returns its 4-byte word.
  uint32_t Word(uint8_t cmd) {
    TLI_HEADER h{};
    Bytes p;
    EXPECT_TRUE(Read(&h, &p)) << "no answer to " << cmdstr(cmd);
    EXPECT_EQ(h.command, cmd);
    EXPECT_EQ(p.size(), 4u);
    return p.size() == 4 ? dz::get_be32(p.data()) : 0xFFFFFFFF;
  }
  void ExpectAck() {
    TLI_HEADER h{};
    Bytes p;
    ASSERT_TRUE(Read(&h, &p));
    EXPECT_EQ(h.command, TLI_ACK_EOJ);
  }
  // True when the server closed its end.
  bool AtEnd() {
    uint8_t c;
    return read(fd_, &c, 1) == 0;
  }

  // ---- The agent's side of a backup ------------------------------------------------
  void OpenSession(const std::string& root) {
    Send(TLI_TP_BEGIN_SESSION, Be32(1));
    ASSERT_EQ(Word(TLI_TP_BEGIN_SESSION), 0u);
    Bytes resume(24, 0);
    dz::put_be32(resume.data(), 100);  // estimated kilobytes
    dz::put_be32(resume.data() + 4, 3);
    Send(TLI_TP_RESUME_DAEMON, resume);
    ASSERT_EQ(Word(TLI_TP_RESUME_DAEMON), 0u);
    Send(TLI_TP_GET_FREE_BUFFER, {});
    // Here the sense is reversed: zero is the failure, while the two requests before it answer
    // zero for success.
    ASSERT_NE(Word(TLI_TP_GET_FREE_BUFFER), 0u);
    SESSION_HEADER sh{};
    sh.signature = SESSION_HEADER_SIGNATURE;
    CopyRecordString(sh.rootDirectory, root);
    sh.sessionType = SESSION_TYPE_FS;
    sh.sessionMethod = 21;
    sh.sessionFlags = SH_FLAG_ALWAYS;
    sh.iswsbackup = SH_ISWSBACKUP;
    // CloseSession sends this same start time again, so change both together.
    sh.startTime = 0x12345678;
    Bytes packed(PACKED_SESSION_HEADER_SIZE);
    PackSessionHeader(sh, packed);
    SendMedia(TLI_BOS, packed);
    root_ = root;
  }

  // One object in the universal format, as the file sender writes it. `rel`
  // is the path below the session root ("" for the root itself). Returns the
  // media offset where its record begins.
  size_t SendObject(const std::string& rel, mode_t mode, const std::string& data, bool detail = true,
                    bool trailer = true) {
    const bool dir = S_ISDIR(mode);
    // Taken before the header is added, so it is the offset of the header itself.
    size_t at = media.size();
    FILE_HEADER fh{};
    fh.signature = UFF_FILE_HEADER_SIGNATURE;
    u_stat us{};
    us.mode = mode;
    us.uid = 1234;
    us.gid = 56;
    us.mtime = 1700000000;
    us.nlink = 1;
    SetFileHeaderUStat(&fh, us);
    SetFileHeaderSize(&fh, dir ? 0 : data.size());
    fh.attributes = dir ? FH_ATTR_DIRECTORY : 0;
    fh.ownerID = us.uid;
    fh.mask = FH_MASK_ALL;
    Bytes hdr(PACKED_FILE_HEADER_SIZE);
    PackFileHeader(fh, TAPE_FORMAT_UFF, hdr);
    SendMedia(TLI_BOF, hdr);
    Bytes ustat(U_STAT_SIZE);
    PackUStat(us, ustat);
    Stream(STREAM_ID_UNIX_INFO, 0, STREAM_CLASS_NONE, ustat);
    Bytes path(rel.begin(), rel.end());
    // The session root is sent as an empty path stream without a terminator; other paths include
    // their final zero byte.
    if (!rel.empty()) path.push_back(0);
    Stream(STREAM_ID_PATH, STREAM_ATTR_PATH, STREAM_CLASS_PATH, path);
    // A root of "/" must not double the slash: "/" with "a" gives "/a", "/src" with "a" gives
    // "/src/a".
    const std::string full = rel.empty() ? root_ : (root_ == "/" ? "" : root_) + "/" + rel;
    if (!dir) {
      // Goes out before the data and through Send, so it does not count as media. It carries the
      // full path, while the directory record further down carries the path below the root.
      Summary(0, data.size(), full);
      Stream(STREAM_ID_DATA, 0, STREAM_CLASS_DATA, Bytes(data.begin(), data.end()));
    }
    Stream(STREAM_ID_END, 0, 0, {});
    if (dir) {
      RAW_RSD rsd{};
      rsd.nameSpace = RSD_NAMESPACE_UNIX;
      rsd.type = RSD_KIND_DIRECTORY;
      CopyRecordString(rsd.fileName, rel);
      Bytes b(RAW_RSD_SIZE);
      PackRawRsd(rsd, std::span<uint8_t, RAW_RSD_SIZE>(b.data(), RAW_RSD_SIZE));
      Send(TLI_RSD_RAW, b);
    }
    // Stopping here leaves an object without a trailer, for tests of a broken-off backup; its
    // detail record is left out too, whatever detail says.
    if (!trailer) return at;
    FILE_TRAILER ft{};
    InitFileTrailer(&ft, FT_STATUS_COMPLETE, 0);
    Bytes t(FILE_TRAILER_SIZE);
    PackFileTrailer(ft, t);
    SendMedia(TLI_ENDF, t, TLI_DEV_TRAILER);
    if (detail) Detail(full, dir ? DETAIL_TYPE_DIRECTORY : DETAIL_TYPE_OTHER, mode, dir ? 0 : data.size());
    return at;
  }

  // The header states the size without padding, while the data packet includes the padding bytes.
  // An empty stream therefore sends a header and no data packet.
  void Stream(uint32_t id, uint32_t attrs, uint32_t cls, const Bytes& data) {
    STREAM_HEADER sh{};
    MyPackStreamHeader(&sh, id, attrs, uint32_t(data.size()), 0, 0, cls, 0);
    Bytes b(STREAM_HEADER_SIZE);
    SwapStreamHeader(&sh, b);
    SendMedia(TLI_WRITE_STREAM_HEADER, b);
    if (id == STREAM_ID_END) return;
    Bytes padded = data;
    padded.resize(data.size() + StreamPadding(data.size()), 0);
    if (!padded.empty()) SendMedia(TLI_WRITE_STREAM_DATA, padded);
  }

  void Summary(int kind, uint64_t size, const std::string& full) {
    RAW_RSD rsd{};
    // The size is split into low and high 32-bit halves: 5368709120 bytes become 1073741824 and 1.
    FillRawRsd(kind, 0, uint32_t(size), uint32_t(size >> 32), full.c_str(), 0, nullptr, &rsd);
    Bytes b(RAW_RSD_SIZE);
    PackRawRsd(rsd, std::span<uint8_t, RAW_RSD_SIZE>(b.data(), RAW_RSD_SIZE));
    Send(TLI_RSD_RAW, b);
  }

  void Detail(const std::string& full, int8_t type, mode_t mode, uint64_t size) {
    // "/src/a.txt" splits into "/src" and "a.txt". For "/a" the part before the slash is empty, so
    // the parent becomes "/".
    std::string parent = full.substr(0, full.find_last_of('/'));
    if (parent.empty()) parent = "/";
    std::string name = full.substr(full.find_last_of('/') + 1);
    PAG_TAPEBACKUPDATA d{};
    // The record borrows these pointers, so parent and name must stay alive until it has been
    // packed.
    d.pszParentPath = parent.c_str();
    d.pszShortName = "";
    d.pszLongName = name.c_str();
    d.DataType = type;
    d.DataAttrib = mode;
    d.DataFileSize = uint32_t(size);
    d.NameSpace = 2;
    Bytes b(DETAIL_EX_MAX_SIZE);
    // The buffer starts at the largest size and is cut to the length the packer reports.
    b.resize(PackDetailExtend(d, QFAPosition{0, 0}, b));
    Send(TLI_KVDB_DETAIL_EX, b);
  }

  void CloseSession(uint32_t files, uint32_t missed) {
    FILE_HEADER tr{};
    InitNetworkSessionTrailer(&tr);
    Bytes t(PACKED_FILE_HEADER_SIZE);
    PackFileHeader(tr, TAPE_FORMAT_UFF, t);
    // Sent as media so that its bytes are part of the total compared below.
    SendMedia(TLI_BOF, t, TLI_DEV_DUMMY);
    Bytes close(root_.begin(), root_.end());
    close.push_back(0);
    Bytes start = Be32(0x12345678);
    close.insert(close.end(), start.begin(), start.end());
    Send(TLI_CLOSE_TAPE, close);
    TLI_HEADER h{};
    Bytes ans;
    ASSERT_TRUE(Read(&h, &ans));
    ASSERT_EQ(h.command, TLI_CLOSE_TAPE);
    ASSERT_EQ(ans.size(), 12u);
    EXPECT_EQ(dz::get_be32(ans.data()), 0u);
    // The server reports whole kilobytes rounded up: 1024 bytes give 1, 1025 give 2.
    EXPECT_EQ(dz::get_be32(ans.data() + 4), (media.size() + 1023) / 1024);
    Send(TLI_TP_END_SESSION, {});
    KVDB_SESSION_REC rec{};
    // The counts are the caller's claim and are not derived from the objects sent, so a test can
    // report figures of its choice.
    rec.TotalFiles = files;
    rec.TotalKB = 7;
    rec.TotalSesMissedFiles = missed;
    rec.TpSesStatus = KVDB_SESS_NORMAL;
    Bytes r(KVDB_SESSION_REC_SIZE);
    PackKvdbSessionRec(rec, std::span<uint8_t, KVDB_SESSION_REC_SIZE>(r.data(), KVDB_SESSION_REC_SIZE));
    Send(TLI_KVDB_END_SESSION, r);
  }

  void EndJob() {
    Send(TLI_EOJ, Bytes(20, 0));
    ExpectAck();
  }

  Bytes media;  // what the store should hold for the session

 private:
  // Repeats after partial writes. An error ends it silently, and the test notices when a later
  // answer is missing.
  void WriteAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd_, p, n);
      if (w <= 0) return;
      p += w;
      n -= size_t(w);
    }
  }

  int fd_;
  uint16_t seq_ = 0;
  std::string root_;
};

// The server half of a job running in a thread, against a Peer in the test.
class ServerRun {
 public:
  // Media for a restore is opened before the thread starts, because from then on the thread works
  // on job_.
  ServerRun(kvn::Catalog* cat, kvn::JobConfig cfg, const std::vector<uint8_t>& script = {},
            kvn::JobObserver* obs = nullptr, const std::string& readMedia = "")
      : job_(cat, std::move(cfg), obs) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peer_ = std::make_unique<Peer>(sv[1]);
    if (!readMedia.empty()) {
      std::string err;
      EXPECT_TRUE(job_.OpenReadMedia(readMedia, &err)) << err;
    }
    // The script is copied into the thread since the argument may be a temporary. The captured
    // this means the object must stay where it is until Join.
    thread_ = std::thread([this, fd = sv[0], script] {
      kvn::Connection c(fd);
      kvn::RunJob(job_, c, nullptr, script, nullptr);
    });
  }
  // Destroying a thread that is still joinable would terminate the program, so it is joined even
  // when a test leaves early.
  ~ServerRun() { Join(); }
  Peer& peer() { return *peer_; }
  // Closes the agent's end (if still open) and waits for the server.
  const kvn::JobResult& Join() {
    if (thread_.joinable()) {
      peer_->Close();
      thread_.join();
    }
    return job_.result();
  }
  // Nothing here locks the job, so read its state after Join unless the member in question allows
  // use alongside the server thread.
  kvn::ServerJob& job() { return job_; }

 private:
  kvn::ServerJob job_;
  std::unique_ptr<Peer> peer_;
  std::thread thread_;
};

}  // namespace kvntest
