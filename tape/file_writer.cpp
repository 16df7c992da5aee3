#include "tape/file_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/local_link.h"
#include "net/packet.h"
#include "net/shm_ring.h"
#include "net/socket.h"
#include "tape/session_api.h"
#include "transform/checksum.h"
#include "transform/cipher.h"
#include "transform/compress_pool.h"

uint32_t file_crc = 0;
CMPBUF_STRUCT cmpst{};
char TmpBuffer1[PAG_TMP_BUFFER_SIZE];
unsigned char emptybuf[PAG_EMPTY_BUFFER_SIZE];
static_assert(sizeof TmpBuffer2 == PAG_TMP_BUFFER_SIZE);

namespace {

unsigned char* const kIn = reinterpret_cast<unsigned char*>(TmpBuffer1);
unsigned char* const kOut = reinterpret_cast<unsigned char*>(TmpBuffer2);

// ---- Block framing in a slot ---------------------------------------------------------

constexpr size_t kBlockFraming = 2 * TLI_HEADER_SIZE + STREAM_HEADER_SIZE;  // 48
// Room a block needs beyond its data: the framing and up to 3 padding bytes
// (counted as 4).
constexpr size_t kBlockReserve = kBlockFraming + STREAM_ALIGN;  // 52
constexpr size_t kCompressPrefix = 4;
constexpr size_t kSparseTail = 65536;  // the last bytes of a sparse object are always written
constexpr size_t kHoleCarrier = 512;   // block that carries a hole of the longest length
// Sparse objects are read in blocks of at most this size whatever the slot
// size: only whole blocks of zeros are skipped, so a larger block would keep
// more of the holes.
constexpr size_t kSparseBlock = 16384;
constexpr uint32_t kRawBlock = 8192;
constexpr uint64_t kRawPlainBelow = 2048;
constexpr size_t kMofMax = TLI_MAX_PAYLOAD;  // an MOF length is 16 bits
// The largest transformed block: deflate's worst case for it still fits TmpBuffer2.
constexpr size_t kTransformMaxBlock = 1u << 20;
// Local mode: blocks of the transform path and of raw devices' plain data,
// and what the local raw writer returns after a cancel.
constexpr size_t kLocalTransformBlock = 65536;
constexpr size_t kLocalRawBlock = 131072;
constexpr int kLocalRawCancel = 100;

uint32_t Round4(uint32_t n) { return (n + 3u) & ~3u; }

// The deflate workers of this process, made on first use (after the fork that
// starts the disk-side process) and kept for the next objects and sessions.
// Never destroyed: the exit path may run from a signal handler.
CompressPool* writerPool = nullptr;

CompressPool* WriterPool(size_t blockSize) {
  const int workers = CompressWorkers();
  if (workers <= 1) return nullptr;
  if (writerPool && (writerPool->blockSize() != blockSize || writerPool->workers() != workers)) {
    delete writerPool;
    writerPool = nullptr;
  }
  if (!writerPool) writerPool = new CompressPool(workers, blockSize);
  return writerPool;
}

PreDeflatedBlock* offeredBlock = nullptr;

void Capture(const unsigned char* p, size_t n) {
  if (!DEBUGLOCAL || DebugFd < 0) return;
  while (n) {
    ssize_t w = write(DebugFd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

void PutPacketHeader(unsigned char* at, uint8_t cmd, uint32_t length) {
  TLI_HEADER h{};
  h.sequenceNo = TliSequenceNo++;
  h.command = cmd;
  h.device = TLI_DEV_DATA;
  h.status = static_cast<uint16_t>(length >> 16);
  h.blkOffset = static_cast<uint16_t>(length & 0xFFFF);
  PackTliHeader(h, at);
}

// Frames a block whose `dataLength` bytes already sit at at + 48; returns the
// bytes the block takes in the slot.
size_t PlaceBlock(unsigned char* at, const STREAM_HEADER& sh, uint32_t dataLength) {
  const uint32_t padded = Round4(dataLength);
  PutPacketHeader(at, TLI_WRITE_STREAM_HEADER, STREAM_HEADER_SIZE);
  SwapStreamHeader(&sh, std::span<uint8_t>(at + TLI_HEADER_SIZE, STREAM_HEADER_SIZE));
  PutPacketHeader(at + TLI_HEADER_SIZE + STREAM_HEADER_SIZE, TLI_WRITE_STREAM_DATA, padded);
  memset(at + kBlockFraming + dataLength, 0, padded - dataLength);
  Capture(at, kBlockFraming + padded);
  return kBlockFraming + padded;
}

// ---- The current slot ---------------------------------------------------------------------

// The slot size every writer packs to: the session's slot size, never more
// than the ring's slots hold nor than the packet layer packs to.
size_t SlotLimit() {
  size_t limit = SHMSlotCapacity();
  if (SHMSlotSize > 0) limit = std::min(limit, size_t(SHMSlotSize));
  if (api_NetIOBufSize > 0) limit = std::min(limit, size_t(api_NetIOBufSize));
  return limit;
}

bool Packing() { return shmbuff && GetCurMode() == CUR_MODE_BACKUP && GetShareMemoryMode() && KVN_s; }

enum class Room { Ok, CommitFailed, StartFailed };

class Slot {
 public:
  // The slot the packet layer is filling; the first one of a session is taken here.
  bool Open(const char* who) {
    if (!Packing()) {
      PAGLogMsg(3, 523, 0, "(%s) object data are written only into the packet ring of a backup session", who);
      return false;
    }
    ENV_VAR& e = shmbuff->e;
    if (e.BKStartAccumulate == 1) {
      if (ResetOutBufIndex() != 0) return false;
      e.BKStartAccumulate = 2;
    }
    who_ = who;
    limit_ = SlotLimit();
    Bind();
    return true;
  }

  uint32_t fill() const { return SHMGetSlotFill(header_); }
  unsigned char* end() const { return data_ + fill(); }
  void Advance(size_t n) { SHMSetSlotFill(header_, fill() + uint32_t(n)); }
  long Space(size_t reserve) const { return long(limit_) - long(fill()) - long(reserve); }

  // Publishes this slot and takes the next one.
  Room Next() {
    if (countup() != 0) return Room::CommitFailed;
    if (ResetOutBufIndex() != 0) return Room::StartFailed;
    Bind();
    return Room::Ok;
  }

  // At least `want` (and at least 1) bytes of space behind `reserve` bytes of
  // framing, in this slot or the next.
  Room MakeRoom(size_t reserve, size_t want, size_t* space) {
    want = std::max<size_t>(want, 1);
    for (;;) {
      long s = Space(reserve);
      if (s >= long(want)) {
        *space = size_t(s);
        return Room::Ok;
      }
      if (fill() == 0) {
        PAGLogMsg(3, 523, 0, "(%s) a ring slot of %lu bytes cannot hold a block of %lu bytes", who_,
                  static_cast<unsigned long>(limit_), static_cast<unsigned long>(want + reserve));
        return Room::StartFailed;
      }
      Room r = Next();
      if (r != Room::Ok) return r;
    }
  }

 private:
  void Bind() {
    header_ = SHMTailSlot();
    data_ = SHMTailSlotData();
  }
  const char* who_ = "";
  size_t limit_ = 0;
  unsigned char* header_ = nullptr;
  unsigned char* data_ = nullptr;
};

// ---- Reading, failures, bookkeeping ---------------------------------------------------

// One callback read; interrupted calls are retried. 0 with *got, or -1 with errno.
int ReadBlock(PAGReadFunc read, unsigned char* buffer, size_t want, size_t* got) {
  if (!read) {
    errno = EINVAL;
    return -1;
  }
  const int ask = static_cast<int>(std::min<size_t>(want, INT_MAX));
  for (;;) {
    errno = 0;
    int n = read(reinterpret_cast<char*>(buffer), ask);
    if (n >= 0) {
      if (n > ask) {  // a callback that wrote past what it was given
        errno = EOVERFLOW;
        return -1;
      }
      *got = size_t(n);
      return 0;
    }
    if (errno != EINTR) return -1;
  }
}

void CountMissed() {
  if (api_s) api_s->nFilesMissed += 1;
}

void ReadFailed(const char* path, bool transformed, int err) {
  if (transformed) {
    PAGLogMsg(3, 523, 300032, path);
  } else {
    std::string what = std::string(path) + "(" + strerror(err) + "[" + std::to_string(err) + "])";
    PAGLogMsg(3, 523, 300032, what.c_str());
  }
  CountMissed();
  api_f_status = FT_STATUS_INCOMPLETE;
}

enum class Stop { EndOfData, Cancel, OwnError };

struct Progress {
  uint64_t count = 0;  // bytes delivered by the callback
  Stop stop = Stop::EndOfData;
  int cancel = 0;
};

// The size check shared by the stream writers.
int FinishData(const char* path, uint64_t announced, const Progress& p, bool missOnMismatch) {
  if (p.stop == Stop::OwnError) return 0;  // already reported, counted and marked
  if (p.count == announced) return 0;
  if (p.stop != Stop::Cancel) {
    PAGLogMsg(3, 523, p.count < announced ? 300206 : 300208, path, static_cast<unsigned long long>(announced),
              static_cast<unsigned long long>(p.count));
  }
  api_f_status = FT_STATUS_INCOMPLETE;
  if (missOnMismatch) CountMissed();
  return p.stop == Stop::Cancel ? p.cancel : 0;
}

bool IsCompressFileMarked() { return shmbuff && shmbuff->e.IsCompressFile; }

bool AllZero(const unsigned char* p, size_t n) {
  if (emptybuf[0] != 0) memset(emptybuf, 0, sizeof emptybuf);
  while (n) {
    size_t piece = std::min(n, sizeof emptybuf);
    if (memcmp(p, emptybuf, piece) != 0) return false;
    p += piece;
    n -= piece;
  }
  return true;
}

// ---- The stream writers --------------------------------------------------------------------

struct StreamKind {
  const char* name;
  uint32_t streamId;
  bool firstBlockRule;  // an object that needs more than the slot's rest starts a fresh slot
  bool sparse;          // skip all-zero blocks before the protected tail
  uint32_t fixedBlock;  // 0: blocks of the slot's space
  uint64_t plainBelow;  // smaller objects are never transformed
  bool missOnMismatch;  // a size mismatch counts the object as missed
};

constexpr StreamKind kFileStream{"PAGWriteFileStreamData", STREAM_ID_DATA, true, false, 0, 0, false};
constexpr StreamKind kSparseStream{
    "PAGWriteSparseFileStreamData", STREAM_ID_SPARSE, false, true, 0, 0, false};
constexpr StreamKind kRawStream{
    "PAGWriteRawStreamData", STREAM_ID_DATA, false, false, kRawBlock, kRawPlainBelow, true};

// State of one object's data stream while its blocks are written.
class StreamWriter {
 public:
  StreamWriter(const StreamKind& kind, uint64_t announced, const char* path, PAGReadFunc read)
      : k_(kind), announced_(announced), path_(path ? path : ""), read_(read) {}

  int Run() {
    pre_ = offeredBlock;
    offeredBlock = nullptr;
    InstallStallNoticeHandler();
    if (api_LocalBackupMode) return RunLocal();
    if (!slot_.Open(k_.name)) return -1;
    const bool transform =
        (api_COMPFlag || api_CRYPTFlag) && !IsCompressFileMarked() && announced_ >= k_.plainBelow;
    file_crc = 0;
    api_zipFileSize = transform ? 0 : int(std::min<uint64_t>(announced_, INT_MAX));
    int r = transform ? TransformLoop() : PlainLoop();
    if (r != 0) return r;
    return FinishData(path_, announced_, p_, k_.missOnMismatch);
  }

 private:
  // Skips a full all-zero block before the protected tail while the hole
  // stays within what one block header can carry.
  bool Skip(uint64_t start, const unsigned char* data, size_t n, bool full) {
    if (!k_.sparse || !full || announced_ < kSparseTail) return false;
    if (start + n > announced_ - kSparseTail) return false;
    if (uint64_t(hole_) + n > SPARSE_HOLE_MAX) return false;
    if (!AllZero(data, n)) return false;
    hole_ += uint32_t(n);
    return true;
  }

  // Cuts a sparse object's blocks so that none straddles the start of the
  // protected tail or the hole limit: a straddling block would go out whole,
  // zeros included, although all of it but its last part could be skipped.
  // Where blocks are cut carries no meaning for readers.
  size_t SparseWant(size_t want) const {
    if (!k_.sparse || announced_ < kSparseTail) return want;
    want = std::min(want, kSparseBlock);
    const uint64_t tailStart = announced_ - kSparseTail;
    if (p_.count < tailStart) want = size_t(std::min<uint64_t>(want, tailStart - p_.count));
    if (hole_ > 0 && hole_ < SPARSE_HOLE_MAX) want = std::min<size_t>(want, SPARSE_HOLE_MAX - hole_);
    // A hole at its limit must be carried by a written block: keep that one short.
    if (hole_ == SPARSE_HOLE_MAX) want = std::min<size_t>(want, kHoleCarrier);
    return want;
  }

  STREAM_HEADER Header(uint32_t dataLength, uint32_t flags) {
    STREAM_HEADER sh;
    MyPackStreamHeader(&sh, k_.streamId, 0, dataLength, 0, 0, STREAM_CLASS_DATA, flags);
    if (hole_) {
      SetSparseHoleLength(&sh, hole_);
      hole_ = 0;
    }
    return sh;
  }

  // After a block: the end of the data, or a cancel poll after a full one.
  bool Continue(bool full) {
    if (!full) return false;
    int c = PAGWatchAbort();
    if (c == 0) return true;
    p_.stop = Stop::Cancel;
    p_.cancel = c;
    return false;
  }

  // 0 to go on with the block, -1 to return at once, 1 to end the data.
  int GetRoom(size_t reserve, size_t want, size_t* space) {
    switch (slot_.MakeRoom(reserve, want, space)) {
      case Room::Ok:
        return 0;
      case Room::CommitFailed:
        return -1;
      case Room::StartFailed:
        break;
    }
    return 1;
  }

  int PlainLoop() {
    bool first = true;
    for (;;) {
      size_t space = 0;
      int r = GetRoom(kBlockReserve, k_.fixedBlock, &space);
      if (r < 0) return -1;
      if (r > 0) return 0;
      if (first && k_.firstBlockRule && announced_ > space && slot_.fill() > 0) {
        Room next = slot_.Next();
        if (next == Room::CommitFailed) return -1;
        if (next == Room::StartFailed) return 0;
        space = size_t(slot_.Space(kBlockReserve));
      }
      first = false;
      const size_t want = k_.fixedBlock ? k_.fixedBlock : SparseWant(space);
      unsigned char* at = slot_.end();
      unsigned char* data = at + kBlockFraming;
      size_t n = 0;
      if (ReadBlock(read_, data, want, &n) != 0) {
        ReadFailed(path_, false, errno);
        p_.stop = Stop::OwnError;
        return 0;
      }
      const bool full = n == want;
      const uint64_t start = p_.count;
      p_.count += n;
      if (!Skip(start, data, n, full)) {
        if (api_FTCRCFlag) VRSCheckSum(data, n, &file_crc);
        slot_.Advance(PlaceBlock(at, Header(uint32_t(n), 0), uint32_t(n)));
      }
      if (!Continue(full)) return 0;
    }
  }

  int TransformLoop() {
    const size_t basePrefix = api_COMPFlag ? kCompressPrefix : 0;
    cmpst.ztype = api_ziptype;
    cmpst.zlevel = api_ziplevel;
    const size_t poolBlock = PoolBlock();
    // Into the slot where the room is already made, or after making it.
    auto placeReserved = [this](const STREAM_HEADER& sh, size_t prefix, const unsigned char* out, unsigned csize) {
      unsigned char* at = slot_.end();
      if (prefix) dz::put_le32(at + kBlockFraming, cmpst.osize);
      memcpy(at + kBlockFraming + prefix, out, csize);
      slot_.Advance(PlaceBlock(at, sh, uint32_t(prefix + csize)));
      return 0;
    };
    auto placeInSlot = [this, placeReserved](const STREAM_HEADER& sh, size_t prefix, const unsigned char* out,
                                             unsigned csize) {
      size_t space = 0;
      int r = GetRoom(kBlockReserve + prefix, csize, &space);
      if (r != 0) return r < 0 ? -1 : kEndData;
      return placeReserved(sh, prefix, out, csize);
    };
    PreDeflatedBlock* pre = pre_;
    if (pre && api_COMPFlag && !k_.sparse && !k_.fixedBlock && pre->n == announced_ && pre->n > 0 &&
        pre->n <= poolBlock && pre->level == cmpst.zlevel && PoolFor(poolBlock, true))
      return PlacePreDeflated(*pre, placeInSlot);
    if (CompressPool* pool = PoolFor(poolBlock)) return PooledLoop(*pool, placeInSlot);
    // One block at a time, cut to the room left in the slot.
    return OneBlockLoop(
        [this, basePrefix](size_t* want) {
          size_t space = 0;
          int r = GetRoom(kBlockReserve + basePrefix, k_.fixedBlock, &space);
          if (r != 0) return r;
          *want = k_.fixedBlock ? k_.fixedBlock : SparseWant(std::min(space, kTransformMaxBlock));
          return 0;
        },
        placeReserved);
  }

  // The one-block-at-a-time loop of a transformed stream: `want(&n)` gives
  // the size of the next block (0), ends the data (1) or fails (-1);
  // `place(header, prefix, bytes, size)` puts the transformed block where it
  // goes: 0, or a failure, which ends the data (kEndData) or is returned.
  template <class Want, class Place>
  int OneBlockLoop(Want want, Place place) {
    const uint32_t baseFlags =
        (api_COMPFlag ? STREAM_FLAG_COMPRESSED : 0) | (api_CRYPTFlag ? STREAM_FLAG_ENCRYPTED : 0);
    for (;;) {
      uint32_t flags = baseFlags;
      size_t prefix = api_COMPFlag ? kCompressPrefix : 0;
      size_t ask = 0;
      int r = want(&ask);
      if (r < 0) return -1;
      if (r > 0) return 0;
      size_t n = 0;
      if (ReadBlock(read_, kIn, ask, &n) != 0) {
        ReadFailed(path_, true, errno);
        p_.stop = Stop::OwnError;
        return 0;
      }
      const bool full = n == ask;
      const uint64_t start = p_.count;
      p_.count += n;
      if (!Skip(start, kIn, n, full)) {
        unsigned char* out = nullptr;
        if (TransformBlock(n, &out, &prefix, &flags) != 0) return 0;
        if (api_FTCRCFlag) VRSCheckSum(out, cmpst.csize, &file_crc);
        r = place(Header(uint32_t(prefix + cmpst.csize), flags), prefix, out, cmpst.csize);
        if (r != 0) return r == kEndData ? 0 : r;
      }
      if (!Continue(full)) return 0;
    }
  }

  // Local mode: the same stream, written into the device agent's ring.
 public:
  int RunLocal() {
    if (PAGLocalLinkMissing(k_.name)) return -1;
    const bool transform =
        (api_COMPFlag || api_CRYPTFlag) && !IsCompressFileMarked() && announced_ >= k_.plainBelow;
    file_crc = 0;
    api_zipFileSize = transform ? 0 : int(std::min<uint64_t>(announced_, INT_MAX));
    int r = transform ? LocalTransformLoop() : k_.fixedBlock ? LocalCopyLoop() : LocalDirect();
    if (r != 0) return r;  // a ring failure
    r = FinishData(path_, announced_, p_, k_.missOnMismatch);
    if (k_.fixedBlock && p_.stop == Stop::Cancel) return kLocalRawCancel;
    return r;
  }

 private:
  // Plain data read by the device layer straight into the ring.
  int LocalDirect() {
    if (!localWriteStreamFd) return PAGLocalModeUnavailable(k_.name);
    LocalStreamFd s;
    s.streamId = k_.streamId;
    s.sparse = k_.sparse;
    s.announced = announced_;
    s.checksum = api_FTCRCFlag != 0;
    int r = localWriteStreamFd(api_CurrentFileFd, &s);
    p_.count = s.count;
    if (r != 0) return r;
    if (s.readErrno) {
      ReadFailed(path_, false, s.readErrno);
      p_.stop = Stop::OwnError;
    } else if (s.cancel) {
      p_.stop = Stop::Cancel;
      p_.cancel = s.cancel;
    }
    return 0;
  }

  // One block into the ring: its header, the prefix, the data and zero
  // padding to 4 (the data's buffer has room for it). 0 or the ring failure.
  int PutLocalBlock(const STREAM_HEADER& sh, size_t prefix, unsigned char* data, size_t n) {
    unsigned char head[STREAM_HEADER_SIZE + kCompressPrefix];
    SwapStreamHeader(&sh, std::span<uint8_t>(head, STREAM_HEADER_SIZE));
    if (prefix) dz::put_le32(head + STREAM_HEADER_SIZE, cmpst.osize);
    if (int r = LocalRingWrite(head, STREAM_HEADER_SIZE + prefix)) return r;
    const size_t pad = StreamPadding(n);
    memset(data + n, 0, pad);
    return LocalRingWrite(data, n + pad);
  }

  // Raw devices' plain data: blocks copied into the ring.
  int LocalCopyLoop() {
    std::vector<unsigned char> buf(kLocalRawBlock + STREAM_ALIGN);
    for (;;) {
      size_t n = 0;
      if (ReadBlock(read_, buf.data(), kLocalRawBlock, &n) != 0) {
        ReadFailed(path_, false, errno);
        p_.stop = Stop::OwnError;
        return 0;
      }
      const bool full = n == kLocalRawBlock;
      p_.count += n;
      if (api_FTCRCFlag) VRSCheckSum(buf.data(), n, &file_crc);
      if (int r = PutLocalBlock(Header(uint32_t(n), 0), 0, buf.data(), n)) return r;
      if (!Continue(full)) return 0;
    }
  }

  int LocalTransformLoop() {
    cmpst.ztype = api_ziptype;
    cmpst.zlevel = api_ziplevel;
    auto placeInRing = [this](const STREAM_HEADER& sh, size_t prefix, unsigned char* out, unsigned csize) {
      return PutLocalBlock(sh, prefix, out, csize);
    };
    if (CompressPool* pool = PoolFor(kLocalTransformBlock)) return PooledLoop(*pool, placeInRing);
    return OneBlockLoop(
        [this](size_t* want) {
          *want = SparseWant(kLocalTransformBlock);
          return 0;
        },
        placeInRing);
  }

  // Compresses and enciphers the n bytes of kIn as the session asks: *out
  // gets the cmpst.csize bytes to store; a block that does not shrink is
  // stored as it is, without prefix and compression flag. 0, or 1 after a
  // failure (reported, counted and marked).
  int TransformBlock(size_t n, unsigned char** out, size_t* prefix, uint32_t* flags) {
    cmpst.osize = cmpst.csize = unsigned(n);
    *out = kIn;
    if (api_COMPFlag && n > 0) {
      if (CompressBuffer(&cmpst, kOut, kIn, sizeof TmpBuffer2) != 0) return OwnError(300209), 1;
      if (cmpst.osize <= cmpst.csize) {
        cmpst.csize = cmpst.osize;
        *prefix = 0;
        *flags &= ~STREAM_FLAG_COMPRESSED;
      } else {
        *out = kOut;
      }
    }
    api_zipFileSize = int(std::min<int64_t>(INT_MAX, int64_t(api_zipFileSize) + cmpst.csize));
    if (api_CRYPTFlag && n > 0) {
      if (PLX_ResetOffset() != 0 || PLX_EncryptText(*out, int(cmpst.csize)) != 0) return OwnError(300210), 1;
    }
    return 0;
  }

  // The pool for a compressed stream that needs more than one block of
  // `blockSize`, or null to deflate on this thread: sparse and fixed-block
  // streams and objects of one block keep the one-block-at-a-time loop.
  CompressPool* PoolFor(size_t blockSize, bool oneBlock = false) {
    if (!api_COMPFlag || k_.sparse || k_.fixedBlock || blockSize < kSparseBlock) return nullptr;
    if (announced_ <= blockSize && !oneBlock) return nullptr;
    return WriterPool(blockSize);
  }

 public:
  static size_t PoolBlock() {
    return std::min(SlotLimit() - std::min(SlotLimit(), kBlockReserve + kCompressPrefix), kTransformMaxBlock);
  }

 private:
  // A small file deflated ahead as one block: placed as PooledLoop places
  // each of its blocks (stored raw when deflating did not shrink it, then
  // enciphered and checksummed).
  template <class Place>
  int PlacePreDeflated(PreDeflatedBlock& b, Place place) {
    p_.count = b.n;
    if (b.rc != 0) return OwnError(300209);
    uint32_t flags = STREAM_FLAG_COMPRESSED | (api_CRYPTFlag ? STREAM_FLAG_ENCRYPTED : 0);
    size_t prefix = kCompressPrefix;
    unsigned char* out = b.out;
    unsigned csize = b.csize;
    if (int failed = SealBlock(b.in, b.n, &out, &csize, &prefix, &flags)) return OwnError(failed);
    const int r = place(Header(uint32_t(prefix + csize), flags), prefix, out, csize);
    return r == kEndData ? 0 : r;
  }

  // A compressed stream on several cores: fixed-size blocks are read ahead
  // and deflated by the pool's workers; each is then enciphered, checksummed
  // and handed to `place` in stream order, stored raw when deflating did not
  // shrink it, exactly as the one-block loop does. `place(header, prefix,
  // bytes, size)` returns 0, kEndData to end the data, or a ring failure,
  // which is returned as it is.
  static constexpr int kEndData = INT_MIN;
  template <class Place>
  int PooledLoop(CompressPool& pool, Place place) {
    const uint32_t baseFlags = STREAM_FLAG_COMPRESSED | (api_CRYPTFlag ? STREAM_FLAG_ENCRYPTED : 0);
    const size_t blockSize = pool.blockSize();
    int readErr = 0;
    bool eof = false;
    for (;;) {
      while (!eof) {
        CompressJob* j = pool.Acquire();
        if (!j) break;
        size_t n = 0;
        if (ReadBlock(read_, j->in.data(), blockSize, &n) != 0) {
          readErr = errno ? errno : EIO;
          eof = true;
          break;
        }
        j->n = n;
        pool.Submit(j, cmpst.zlevel);
        if (n != blockSize) eof = true;
      }
      CompressJob* j = pool.Front();
      if (!j) break;
      const bool full = j->n == blockSize;
      p_.count += j->n;
      uint32_t flags = baseFlags;
      size_t prefix = kCompressPrefix;
      unsigned char* out = j->out.data();
      unsigned csize = j->csize;
      if (j->n > 0 && j->rc != 0) {
        pool.Drain();
        return OwnError(300209);
      }
      if (int failed = SealBlock(j->in.data(), j->n, &out, &csize, &prefix, &flags)) {
        pool.Drain();
        return OwnError(failed);
      }
      int r = place(Header(uint32_t(prefix + csize), flags), prefix, out, csize);
      pool.Pop();
      if (r != 0) {
        pool.Drain();
        return r == kEndData ? 0 : r;
      }
      if (!Continue(full)) {
        pool.Drain();
        return 0;
      }
    }
    if (readErr) {
      ReadFailed(path_, true, readErr);
      p_.stop = Stop::OwnError;
    }
    return 0;
  }

  // A deflated block of n bytes of `in` made ready to place: stored raw when
  // deflating did not shrink it (an empty block keeps its prefix), counted,
  // enciphered and checksummed. 0, or the message of the failure.
  int SealBlock(unsigned char* in, size_t n, unsigned char** out, unsigned* csize, size_t* prefix, uint32_t* flags) {
    if (*csize >= n) {
      *out = in;
      *csize = unsigned(n);
      if (n > 0) {
        *prefix = 0;
        *flags &= ~STREAM_FLAG_COMPRESSED;
      }
    }
    cmpst.osize = unsigned(n);
    cmpst.csize = *csize;
    api_zipFileSize = int(std::min<int64_t>(INT_MAX, int64_t(api_zipFileSize) + *csize));
    if (api_CRYPTFlag && n > 0 && (PLX_ResetOffset() != 0 || PLX_EncryptText(*out, int(*csize)) != 0)) return 300210;
    if (api_FTCRCFlag) VRSCheckSum(*out, *csize, &file_crc);
    return 0;
  }

  int OwnError(int msgid) {
    PAGLogMsg(1, 0, msgid);
    CountMissed();
    api_f_status = FT_STATUS_INCOMPLETE;
    p_.stop = Stop::OwnError;
    return 0;
  }

  const StreamKind& k_;
  const uint64_t announced_;
  const char* path_;
  PAGReadFunc read_;
  Slot slot_;
  Progress p_;
  uint32_t hole_ = 0;  // zero bytes skipped since the last block written
  PreDeflatedBlock* pre_ = nullptr;  // the data deflated ahead, when offered
};

// Asks the server to make up `n` missing bytes; 0 or the first failure.
int PadMissing(uint64_t n) {
  while (n) {
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(n, 0x7FFFFFFF));
    int r = PAGPadTape(piece);
    if (r != 0) return r;
    n -= piece;
  }
  return 0;
}

}  // namespace

// ---- Headers and trailers ---------------------------------------------------------------

int PAGWriteFileHeader(const FILE_HEADER* header) {
  if (!header) return -1;
  if (PAGLocalLinkMissing("PAGWriteFileHeader")) return -1;
  unsigned char packed[RAW_FILE_HEADER_SIZE] = {};
  int n = PackFileHeader(*header, api_TapeFormat, packed);
  if (n < 0) return -1;
  const uint8_t device = reinterpret_cast<const unsigned char*>(header)[0] == SESSION_TRAILER_BYTE
                             ? TLI_DEV_DUMMY
                             : TLI_DEV_DATA;
  api_f_status = FT_STATUS_COMPLETE;
  file_crc = 0;  // an object without data must not carry the previous one's checksum
  return cmd_and_data(TLI_BOF, packed, size_t(n), device);
}

int PAGWriteUNIXFileHeader(const FILE_HEADER* header, const char* relativePath) {
  if (!header) return -1;
  if (PAGLocalLinkMissing("PAGWriteUNIXFileHeader")) return -1;
  unsigned char packed[OLD_FILE_HEADER_SIZE] = {};
  const char* path = relativePath ? relativePath : "";
  if (PackOldFormatHeader(*header, path, packed) == 1)
    PAGLogMsg(3, 523, 0,
              "(PAGWriteUNIXFileHeader) %s: the path is longer than the old format carries; cut to %d bytes",
              path, int(OLD_PATH_FIELD_SIZE));
  const uint8_t device = reinterpret_cast<const unsigned char*>(header)[0] == SESSION_TRAILER_BYTE
                             ? TLI_DEV_DUMMY
                             : TLI_DEV_DATA;
  api_f_status = FT_STATUS_COMPLETE;
  file_crc = 0;  // an object without data must not carry the previous one's checksum
  return cmd_and_data(TLI_BOF, packed, sizeof packed, device);
}

int PAGWriteFileTrailer() {
  if (PAGLocalLinkMissing("PAGWriteFileTrailer")) return -1;
  // Locally the agent pads each object record to 512 bytes itself.
  if (api_LocalBackupMode) {
    if (int r = LocalRingPad()) return r;
  }
  FILE_TRAILER ft;
  InitFileTrailer(&ft, api_f_status, api_FTCRCFlag ? file_crc : 0);
  unsigned char packed[FILE_TRAILER_SIZE];
  if (PackFileTrailer(ft, packed) != 0) return -1;
  return cmd_and_data(TLI_ENDF, packed, sizeof packed, TLI_DEV_TRAILER);
}

void PAGSetFileStatus(uint8_t status) { api_f_status = status; }

// ---- Streams ----------------------------------------------------------------------------------

int PAGWriteStreamHeader(const STREAM_HEADER* sh) {
  if (!sh) return -1;
  if (PAGLocalLinkMissing("PAGWriteStreamHeader")) return -1;
  unsigned char media[STREAM_HEADER_SIZE];
  SwapStreamHeader(sh, media);
  return cmd_and_data(TLI_WRITE_STREAM_HEADER, media, sizeof media, TLI_DEV_DATA);
}

int PAGWriteStreamBuffer(const void* buffer, uint32_t length) {
  if (length == 0) return 0;
  if (!buffer) return -1;
  if (PAGLocalLinkMissing("PAGWriteStreamBuffer")) return -1;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const size_t pad = StreamPadding(length);

  if (api_LocalBackupMode) {
    std::vector<unsigned char> whole(bytes, bytes + length);
    whole.resize(length + pad, 0);
    return LocalRingWrite(whole.data(), whole.size());
  }

  size_t chunk = TLI_MAX_PAYLOAD;
  if (Packing()) chunk = std::min(chunk, SlotLimit() - TLI_HEADER_SIZE);
  chunk &= ~size_t(3);
  size_t left = length;
  while (left > chunk) {
    int r = cmd_and_data(TLI_WRITE_STREAM_DATA, bytes, chunk, TLI_DEV_DATA);
    if (r != 0) return r;
    bytes += chunk;
    left -= chunk;
  }
  // The last piece carries the padding; a chunk is a multiple of 4, so the
  // two always fit one packet.
  unsigned char last[TLI_MAX_PAYLOAD + STREAM_ALIGN];
  memcpy(last, bytes, left);
  memset(last + left, 0, pad);
  return cmd_and_data(TLI_WRITE_STREAM_DATA, last, left + pad, TLI_DEV_DATA);
}

int PAGWriteStreamBlock(const STREAM_HEADER* sh, const void* buffer, uint32_t length) {
  if (PAGWriteStreamHeader(sh) != 0) return -1;
  if (PAGWriteStreamBuffer(buffer, length) != 0) return -1;
  return 0;
}

// ---- Data writers --------------------------------------------------------------------------------

void PAGOfferPreDeflated(PreDeflatedBlock* block) { offeredBlock = block; }

size_t PAGPreDeflateMax() {
  if (!api_COMPFlag || api_LocalBackupMode || CompressWorkers() <= 1) return 0;
  const size_t block = StreamWriter::PoolBlock();
  return block >= kSparseBlock ? block : 0;
}

int PAGWriteFileStreamData(uint32_t lengthLow, uint32_t lengthHigh, const char* path, PAGReadFunc read) {
  return StreamWriter(kFileStream, uint64_t(lengthHigh) << 32 | lengthLow, path, read).Run();
}

int PAGWriteSparseFileStreamData(uint64_t length, const char* path, PAGReadFunc read) {
  return StreamWriter(kSparseStream, length, path, read).Run();
}

int PAGWriteRawStreamData(uint32_t lengthLow, uint32_t lengthHigh, const char* path, PAGReadFunc read) {
  return StreamWriter(kRawStream, uint64_t(lengthHigh) << 32 | lengthLow, path, read).Run();
}

LocalStreamFdFn localWriteStreamFd = nullptr;

int PAGWriteLocalFileStreamData(uint32_t lengthLow, uint32_t lengthHigh, const char* path, PAGReadFunc read) {
  InstallStallNoticeHandler();
  return StreamWriter(kFileStream, uint64_t(lengthHigh) << 32 | lengthLow, path, read).RunLocal();
}

int PAGWriteLocalSparseFileStreamData(uint64_t length, const char* path, PAGReadFunc read) {
  InstallStallNoticeHandler();
  return StreamWriter(kSparseStream, length, path, read).RunLocal();
}

int PAGWriteLocalRawStreamData(uint32_t lengthLow, uint32_t lengthHigh, const char* path, PAGReadFunc read) {
  InstallStallNoticeHandler();
  return StreamWriter(kRawStream, uint64_t(lengthHigh) << 32 | lengthLow, path, read).RunLocal();
}

namespace {

// Zero bytes into the ring in place of missing ones: locally the server does
// not write the media, so the agent keeps the record whole itself.
int PadMissingLocally(uint64_t n) {
  static const unsigned char zeros[65536] = {};
  while (n) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(n, sizeof zeros));
    if (int r = LocalRingWrite(zeros, piece)) return r;
    n -= piece;
  }
  return 0;
}

}  // namespace

