#include "device/local_stream.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device/chunk_ring.h"
#include "messages/agent_log.h"
#include "tape/records.h"
#include "tape/session_api.h"
#include "transform/checksum.h"

// Offsets below are bytes from the start of the current set, as if its first
// chunk were whole (a set that starts with the tail of a partly used chunk
// only ever holds offsets from there on). Every entry of the set ends where
// its chunk ends, however far it has been advanced.

namespace {

size_t SetBytes() { return size_t(bufChunkSize_) * size_t(numChunks_); }
size_t Position() { return SetBytes() - getRemainingSize(); }

uint8_t* At(size_t off) {
  const iovec& v = ioVec[off / bufChunkSize_];
  return static_cast<uint8_t*>(v.iov_base) + v.iov_len - bufChunkSize_ + off % bufChunkSize_;
}

// The set's memory over [from, from + n) as vectors, one per chunk touched.
int Vectors(size_t from, size_t n, iovec* v) {
  int k = 0;
  while (n > 0) {
    const size_t c = std::min(n, bufChunkSize_ - from % bufChunkSize_);
    v[k++] = {At(from), c};
    from += c;
    n -= c;
  }
  return k;
}

void Put(size_t off, const uint8_t* src, size_t n) {
  iovec v[kMaxChunksPerSet];
  const int k = Vectors(off, n, v);
  for (int i = 0; i < k; ++i) {
    memcpy(v[i].iov_base, src, v[i].iov_len);
    src += v[i].iov_len;
  }
}

bool AllZero(size_t off, size_t n) {
  iovec v[kMaxChunksPerSet];
  Vectors(off, n, v);
  return n == 0 || iovecMemCmp(v, n) == 0;
}

void Checksum(size_t off, size_t n, uint32_t* crc) {
  iovec v[kMaxChunksPerSet];
  const int k = Vectors(off, n, v);
  for (int i = 0; i < k; ++i) VRSCheckSum(v[i].iov_base, v[i].iov_len, crc);
}

// Reads fd into the rest of the set from `from` with vectored reads until the
// set is full or the file ends: the bytes read; a failed read leaves *err.
size_t Fill(int fd, size_t from, int* err) {
  const size_t end = SetBytes();
  size_t total = 0;
  *err = 0;
  while (from + total < end) {
    iovec v[kMaxChunksPerSet];
    const int k = Vectors(from + total, end - from - total, v);
    ssize_t n = readv(fd, v, k);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      break;
    }
    if (n == 0) break;
    total += size_t(n);
  }
  return total;
}

constexpr size_t kHeader = STREAM_HEADER_SIZE;  // 32

}  // namespace

// Readers find each header 32 bytes plus the previous block's data rounded up
// to 4 after the one before. A block that fills its set therefore ends k bytes
// short of the set's end, k = the header's distance below the next multiple of
// 4: those k bytes take the next header's first bytes, and the data bytes read
// there are carried to the head of the next set, behind the header's rest. With
// the 347-byte file headers of tape format 1 the stream starts at an odd
// position and k is 1; with aligned headers k is 0 and every set starts with a
// whole header. k stays the same for the whole stream.
int SHMWriteStreamFd(int fd, LocalStreamFd* s) {
  if (int r = SHMCurrentSet()) return r;
  if (numChunks_ % 4) UAG_DEBUG("CAUTION!!! chunks in a set [%d] is not a multiple of 4", numChunks_);
  const size_t S = SetBytes();
  if (getRemainingSize() < kHeader + 4) {
    if (!getNextIoVecAfterPartialWrite()) return SHMModuleError ? SHMModuleError : -1;
  }
  // Where the block's header starts: in this set, or (below 0) in the set
  // before, whose last -hdr bytes already hold its first bytes.
  long hdr = long(Position());
  const size_t k = size_t((4 - hdr % 4) % 4);
  size_t lead = 0;    // carried data bytes before the set's new data
  uint32_t hole = 0;  // zero bytes skipped since the last block written
  for (;;) {
    const size_t dataAt = size_t(hdr + long(kHeader));
    int err = 0;
    const size_t n = Fill(fd, dataAt + lead, &err);
    s->count += n;
    const bool full = dataAt + lead + n == S && err == 0;
    const size_t declared = lead + n - (full ? k : 0);

    // An all-zero set before the protected tail is not written: its last k
    // bytes (zeros too) lead the next read of the same place.
    if (full && s->sparse && dataAt + k + 1 < S && s->count + S <= s->announced &&
        uint64_t(hole) + declared <= SPARSE_HOLE_MAX && AllZero(dataAt, lead + n)) {
      hole += uint32_t(declared);
      const uint8_t zeros[4] = {};
      Put(dataAt, zeros, k);
      lead = k;
      if (int c = PAGWatchAbort()) {
        s->cancel = c;
        return 0;
      }
      continue;
    }

    STREAM_HEADER sh;
    MyPackStreamHeader(&sh, s->streamId, 0, uint32_t(declared), 0, 0, STREAM_CLASS_DATA, 0);
    if (hole) {
      SetSparseHoleLength(&sh, hole);
      hole = 0;
    }
    uint8_t media[kHeader];
    SwapStreamHeader(&sh, media);
    const size_t inPrev = hdr < 0 ? size_t(-hdr) : 0;  // header bytes already in the set before
    Put(hdr < 0 ? 0 : size_t(hdr), media + inPrev, kHeader - inPrev);
    if (s->checksum) Checksum(dataAt, declared, &file_crc);
    const size_t here = hdr >= 0 ? size_t(hdr) : 0;

    if (!full) {
      if (err) s->readErrno = err;
      // Over the header, the data and their padding to 4.
      return SHMWrite(nullptr, dataAt + declared + StreamPadding(uint32_t(declared)) - here);
    }
    // The set's last k bytes become the next header's first; the data bytes
    // they held lead the next set.
    uint8_t kept[4];
    for (size_t i = 0; i < k; ++i) {
      kept[i] = *At(S - k + i);
      *At(S - k + i) = media[i];
    }
    if (int r = SHMWrite(nullptr, S - here)) return r;  // commits the set, takes the next
    Put(kHeader - k, kept, k);
    hdr = -long(k);
    lead = k;
    if (int c = PAGWatchAbort()) {
      s->cancel = c;
      return 0;
    }
  }
}
