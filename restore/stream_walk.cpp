// The data walkers: an entry's data from the ring to the state machine (restore)
// or to the comparer. Plain data are handed over straight from the ring slot;
// compressed or enciphered blocks are joined, deciphered in place and inflated
// into a work buffer. The compressed blocks of an entry with more blocks to
// come are inflated on the restore's pool while the walker reads on, and
// handed over in order. The running checksum covers each block's stored bytes.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/byteorder.h"
#include "common/result.h"
#include "common/settings.h"
#include "fs/attr_stream.h"
#include "messages/agent_log.h"
#include "restore/inflate_pool.h"
#include "restore/object_restore.h"
#include "restore/restore_paths.h"
#include "restore/stream_parser.h"
#include "tape/file_writer.h"
#include "transform/checksum.h"
#include "transform/cipher.h"
#include "transform/compress.h"

extern AttrStreamState RestAttrState;
extern char relativepath[];
AttrStreamState DirAttrState;
void (*P16AttrRefusedHook)(bool dir, const char* what) = nullptr;

// Access-control entries of the entry in hand; kept, not applied on this platform.
struct uag_acl {
  // One entry is 16 bytes on tape: four 32-bit words in this order, taken over without a byte
  // swap.
  uint32_t aclType, aclTagType, aclId, aclPerms;
};
// Bounds the table, not the stream: entries past the 2048th (32,768 bytes) are read from the
// session but dropped.
constexpr int UAG_ACL_MAX = 2048;
uag_acl UagAclTable[UAG_ACL_MAX];
int UagAclCount = 0;