int PAGWriteLocalFileData(uint32_t lengthLow, uint32_t lengthHigh, const char* path, PAGReadFunc) {
  const char* name = path ? path : "";
  const uint64_t announced = uint64_t(lengthHigh) << 32 | lengthLow;
  const bool fixedSize = api_TapeFormat == TAPE_FORMAT_TAR || api_TapeFormat == TAPE_FORMAT_CPIO;
  constexpr size_t kPiece = 1 << 20;
  file_crc = 0;
  api_zipFileSize = 0;
  uint64_t count = 0;
  for (;;) {
    size_t want = kPiece;
    if (fixedSize) want = static_cast<size_t>(std::min<uint64_t>(kPiece, announced - count));
    if (want == 0) break;
    size_t n = 0;
    int readErr = 0;
    if (int r = LocalRingReadFd(api_CurrentFileFd, want, &n, &readErr)) return r;
    if (readErr) {
      ReadFailed(name, false, readErr);
      return count < announced ? PadMissingLocally(announced - count) : 0;
    }
    count += n;
    if (n == 0) break;
    if (int c = PAGWatchAbort()) {
      if (count != announced) api_f_status = FT_STATUS_INCOMPLETE;
      return c;
    }
  }
  if (count < announced) {
    PAGLogMsg(3, 523, 300206, name, static_cast<unsigned long long>(announced),
              static_cast<unsigned long long>(count));
    api_f_status = FT_STATUS_INCOMPLETE;
    return PadMissingLocally(announced - count);
  }
  if (count > announced) {
    if (api_f_status != FT_STATUS_INCOMPLETE)
      PAGLogMsg(3, 523, 300208, name, static_cast<unsigned long long>(announced),
                static_cast<unsigned long long>(count));
    api_f_status = FT_STATUS_INCOMPLETE;
  }
  return 0;
}

