// Crafted sessions for the restore tests: a builder that lays records out as
// the backup writes them, a private packet ring the session is put into, and
// a small entry loop that drives the parser and the state machine the way the
// restore writer does.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/byteorder.h"
#include "common/result.h"
#include "common/settings.h"
#include "filter/hardlinks.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"
#include "net/jobscript.h"
#include "net/shm_ring.h"
#include "restore/object_restore.h"
#include "restore/restore_paths.h"
#include "restore/stream_parser.h"
#include "restore/tarcpio_read.h"
#include "support/test_support.h"
#include "tape/file_writer.h"
#include "tape/records.h"
#include "transform/checksum.h"

namespace rtest {

struct Msg {
  int id;
  std::string text;
};
// Shared by the callback and the test body, and emptied in SetUp(), so a test sees only the
// messages sent since its latest set-up.
inline std::vector<Msg> g_msgs;
// Installed as SendToFrontEnd1 by SetUp(). The id is read big-endian from the record's first four
// bytes. A null text is stored as an empty string, because std::string cannot be built from a null
// pointer. Both lengths are ignored, so the text has to end in NUL.
inline int RecordMsg(unsigned char, const void* rec, uint16_t, const void* text, uint16_t) {
  g_msgs.push_back({static_cast<int>(dz::get_be32(rec)), text ? static_cast<const char*>(text) : ""});
  return 0;
}
inline int CountMsg(int id) {
  int n = 0;
  for (auto& m : g_msgs) n += m.id == id;
  return n;
}
inline bool AnyText(const std::string& part) {
  for (auto& m : g_msgs)
    if (m.text.find(part) != std::string::npos) return true;
  return false;
}

// The owner is the user running the tests, and atime lies 100 seconds before mtime so that a
// mix-up of the two shows. No file size is set here; Begin() puts it into the file header.
inline u_stat Stat(uint32_t mode, uint32_t ino, uint32_t nlink = 1, uint32_t mtime = 1600000000, uint32_t rdev = 0) {
  u_stat us{};
  us.dev = 7;
  us.ino = ino;
  us.mode = mode;
  us.nlink = nlink;
  us.uid = getuid();
  us.gid = getgid();
  us.rdev = rdev;
  us.atime = mtime - 100;
  us.mtime = mtime;
  return us;
}

// A universal-format session as the backup lays it out.
class Session {
 public:
  std::vector<uint8_t> b;
  // Affects what goes through StreamHeader(): id and class are reversed there, attributes and
  // sizes are not. Hole() packs its own header and so ignores this flag.
  bool swapIds = false;  // stream ids and classes as a big-endian writer stores them

  void Raw(const void* p, size_t n) {
    auto c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  }
  void Zeros(size_t n) { b.insert(b.end(), n, 0); }

  void StreamHeader(uint32_t id, uint32_t attrs, uint32_t low, uint32_t high, uint32_t cls, uint32_t flags) {
    STREAM_HEADER sh;
    if (swapIds) {
      id = ReverseBytes32(id);
      cls = ReverseBytes32(cls);
    }
    MyPackStreamHeader(&sh, id, attrs, low, high, 0, cls, flags);
    uint8_t out[STREAM_HEADER_SIZE];
    SwapStreamHeader(&sh, out);
    Raw(out, sizeof out);
  }
  // The header states the unpadded length, and the zeros after the data are not counted in it. A
  // non-zero high changes only the declared size, never the number of bytes written.
  void Stream(uint32_t id, const std::string& data, uint32_t attrs = 0, uint32_t cls = STREAM_CLASS_DATA,
              uint32_t flags = 0, uint32_t high = 0) {
    StreamHeader(id, attrs, uint32_t(data.size()), high, cls, flags);
    Raw(data.data(), data.size());
    Zeros(StreamPadding(data.size()));
  }