namespace {

constexpr const char* kTag = "(P16UFFProcessData) ";
// Output of DeCompressBuffer. Its size is also the upper limit for the inflated length a block may
// claim, and the next compressed block overwrites it.
unsigned char work[CMP_WRITER_BUFSIZE];

// Any mode but restore goes to the comparer; with no comparer hook set the piece counts as
// accepted, so the walk still consumes the whole record.
int Send(int mode, int command, const void* p, uint32_t n, uint64_t offset, int flags) {
  if (mode == P16_MODE_RESTORE) return tli_RS_Sparse_SendWS(command, p, n, offset, flags);
  return P16CompareSend ? P16CompareSend(command, p, n, offset, flags) : 0;
}

// The entry's data as they arrive: the file position the pieces reached,
// checked against the size its header records.
struct Extent {
  // Other kinds, such as devices, may carry data unrelated to the header's size, so neither the
  // bounds checks nor the final length check apply to them.
  bool sized = false;     // an entry whose data are exactly its recorded size
  uint64_t recorded = 0;
  uint64_t reached = 0;
};

// Reads the global fh, so the entry's header must be in place there before the walk starts.
Extent EntryExtent() {
  Extent e;
  const uint32_t m = P16UnixInfo(fh).mode;
  e.sized = S_ISREG(m) || S_ISLNK(m);
  e.recorded = GetFileHeaderSize(fh);
  return e;
}

// Where a piece with this offset starts in the file.
uint64_t PieceStart(const Extent& e, uint64_t offset, int flags) {
  // Offset 0 means "go on where the last piece ended", whatever the flags. With 8192 bytes
  // reached, a relative offset of 4096 gives 12288, while an absolute offset of 65536 gives 65536.
  if (offset == 0) return e.reached;
  return (flags & RS_OFFSET_RELATIVE) ? e.reached + offset : offset;
}

bool ChecksummedEntry() {
  const uint32_t m = P16UnixInfo(fh).mode;
  return S_ISREG(m) || ((RawDevice || CurrentTapeFormat == TAPE_FORMAT_RAW) && (S_ISCHR(m) || S_ISBLK(m)));
}

// Bytes of other entry kinds still run through file_crc, but only a checksummed entry arms the
// trailer comparison. An empty file never gets past the first test, so it stays unarmed.
void Checksum(const unsigned char* p, std::size_t n) {
  if (!FTCRCFlag || n == 0) return;
  VRSCheckSum(p, n, &file_crc);
  if (ChecksummedEntry()) P16CrcArmed = 1;
}

void TakeAcl(const unsigned char* p, std::size_t n) {
  // A trailing partial entry is ignored: 40 bytes give 2 entries. Each stream replaces the table
  // left by the one before.
  UagAclCount = int(std::min<std::size_t>(n / 16, UAG_ACL_MAX));
  for (int i = 0; i < UagAclCount; ++i) {
    const unsigned char* e = p + 16 * i;
    uint32_t v[4];
    memcpy(v, e, sizeof v);
    UagAclTable[i] = {v[0], v[1], v[2], v[3]};
  }
}

// One attribute stream (its header read). dir: a directory record. The
// attributes of a file land in RestAttrState, those of a directory in
// DirAttrState; a stream the checks refuse is reported and passed over.
int AttributeStream(const STREAM_HEADER& sh, int mode, bool dir) {
  unsigned char* p = nullptr;
  int r = P16ReadPadded(&p, sh.dwStreamSizeLow);
  if (r != 0) return r;
  const AttrKind kind = AttrKindOf(sh.dwStreamAttributes);
  if (kind == AttrKind::AccessControl) {
    if (mode == P16_MODE_RESTORE) TakeAcl(p, sh.dwStreamSizeLow);
    return 0;
  }
  AttrStreamState* st = dir ? &DirAttrState : &RestAttrState;
  const int t = TakeAttrStream(sh, {p, sh.dwStreamSizeLow}, st);
  if (t < 0) {
    PAGLogMsg(1, 0, 300029, kTag, "attribute stream");
    return 0;
  }
  if (t > 0 && P16AttrRefusedHook) P16AttrRefusedHook(dir, st->problem.c_str());
  return 0;
}

// The end of an entry's streams: a name left without its value is reported;
// a directory's flags and attributes go to its stack entry, applied when the
// directory is left.
void EndOfAttributes(int mode, bool dir) {
  AttrStreamState* st = dir ? &DirAttrState : &RestAttrState;
  if (EndAttrStreams(st) != 0 && P16AttrRefusedHook) P16AttrRefusedHook(dir, st->problem.c_str());
  if (!dir || mode != P16_MODE_RESTORE || GetURIndex() <= 0) return;
  if (st->haveFlags) Modify_UR(GetURIndex() - 1, st->flags);
  if (!st->eas.empty()) Modify_UR(GetURIndex() - 1, std::move(st->eas));
}

// A plain block: handed over piece by piece straight from the ring slots.
int PlainBlock(int mode, uint32_t size, uint64_t offset, int flags) {
  int r = P16SkipTapeData(0);  // the head slot's status
  if (r != 0) return r;
  uint32_t left = size;
  bool first = true;
  while (left > 0) {
    // A marker slot has InbufSize -1; the clamp turns that into "nothing left" and the loop moves
    // on to the next slot.
    const int rest = std::max(InbufSize, 0) - InbufOffset;
    if (rest <= 0) {
      r = ResetP16ShmIndex();
      // ResetP16ShmIndex can return 0 on a slot without data; the zero-length skip then fetches
      // that slot's status.
      if (r == 0 && InbufSize < 0) r = P16SkipTapeData(0);
      if (r == UAG_END_SESS) return P16Damage(P16_TRUNCATED, "the session ends inside a data stream");
      if (r != 0) return r;
      continue;
    }
    const uint32_t n = std::min<uint32_t>(left, uint32_t(rest));
    // The pointer leads into the ring itself. The receiver must be done with it when Send returns,
    // because the next ResetP16ShmIndex releases the slot.
    unsigned char* p = Inbuf + InbufOffset;
    InbufOffset += int(n);
    BytesRead += n;
    Checksum(p, n);
    // Only the first piece carries the block's offset; later ones pass 0, which means "continue".
    // A block of 20000 bytes with 16000 left in the slot goes out as 16000 at the offset, then
    // 4000 right behind it.
    if ((r = Send(mode, RS_MOF, p, n, first ? offset : 0, first ? flags : flags & RS_SPARSE_PIECE)) != 0) return r;
    first = false;
    left -= n;
  }
  // A block of size 0 is still sent once, so that its offset and flags, such as a hole with no
  // data after it, reach the receiver.
  if (first && (r = Send(mode, RS_MOF, nullptr, 0, offset, flags)) != 0) return r;
  // Padding is counted in BytesRead but neither checksummed nor sent.
  const std::size_t pad = StreamPadding(size);
  if (pad) {
    if ((r = P16SkipTapeData(pad)) != 0) return r;
    BytesRead += pad;
  }
  return 0;
}

// The pool while blocks of the entry in hand are being inflated on it.
InflatePool* ahead = nullptr;
// An entry goes to the pool when blocks of some size and enough of its data
// are still to come: for less, handing blocks to other threads and back costs
// more than it saves.
constexpr uint32_t kAheadMinBlock = 16384;
constexpr uint64_t kAheadMinRest = 256 * 1024;

// Hands over the oldest block in flight. 0, or the damage found in it, or
// what the receiver said.
int HandOverFront(int mode) {
  const InflateJob* job = ahead->Front();
  int r;
  if (job->damage) {
    PAGLogMsg(3, 523, 300233);
    r = P16DamageAt(P16_DAMAGED, job->damage, job->at);
  } else {
    r = Send(mode, RS_MOF, job->out.data(), job->osize, job->offset, job->flags);
  }
  ahead->Pop();
  return r;
}

// Hands over the blocks in flight, in order. 0, or the first failure; the
// blocks after it are dropped.
int FlushAhead(int mode) {
  if (ahead == nullptr) return 0;
  int r = 0;
  while (ahead->Pending() > 0)
    if ((r = HandOverFront(mode)) != 0) break;
  ahead->Drain();
  ahead = nullptr;
  return r;
}

// Ends the walk of an entry whatever way it leaves: nothing stays in flight.
struct AheadGuard {
  int mode;
  // The result of the walk: the blocks in flight come first, since they lie
  // before whatever stopped it.
  int Finish(int r) {
    if (ahead == nullptr) return r;
    const int f = FlushAhead(mode);
    return f != 0 ? f : r;
  }
  ~AheadGuard() {
    if (ahead) ahead->Drain();
    ahead = nullptr;
  }
};

// Hands the block at p over to the pool; false when the pool is not used
// (one core, or the last block of an entry with nothing in flight).
bool InflateAhead(const unsigned char* p, uint32_t csize, uint32_t osize, uint64_t offset, int flags,
                  const Extent& extent, uint64_t start, int mode, int* r) {
  *r = 0;
  if (ahead == nullptr && !(extent.sized && osize >= kAheadMinBlock && start + kAheadMinRest <= extent.recorded))
    return false;
  InflatePool* pool = ahead ? ahead : RestoreInflatePool();
  if (pool == nullptr) return false;
  ahead = pool;
  InflateJob* job = pool->Acquire(csize, osize);
  if (job == nullptr) {
    // Every job is in flight: the oldest is handed over first.
    if ((*r = HandOverFront(mode)) != 0) {
      pool->Drain();
      ahead = nullptr;
      return true;
    }
    job = pool->Acquire(csize, osize);
  }
  memcpy(job->in.data(), p, csize);
  job->offset = offset;
  job->flags = flags;
  job->at = P16SessionOffset();
  pool->Submit(job);
  return true;
}

// A compressed and/or enciphered block: joined, then transformed.
int TransformedBlock(int mode, const STREAM_HEADER& sh, bool compressed, bool encrypted, uint64_t offset,
                     int flags, Extent* extent) {
  const uint32_t size = sh.dwStreamSizeLow;
  unsigned char* p = nullptr;
  int r;
  uint32_t osize = 0;
  uint32_t csize = size;
  if (compressed) {
    if (size < 4) {
      PAGLogMsg(3, 523, 300233);
      return P16Damage(P16_DAMAGED, "a compressed block without its length");
    }
    unsigned char* q = nullptr;
    if ((r = P16GetBufPtr(&q, 4)) != 0)
      return r == UAG_END_SESS ? P16Damage(P16_TRUNCATED, "the session ends inside a data stream") : r;
    BytesRead += 4;
    osize = dz::get_le32(q);
    csize = size - 4;
  }
  const uint64_t padded = csize + StreamPadding(size);
  if (padded > P16MaxRequest()) {
    PAGLogMsg(3, 523, 300233);
    return P16Damage(P16_DAMAGED, "a data block longer than a record can hold");
  }
  // A block never holds more than the rest of the entry (compressed data are
  // stored only when they are shorter).
  if (extent->sized && PieceStart(*extent, offset, flags) + csize > extent->recorded)
    return P16Damage(P16_DAMAGED, "a data block beyond the size the entry records");
  if ((r = P16GetBufPtr(&p, uint32_t(padded))) != 0)
    return r == UAG_END_SESS ? P16Damage(P16_TRUNCATED, "the session ends inside a data stream") : r;
  BytesRead += padded;
  Checksum(p, csize);
  if (encrypted && CRYPTFlag) {
    if (PLX_ResetOffset() != 0 || PLX_DecryptText(p, int(csize)) != 0) {
      PAGLogMsg(3, 523, 300232);
      return -1;
    }
  }
  const unsigned char* piece = p;
  uint32_t length = csize;
  if (compressed && osize != csize) {
    if (osize > sizeof work) {
      PAGLogMsg(3, 523, 300233);
      return P16Damage(P16_DAMAGED, "a compressed block longer than a block can be");
    }
    const uint64_t start = PieceStart(*extent, offset, flags);
    if (extent->sized && start + osize > extent->recorded) {
      if ((r = FlushAhead(mode)) != 0) return r;
      return P16Damage(P16_DAMAGED, "a data block beyond the size the entry records");
    }
    // A small file finished by a worker takes its blocks as they are.
    if (mode == P16_MODE_RESTORE && ahead == nullptr && offset == 0 && !(flags & RS_SPARSE_PIECE) &&
        tli_RS_TakeDeflated(p, csize, osize, P16SessionOffset())) {
      extent->reached = start + osize;
      return 0;
    }
    if (InflateAhead(p, csize, osize, offset, flags, *extent, start, mode, &r)) {
      if (r == 0) extent->reached = start + osize;
      return r;
    }
    CMPBUF_STRUCT cmp{GetCompressionType() ? GetCompressionType() : 2, GetCompressionLevel(), osize, csize};
    int rc = DeCompressBuffer(&cmp, work, p);
    if (rc != CMP_OK && rc != CMP_INCOMPLETE) {  // tried once more with the sizes read
      cmp.osize = osize;
      cmp.csize = csize;
      rc = DeCompressBuffer(&cmp, work, p);
    }
    if (const char* damage = InflatedBlockDamage(rc, cmp.osize, osize)) {
      PAGLogMsg(3, 523, 300233);
      return P16Damage(P16_DAMAGED, damage);
    }
    piece = work;
    length = osize;
  }
  const uint64_t start = PieceStart(*extent, offset, flags);
  if (extent->sized && start + length > extent->recorded)
    return P16Damage(P16_DAMAGED, "a data block beyond the size the entry records");
  extent->reached = start + length;
  if ((r = FlushAhead(mode)) != 0) return r;
  return Send(mode, RS_MOF, piece, length, offset, flags);
}

}  // namespace