int PAGWriteFileData(uint32_t lengthLow, uint32_t lengthHigh, const char* path, PAGReadFunc read) {
  InstallStallNoticeHandler();
  if (api_LocalBackupMode) {
    if (PAGLocalLinkMissing("PAGWriteFileData")) return -1;
    return PAGWriteLocalFileData(lengthLow, lengthHigh, path, read);
  }
  const char* name = path ? path : "";
  const uint64_t announced = uint64_t(lengthHigh) << 32 | lengthLow;
  // tar and cpio headers fix the member's size: it must come out exactly.
  const bool fixedSize = api_TapeFormat == TAPE_FORMAT_TAR || api_TapeFormat == TAPE_FORMAT_CPIO;
  file_crc = 0;
  api_zipFileSize = 0;
  Slot slot;
  if (!slot.Open("PAGWriteFileData")) return -1;

  Progress p;
  uint64_t sent = 0;  // bytes that went out (differs from p.count when a member grew)
  for (;;) {
    size_t space = 0;
    Room room = slot.MakeRoom(TLI_HEADER_SIZE, 1, &space);
    if (room == Room::CommitFailed) return -1;
    if (room == Room::StartFailed) break;
    const size_t want = std::min(space, kMofMax);
    unsigned char* at = slot.end();
    size_t n = 0;
    if (ReadBlock(read, at + TLI_HEADER_SIZE, want, &n) != 0) {
      ReadFailed(name, false, errno);
      if (sent < announced) {
        int r = PadMissing(announced - sent);
        if (r != 0) return r;
      }
      return 0;
    }
    const bool full = n == want;
    p.count += n;
    size_t out = n;
    if (fixedSize && sent + n > announced) out = size_t(announced - sent);
    if (out > 0 || n == 0) {
      if (api_FTCRCFlag) VRSCheckSum(at + TLI_HEADER_SIZE, out, &file_crc);
      TLI_HEADER h{};
      h.sequenceNo = TliSequenceNo++;
      h.command = TLI_MOF;
      h.device = TLI_DEV_DATA;
      h.blkOffset = static_cast<uint16_t>(out);
      PackTliHeader(h, at);
      Capture(at + TLI_HEADER_SIZE, out);
      slot.Advance(TLI_HEADER_SIZE + out);
      sent += out;
    }
    if (out < n) break;  // the member is complete; what it grew by stays on disk
    if (!full) break;
    int c = PAGWatchAbort();
    if (c != 0) {
      p.stop = Stop::Cancel;
      p.cancel = c;
      break;
    }
  }

  if (p.stop == Stop::Cancel) {
    if (p.count != announced) api_f_status = FT_STATUS_INCOMPLETE;
    return p.cancel;
  }
  if (p.count < announced) {
    PAGLogMsg(3, 523, 300206, name, static_cast<unsigned long long>(announced),
              static_cast<unsigned long long>(p.count));
    api_f_status = FT_STATUS_INCOMPLETE;
    const uint64_t missing = announced - sent;
    int r = PadMissing(missing);
    if (r != 0) {
      if (debugLevel >= 3) PAGLogMsg(1, 0, 300207, "(WriteFileData) ", static_cast<unsigned>(missing));
      return r;
    }
  } else if (p.count > announced) {
    if (api_f_status != FT_STATUS_INCOMPLETE)
      PAGLogMsg(3, 523, 300208, name, static_cast<unsigned long long>(announced),
                static_cast<unsigned long long>(p.count));
    api_f_status = FT_STATUS_INCOMPLETE;
  }
  return 0;
}

int iovecMemCmp(const struct iovec* vector, size_t length) {
  if (!vector) return -1;
  if (emptybuf[0] != 0) memset(emptybuf, 0, sizeof emptybuf);
  for (const struct iovec* v = vector; length > 0; ++v) {
    const auto* p = static_cast<const unsigned char*>(v->iov_base);
    size_t n = std::min(length, v->iov_len);
    length -= n;
    while (n) {
      size_t piece = std::min(n, sizeof emptybuf);
      if (int c = memcmp(p, emptybuf, piece)) return c;
      p += piece;
      n -= piece;
    }
  }
  return 0;
}
