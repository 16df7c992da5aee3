// Block compression: every file-data block of a compressed session is deflated
// on its own into a raw deflate stream (RFC 1951, no zlib or gzip wrapper), so
// any raw inflater reads it back. On media a block is the 4-byte little-endian
// original size followed by the deflate bytes; the writers store a block raw
// when deflating does not make it smaller.
//
// The compressor keeps a pool of deflate streams between blocks (set up with
// SetCompHashTable) and takes them in turn, resetting one instead of creating a
// stream per block. Process-wide state: one call at a time per process.
#pragma once
#include <cstdint>

struct CMPBUF_STRUCT {
  int ztype;       // 1 or 2: both mean deflate
  int zlevel;      // 1 to 9
  unsigned osize;  // compress: input bytes. decompress: in, room in the output; out, bytes produced
  unsigned csize;  // compress: out, deflate bytes written. decompress: in, deflate bytes given
};

// Result codes of the calls below (also left in lzerror).
constexpr int CMP_OK = 0;
constexpr int CMP_NO_MEMORY = 1;    // no memory for the coding state or the window (also: DeCompressBuffer's bad type)
constexpr int CMP_BAD_PARAM = 3;    // level outside 1..9 or type other than 1, 2
constexpr int CMP_INCOMPLETE = 6;   // stream without final block, or more data than osize

// What is wrong with one inflated block of a session, or nullptr when it is
// whole: its stream ended with its final block and gave exactly the size the
// block announces. A stream without its final block or with more data than
// announced (CMP_INCOMPLETE) is damage too: no writer makes one, and taking it
// would restore other bytes without a word.
inline const char* InflatedBlockDamage(int rc, unsigned produced, unsigned announced) {
  if (rc != CMP_OK && rc != CMP_INCOMPLETE) return "a compressed block that does not inflate";
  if (rc != CMP_OK || produced != announced) return "a damaged compressed block";
  return nullptr;
}
constexpr int CMP_FAILED = -1;      // deflate failed (output too small), missing buffers, malformed stream

constexpr int CMP_HASH_AREA_SIZE = 131072;  // 32,768 32-bit hash heads per area
constexpr int CMP_MAX_HASH_NUM = 80;
constexpr unsigned CMP_WRITER_BUFSIZE = 1050624;  // the writers' buffers, for blocks of at most 64 KB

// Last error code of a compression call.
extern int lzerror;
// Pool of deflate streams: number of areas, and the one used by the last block (-1 before the first).
extern int MaxHashNum;
extern int CurrentHashHead;

// Frees an earlier pool and sets up n areas (n clamped to 1..80), falling back to
// fewer when memory runs short. 0 with MaxHashNum areas, -1 when not even one.
int SetCompHashTable(int n);
void RemoveCompHashTable();

// Bytes of output that always suffice for compressing n input bytes.
unsigned CompressBound(unsigned n);

// Compresses cmp->osize bytes of input into output (room for outsize bytes) and
// sets cmp->csize. CompressBuffer first replaces a type other than 1 or 2 by 2.
// Results: 0, 3 (bad level or type, nothing written, csize 0), 1 (no memory for
// the coding state), -1 (deflating failed, e.g. the output is too small).
int CompressBuffer(CMPBUF_STRUCT* cmp, unsigned char* output, const unsigned char* input,
                   unsigned outsize);
int CompressZIPBuffer(CMPBUF_STRUCT* cmp, unsigned char* output, const unsigned char* input,
                      unsigned outsize);

// Inflates the cmp->csize deflate bytes at input into output, at most cmp->osize
// bytes, and sets cmp->osize to the bytes produced. Results: 0; 1 for a type
// other than 1 or 2 (DeCompressBuffer) or no memory for the window; -1 for
// missing buffers or a malformed stream; 6 when the stream has no final block or
// holds more than osize bytes.
int DeCompressBuffer(CMPBUF_STRUCT* cmp, unsigned char* output, const unsigned char* input);
int DeCompressZIPBuffer(CMPBUF_STRUCT* cmp, unsigned char* output, const unsigned char* input);

// An inflate stream of its own, for a thread that inflates blocks beside
// others: Inflate takes and returns what DeCompressZIPBuffer does, without
// touching lzerror or the shared stream.
class BlockInflater {
 public:
  BlockInflater() = default;
  ~BlockInflater();
  BlockInflater(const BlockInflater&) = delete;
  BlockInflater& operator=(const BlockInflater&) = delete;
  int Inflate(CMPBUF_STRUCT* cmp, unsigned char* output, const unsigned char* input);

 private:
  void* zs_ = nullptr;  // z_stream, made on first use
  bool ready_ = false;
};

// Session compression settings, set by start-up and the session driver: compression
// is on exactly when the level is non-zero.
extern unsigned char api_COMPFlag;
extern int api_ziplevel;
extern int api_ziptype;
extern int api_zipFileSize;  // bytes the current object occupies after compression

void SetCompressionVar(int level, int type);
int GetCompressionLevel();
int GetCompressionType();
int GetCompressedSize();