// Universal and raw formats go to the stream walker, which ignores both arguments and takes the
// size from fh. Old, tar and cpio data are one unbroken run of the given length; padding and
// trailer are left unread.
int P16WriteFileData(uint32_t sizeLow, uint32_t sizeHigh) {
  switch (static_cast<uint8_t>(CurrentTapeFormat)) {
    case TAPE_FORMAT_OLD:
    case TAPE_FORMAT_TAR:
    case TAPE_FORMAT_CPIO:
      break;
    case TAPE_FORMAT_UFF:
    case TAPE_FORMAT_RAW:
      return P16UFFProcessData(P16_MODE_RESTORE);
    case TAPE_FORMAT_IMAGE:
      return 0;
    default:
      return UAG_BAD_FORMAT;
  }
  uint64_t left = uint64_t(sizeHigh) << 32 | sizeLow;
  const bool cpioLink = CurrentTapeFormat == TAPE_FORMAT_CPIO && cpiotype == 5;
  if (cpioLink) left = 0;  // the header already carried the target
  for (;;) {
    const int rest = std::max(InbufSize, 0) - InbufOffset;
    // Leaves the loop once the remainder fits in the head slot, so the last piece can go out with
    // RS_ENDF. With 20000 bytes to go and 16384 in the slot, 16384 go as RS_MOF and 3616 after the
    // loop. Length 0 leaves at once, without moving the window.
    if (rest >= 0 && left <= uint64_t(rest)) break;
    if (rest > 0) {
      unsigned char* p = Inbuf + InbufOffset;
      Checksum(p, size_t(rest));
      int r = tli_RS_SendWS(RS_MOF, p, uint32_t(rest));
      if (r != 0) return r;
      left -= uint64_t(rest);
      InbufOffset += rest;
    }
    int r = ResetP16ShmIndex();
    if (r == 0 && InbufSize < 0) r = P16SkipTapeData(0);
    if (r == UAG_END_SESS || r == P16_TRUNCATED)
      return P16Damage(P16_TRUNCATED, "the session ends inside a file's data");
    if (r != 0) return r;
  }
  unsigned char* p = Inbuf + InbufOffset;
  Checksum(p, size_t(left));
  // Sent even for 0 bytes, since RS_ENDF is what closes the file, empty files and cpio links
  // included.
  int r = tli_RS_SendWS(RS_ENDF, p, uint32_t(left));
  InbufOffset += int(left);
  return r;
}