  // Header and the two leading streams of an entry.
  void Begin(const u_stat& us, const std::string& path, uint64_t size, uint32_t attributes = 0) {
    // End() measures its padding from here, so an entry may follow any number of earlier bytes.
    // The checksum restarts too, since it covers one entry.
    start_ = b.size();
    crc_ = 0;
    FILE_HEADER fh{};
    fh.signature = UFF_FILE_HEADER_SIGNATURE;
    fh.mask = FH_MASK_ALL;
    fh.attributes = attributes;
    SetFileHeaderSize(&fh, size);
    uint8_t out[PACKED_FILE_HEADER_SIZE];
    PackFileHeader(fh, TAPE_FORMAT_UFF, out);
    Raw(out, sizeof out);
    uint8_t packed[U_STAT_SIZE];
    PackUStat(us, packed);
    Stream(STREAM_ID_UNIX_INFO, std::string(reinterpret_cast<char*>(packed), sizeof packed), 0, STREAM_CLASS_NONE);
    // The terminating NUL counts as stream data: "f" is stored as two bytes. An empty path gives a
    // stream of length zero, which is what Dummy() relies on.
    Stream(STREAM_ID_PATH, path.empty() ? std::string() : path + std::string(1, '\0'), STREAM_ATTR_PATH,
           STREAM_CLASS_PATH);
  }
  void Data(const std::string& data) {
    Stream(STREAM_ID_DATA, data);
    VRSCheckSum(data.data(), data.size(), &crc_);
  }
  // The hole travels only as a number in the stream header, and just the bytes after it are stored
  // and added to the checksum. The header is packed here because the hole length must go in
  // between packing and swapping.
  void Hole(uint32_t hole, const std::string& data) {
    STREAM_HEADER sh;
    MyPackStreamHeader(&sh, STREAM_ID_SPARSE, 0, uint32_t(data.size()), 0, 0, STREAM_CLASS_DATA, 0);
    SetSparseHoleLength(&sh, hole);
    uint8_t out[STREAM_HEADER_SIZE];
    SwapStreamHeader(&sh, out);
    Raw(out, sizeof out);
    Raw(data.data(), data.size());
    Zeros(StreamPadding(data.size()));
    VRSCheckSum(data.data(), data.size(), &crc_);
  }
  void Flags(uint32_t flags) {
    std::string d(4, '\0');
    dz::put_le32(d.data(), flags);
    Stream(STREAM_ID_ATTR, d, STREAM_ATTR_FILE_FLAGS, STREAM_CLASS_NONE);
  }
  // End of streams, record padding, trailer (checksum: the data's, unless given).
  void End(uint8_t status = 0, long checksum = -1) {
    // The end header is written before the padding is worked out, so the padding takes it into
    // account and the trailer comes last.
    StreamHeader(STREAM_ID_END, 0, 0, 0, STREAM_CLASS_NONE, 0);
    Zeros(RecordPadding(b.size() - start_));
    FILE_TRAILER ft;
    // Any non-negative checksum replaces the computed one, which lets a test store a wrong value.
    // Without Data() or Hole() the computed value stays 0.
    InitFileTrailer(&ft, status, checksum < 0 ? crc_ : uint32_t(checksum));
    uint8_t out[FILE_TRAILER_SIZE];
    PackFileTrailer(ft, out);
    Raw(out, sizeof out);
  }

  void Dummy() {
    Begin(u_stat{}, "", 0, FH_ATTR_DIRECTORY);
    End();
  }
  void Dir(const std::string& path, uint32_t ino, uint32_t mode = S_IFDIR | 0755) {
    Begin(Stat(mode, ino), path, 0, FH_ATTR_DIRECTORY);
    End();
  }
  void File(const std::string& path, const std::string& data, uint32_t ino, uint32_t mode = S_IFREG | 0644,
            uint32_t nlink = 1, uint32_t mtime = 1600000000) {
    Begin(Stat(mode, ino, nlink, mtime), path, data.size());
    // An empty file gets no data stream at all, only the two leading streams and the end.
    if (!data.empty()) Data(data);
    End();
  }
  void Link(const std::string& path, const std::string& target, uint32_t ino) {
    Begin(Stat(S_IFLNK | 0777, ino), path, target.size());
    // Written with Stream() and not Data(), so the target stays out of the checksum and the
    // trailer carries 0. The target has no terminating NUL.
    Stream(STREAM_ID_DATA, target);
    End();
  }
  void Node(const std::string& path, uint32_t mode, uint32_t ino, uint32_t rdev = 0) {
    Begin(Stat(mode, ino, 1, 1600000000, rdev), path, 0, FH_ATTR_SPECIAL);
    End();
  }
  void SessionTrailer() { b.insert(b.end(), PACKED_FILE_HEADER_SIZE, SESSION_TRAILER_BYTE); }

