#include "transform/compress.h"

#include <zlib.h>

#include <memory>
#include <new>
#include <vector>

int lzerror = 0;
int MaxHashNum = 0;
int CurrentHashHead = -1;

unsigned char api_COMPFlag = 0;
int api_ziplevel = 0;
int api_ziptype = 0;
int api_zipFileSize = 0;

namespace {

// Raw deflate (negative window bits), 32 KB window, 2^15 hash heads.
constexpr int kWindowBits = -15;
constexpr int kMemLevel = 8;

// One deflate stream with its coding state. zlib's state points back at its
// z_stream, so streams live on the heap and never move.
class DeflateStream {
 public:
  DeflateStream() = default;
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  ~DeflateStream() {
    if (ready_) deflateEnd(&zs_);
  }

  // Z_OK, or Z_MEM_ERROR when the state cannot be allocated.
  int Init(int level) {
    int rc = deflateInit2(&zs_, level, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
    ready_ = rc == Z_OK;
    level_ = level;
    return rc;
  }

  // Makes the stream start a fresh block with no shared history at this level.
  // A level change sets the stream up anew rather than through deflateParams,
  // whose effect on a freshly reset stream differs between zlib releases.
  int Prepare(int level) {
    if (ready_ && level == level_) return deflateReset(&zs_);
    if (ready_) {
      deflateEnd(&zs_);
      ready_ = false;
      zs_ = z_stream{};
    }
    return Init(level);
  }

  z_stream* get() { return &zs_; }

 private:
  z_stream zs_{};
  bool ready_ = false;
  int level_ = 0;
};

// The pool and the inflater are never destroyed at exit: the agent's exit path
// may run from a signal handler, where freeing memory is not safe. The pool is
// released by RemoveCompHashTable; what is left goes with the process.
using Pool = std::vector<std::unique_ptr<DeflateStream>>;
Pool& pool = *new Pool;

// The shared inflater, reused from block to block.
BlockInflater& inflater = *new BlockInflater;

int SetError(int rc) {
  lzerror = rc;
  return rc;
}

int Deflate(z_stream* zs, const CMPBUF_STRUCT* cmp, unsigned char* output, const unsigned char* input,
            unsigned outsize, unsigned* produced) {
  zs->next_in = const_cast<Bytef*>(input);
  zs->avail_in = cmp->osize;
  zs->next_out = output;
  zs->avail_out = outsize;
  int rc = deflate(zs, Z_FINISH);
  if (rc != Z_STREAM_END) return CMP_FAILED;  // output too small or stream error
  *produced = static_cast<unsigned>(zs->total_out);
  return CMP_OK;
}

}  // namespace

int SetCompHashTable(int n) {
  RemoveCompHashTable();
  if (n < 1) n = 1;
  if (n > CMP_MAX_HASH_NUM) n = CMP_MAX_HASH_NUM;
  // Take as many areas as memory allows, up to n; a shortage leaves fewer.
  pool.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto s = std::unique_ptr<DeflateStream>(new (std::nothrow) DeflateStream);
    if (!s || s->Init(1) != Z_OK) break;
    pool.push_back(std::move(s));
  }
  MaxHashNum = static_cast<int>(pool.size());
  CurrentHashHead = -1;
  return MaxHashNum > 0 ? 0 : -1;
}

void RemoveCompHashTable() {
  pool.clear();
  pool.shrink_to_fit();
  MaxHashNum = 0;
  CurrentHashHead = -1;
}

unsigned CompressBound(unsigned n) { return static_cast<unsigned>(compressBound(n)); }

int CompressBuffer(CMPBUF_STRUCT* cmp, unsigned char* output, const unsigned char* input,
                   unsigned outsize) {
  if (cmp == nullptr) return SetError(CMP_FAILED);
  if (cmp->ztype != 1 && cmp->ztype != 2) cmp->ztype = 2;
  return CompressZIPBuffer(cmp, output, input, outsize);
}