namespace {

int WalkData(int mode) {
  Extent extent = EntryExtent();
  for (;;) {
    STREAM_HEADER sh;
    int r = P16ReadStreamHeader(&sh);
    if (r != 0) return r;
    const uint32_t id = sh.dwStreamID;
    if (id == STREAM_ID_END) {
      EndOfAttributes(mode, false);
      if ((r = FlushAhead(mode)) != 0) return r;
      r = Send(mode, RS_ENDF, nullptr, 0, 0, 0);
      if (r == 0 && extent.sized && extent.reached != extent.recorded) {
        // The record holds together but not all of the entry: a cut-off
        // backup copy, or a size that damage changed.
        char why[128];
        snprintf(why, sizeof why, "the session holds %llu of its %llu bytes",
                 static_cast<unsigned long long>(extent.reached), static_cast<unsigned long long>(extent.recorded));
        r = Send(mode, RS_DAMAGED, why, uint32_t(strlen(why) + 1), 0, 0);
      }
      return r;
    }
    if (id == STREAM_ID_ATTR) {
      if ((r = AttributeStream(sh, mode, false)) != 0) return r;
      continue;
    }
    const bool le = id == STREAM_ID_DATA || id == STREAM_ID_FOREIGN_0006 || id == STREAM_ID_SPARSE;
    const bool be = id == ReverseBytes32(STREAM_ID_DATA) || id == ReverseBytes32(STREAM_ID_FOREIGN_0006) ||
                    id == ReverseBytes32(STREAM_ID_SPARSE);
    if (!le && !be) {
      if (debugLevel > 3) PAGLogMsg(1, 0, 300230, kTag, "STREAM_ID_DATA_STREAM", id);
      const uint64_t n = sh.dwStreamSizeLow + StreamPadding(sh.dwStreamSizeLow);
      if (n > P16MaxRequest()) return P16Damage(P16_DAMAGED, "a stream longer than a record can hold");
      if ((r = P16SkipTapeData(n)) != 0) return r;
      BytesRead += n;
      continue;
    }
    if (!SameInEitherOrder(sh.dwStreamClass, STREAM_CLASS_DATA)) {
      PAGLogMsg(1, 0, 300231, kTag, "STREAM_CLASS_NORMAL_DATA", sh.dwStreamClass);
      return P16Damage(P16_DAMAGED, "a data stream of another class");
    }
    const uint32_t compressedBit = le ? STREAM_FLAG_COMPRESSED : STREAM_FLAG_COMPRESSED << 24;
    const uint32_t encryptedBit = le ? STREAM_FLAG_ENCRYPTED : STREAM_FLAG_ENCRYPTED << 24;
    uint64_t offset = 0;
    int flags = RS_OFFSET_ABSOLUTE;
    if (SameInEitherOrder(id, STREAM_ID_FOREIGN_0006)) {
      offset = sh.dwStreamSizeHigh;
      flags = RS_OFFSET_ABSOLUTE | RS_SPARSE_PIECE;
    } else if (SameInEitherOrder(id, STREAM_ID_SPARSE)) {
      offset = GetSparseHoleLength(sh);
      flags = RS_OFFSET_RELATIVE | RS_SPARSE_PIECE;
    }
    const bool compressed = sh.dwStreamFlags & compressedBit;
    const bool encrypted = sh.dwStreamFlags & encryptedBit;
    if (!compressed && !encrypted) {
      const uint64_t start = PieceStart(extent, offset, flags);
      if (extent.sized && start + sh.dwStreamSizeLow > extent.recorded)
        return P16Damage(P16_DAMAGED, "a data block beyond the size the entry records");
      if (uint64_t(sh.dwStreamSizeLow) + StreamPadding(sh.dwStreamSizeLow) > P16MaxRequest())
        return P16Damage(P16_DAMAGED, "a data block longer than a record can hold");
      extent.reached = start + sh.dwStreamSizeLow;
      if ((r = FlushAhead(mode)) != 0) return r;
      r = PlainBlock(mode, sh.dwStreamSizeLow, offset, flags);
    } else {
      r = TransformedBlock(mode, sh, compressed, encrypted, offset, flags, &extent);
    }
    if (r != 0) return r;
  }
}

}  // namespace

int P16UFFProcessData(int mode) {
  AheadGuard guard{mode};
  return guard.Finish(WalkData(mode));
}

int P16UFFProcessDir(int mode) {
  DirAttrState = AttrStreamState{};
  for (;;) {
    STREAM_HEADER sh;
    int r = P16ReadStreamHeader(&sh);
    if (r != 0) return r;
    if (sh.dwStreamID == STREAM_ID_END) {
      EndOfAttributes(mode, true);
      return 0;
    }
    if (sh.dwStreamID == STREAM_ID_ATTR) {
      if ((r = AttributeStream(sh, mode, true)) != 0) return r;
      continue;
    }
    const uint64_t n = sh.dwStreamSizeLow + StreamPadding(sh.dwStreamSizeLow);
    if (n > P16MaxRequest()) return P16Damage(P16_DAMAGED, "a stream longer than a record can hold");
    if ((r = P16SkipTapeData(n)) != 0) return r;
    BytesRead += n;
  }
}