 private:
  size_t start_ = 0;
  uint32_t crc_ = 0;
};

// A private ring of 64 KB slots holding a whole session, then the end marker.
class RestoreTest : public ::testing::Test {
 protected:
  dztest::TempDir home_;
  dztest::TempDir work_;
  std::string dest_;
  std::string outside_;
  char saved_cwd_[4096] = {};

  void SetUp() override {
    // A static initialiser runs once per process, while the rest of SetUp() runs for each test and
    // again wherever a test calls it directly.
    static bool catalog = [] {
      setenv("QZAGENT_HOME", DZ_SHARE_DIR, 1);
      UagGNLSInitializeSetName(28, DZ_SHARE_DIR);
      UagGNLSInitializeSetName(30, DZ_SHARE_DIR);
      return true;
    }();
    (void)catalog;
    SendToFrontEnd1 = RecordMsg;
    g_msgs.clear();
    mkdir((home_ / "logs").c_str(), 0755);
    ReleaseIPCPauseMs = 0;
    // The ring's dimensions are set before it is created: 64 slots of 65536 bytes, 4 MB in all.
    Max_Packet = 64;
    SHMSlotSize = 65536;
    ICA.ProgGid = getgid();
    ASSERT_EQ(SetupShareMemory(home_.path().c_str()), 0);
    dest_ = work_ / "dest";
    outside_ = work_ / "outside";
    mkdir(dest_.c_str(), 0755);
    mkdir(outside_.c_str(), 0755);
    // The old directory must be saved before the chdir, since TearDown() returns to it. Working
    // inside dest_ makes relative member names land there.
    ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
    ASSERT_EQ(chdir(dest_.c_str()), 0);
    CurrentTapeFormat = TAPE_FORMAT_UFF;
    RawDevice = 0;
    FTCRCFlag = 0;
    KVRestoreOpt = RESTORE_OVERWRITE;
    IsSessionRestore = 1;
    cRestorePerformance = 0;
    P16SessionType = SESSION_TYPE_FS;
    NotYetRead = 1;
    firstitr = 0;
    LocalBackupOption = 0;
    stats_ = STATISTICS_BLOCK{};
    // Points into the fixture object, so TearDown() clears it before the object goes away.
    KVN_s = &stats_;
    job.abortjob = 0;
    InitObjectRestore(dest_.c_str(), 0, "/data");
  }

  // Tests that loop over cases call this and then SetUp() to start afresh, so it has to leave a
  // state from which SetUp() can run again.
  void TearDown() override {
    EndObjectRestore();
    free_ml();
    PopAll_UR();
    // ADD_FAILURE records the problem without returning, so the ring is still released below.
    if (chdir(saved_cwd_) != 0) ADD_FAILURE() << "cannot return to " << saved_cwd_;
    didno = -1;
    ReleaseIPC();
    KVN_s = nullptr;
    SendToFrontEnd1 = nullptr;
  }