int CompressZIPBuffer(CMPBUF_STRUCT* cmp, unsigned char* output, const unsigned char* input,
                      unsigned outsize) {
  if (cmp == nullptr) return SetError(CMP_FAILED);
  cmp->csize = 0;
  if (cmp->zlevel < 1 || cmp->zlevel > 9 || (cmp->ztype != 1 && cmp->ztype != 2))
    return SetError(CMP_BAD_PARAM);
  if (output == nullptr || (input == nullptr && cmp->osize > 0)) return SetError(CMP_FAILED);
  static const unsigned char empty = 0;
  if (input == nullptr) input = &empty;

  unsigned produced = 0;
  int rc;
  if (MaxHashNum > 0) {
    // Streams are taken in turn, wrapping after the last one.
    CurrentHashHead = (CurrentHashHead < 0 || CurrentHashHead >= MaxHashNum - 1) ? 0 : CurrentHashHead + 1;
    DeflateStream& s = *pool[static_cast<size_t>(CurrentHashHead)];
    int prc = s.Prepare(cmp->zlevel);
    if (prc != Z_OK) return SetError(prc == Z_MEM_ERROR ? CMP_NO_MEMORY : CMP_FAILED);
    rc = Deflate(s.get(), cmp, output, input, outsize, &produced);
  } else {
    // No pool set up (a caller that compresses outside a session): one stream for this block.
    DeflateStream s;
    if (s.Init(cmp->zlevel) != Z_OK) return SetError(CMP_NO_MEMORY);
    rc = Deflate(s.get(), cmp, output, input, outsize, &produced);
  }
  if (rc != CMP_OK) return SetError(rc);
  cmp->csize = produced;
  return SetError(CMP_OK);
}

int DeCompressBuffer(CMPBUF_STRUCT* cmp, unsigned char* output, const unsigned char* input) {
  if (cmp == nullptr) return SetError(CMP_FAILED);
  if (cmp->ztype != 1 && cmp->ztype != 2) return SetError(CMP_NO_MEMORY);
  return DeCompressZIPBuffer(cmp, output, input);
}

int DeCompressZIPBuffer(CMPBUF_STRUCT* cmp, unsigned char* output, const unsigned char* input) {
  return SetError(inflater.Inflate(cmp, output, input));
}

BlockInflater::~BlockInflater() {
  auto* zs = static_cast<z_stream*>(zs_);
  if (ready_) inflateEnd(zs);
  delete zs;
}

int BlockInflater::Inflate(CMPBUF_STRUCT* cmp, unsigned char* output, const unsigned char* input) {
  if (cmp == nullptr || output == nullptr || input == nullptr) return CMP_FAILED;
  if (zs_ == nullptr) zs_ = new (std::nothrow) z_stream{};
  auto* zs = static_cast<z_stream*>(zs_);
  if (zs == nullptr) return CMP_NO_MEMORY;
  if (!ready_) {
    ready_ = inflateInit2(zs, kWindowBits) == Z_OK;
    if (!ready_) return CMP_NO_MEMORY;
  } else if (inflateReset(zs) != Z_OK) {
    return CMP_NO_MEMORY;
  }

  const unsigned room = cmp->osize;
  zs->next_in = const_cast<Bytef*>(input);
  zs->avail_in = cmp->csize;
  zs->next_out = output;
  zs->avail_out = room;
  int rc;
  do {
    rc = inflate(zs, Z_NO_FLUSH);
  } while (rc == Z_OK && zs->avail_in > 0 && zs->avail_out > 0);
  cmp->osize = room - zs->avail_out;

  if (rc == Z_OK || rc == Z_BUF_ERROR) {
    if (zs->avail_out == 0) {
      // The output is full: fine only if the stream ends right here.
      unsigned char probe;
      zs->next_out = &probe;
      zs->avail_out = 1;
      rc = inflate(zs, Z_NO_FLUSH);
      bool endsHere = rc == Z_STREAM_END && zs->avail_out == 1;
      if (!endsHere && rc != Z_DATA_ERROR && rc != Z_MEM_ERROR) return CMP_INCOMPLETE;
    } else {
      return CMP_INCOMPLETE;  // input ran out before the final block ended
    }
  }
  switch (rc) {
    case Z_STREAM_END: return CMP_OK;
    case Z_MEM_ERROR: return CMP_NO_MEMORY;
    default: return CMP_FAILED;  // Z_DATA_ERROR: malformed stream, reserved block type
  }
}

void SetCompressionVar(int level, int type) {
  api_ziplevel = level;
  api_ziptype = type;
  api_COMPFlag = level != 0 ? 1 : 0;
}

int GetCompressionLevel() { return api_ziplevel; }
int GetCompressionType() { return api_ziptype; }
int GetCompressedSize() { return api_zipFileSize; }