  // Puts the bytes into slots (the last one padded to whole chunks), then the
  // end marker, and sets the window on the first slot.
  void Feed(std::vector<uint8_t> bytes, int32_t firstChunk = 0) {
    const size_t slot = 65536;
    // Rounds up to whole chunks, with resize() supplying zeros: a single byte becomes one chunk,
    // while an exact multiple gains nothing.
    bytes.resize((bytes.size() + P16_CHUNK_SIZE - 1) / P16_CHUNK_SIZE * P16_CHUNK_SIZE);
    // Nothing empties the ring while it is being filled, so everything has to fit at once. The
    // quotient may be at most 62: 62 full slots, one partly filled and the end marker make 64.
    ASSERT_LT(bytes.size() / slot + 1, size_t(Max_Packet)) << "session too large for the test ring";
    int32_t chunk = firstChunk;
    for (size_t at = 0; at < bytes.size(); at += slot) {
      ASSERT_EQ(getshmbuf(), 0);
      size_t n = std::min(slot, bytes.size() - at);
      memcpy(SHMTailSlotData(), bytes.data() + at, n);
      // Each slot states how many chunks it holds and the number of its first one. The running
      // number continues across slots and into the end marker, whose count is -1.
      P16SetSlotHeader(SHMTailSlot(), 0, int(n / P16_CHUNK_SIZE), chunk);
      chunk += int32_t(n / P16_CHUNK_SIZE);
      ASSERT_EQ(countup(), 0);
    }
    ASSERT_EQ(getshmbuf(), 0);
    P16SetSlotHeader(SHMTailSlot(), UAG_END_SESS, -1, chunk);
    ASSERT_EQ(countup(), 0);
    ASSERT_EQ(CheckAnyInShm(), 0);
    ASSERT_EQ(P16InitWindow(0), 0);
  }

  // The writer's entry loop, reduced to what the parser and the state machine
  // need: 0 at the end of the session, else the status that ended it.
  int RestoreAll() {
    bool first = true;
    for (;;) {
      char path[P16_PATH_BUFFER];
      int r = P16GetUnixInfo(&fh, path);
      if (r == UAG_END_SESS) return 0;
      if (r != 0) return r;
      if (first) {
        first = false;
        if (P16IsFirstDummy(&fh)) {
          // Skipping consumes the rest of the dummy entry, so the loop goes straight on to the
          // next header without creating anything.
          if ((r = SkipFirstDummy()) != 0) return r;
          continue;
        }
      }
      _uname u;
      // The leading slash is dropped so that the name is taken relative to the destination
      // directory.
      const char* rel = path[0] == '/' ? path + 1 : path;
      if (init_stat(&u, &fh, rel) != 0) return -1;
      const bool dir = fh.attributes & FH_ATTR_DIRECTORY;
      uint64_t headerBytes = OLD_FILE_HEADER_SIZE;
      if (dir) {
        tli_RS_SendWS(RS_MKDIR, &u, UnameCommandSize(u));
        // In the old format nothing is called here and r is still the 0 left by P16GetUnixInfo(),
        // so the next check lets the entry through.
        if (CurrentTapeFormat != TAPE_FORMAT_OLD && (r = P16UFFProcessDir(P16_MODE_RESTORE)) < 0) return r;
        if (r > 0) return r;
      } else {
        tli_RS_SendWS(RS_OPENFILE, &u, UnameCommandSize(u));
        if ((r = P16WriteFileData(fh.fSize, fh.rSize)) != 0) return r;
        headerBytes += GetFileHeaderSize(fh);
      }
      // The old format derives its padding from the header size, plus the data size for
      // non-directories; the others use the bytes counted while reading. The padding must be
      // skipped before the trailer can be read.
      const uint64_t pad = CurrentTapeFormat == TAPE_FORMAT_OLD ? RecordPadding(headerBytes) : RecordPadding(BytesRead);
      if ((r = P16SkipTapeData(pad)) != 0) return r;
      r = P16TrailerChecksumResult(P16GetFileTrailer(&ft), rel);
      if (r != 0) return r;
      // Sent only for an entry whose trailer marks it incomplete, and after its checksum result
      // was accepted.
      if (ft.status == FT_STATUS_INCOMPLETE) tli_RS_SendWS(RS_TRAILER, nullptr, 0);
    }
  }

  std::string D(const std::string& rel) const { return dest_ + "/" + rel; }

  STATISTICS_BLOCK stats_{};
};

}  // namespace rtest
