// The file writer: one object record of the session stream — its header, its
// data, its trailer — and the loose stream blocks (information, path,
// attribute streams) the backup engine places between them.
//
// In network mode the data writers build their packets directly inside the
// current slot of the packet ring (net/shm_ring.h), which the sender process
// forwards to the server. One data block in a slot is:
//
//   8      packet header WRITE_STREAM_HEADER (52), device 33, length 32
//   32     the block's STREAM_HEADER
//   8      packet header WRITE_STREAM_DATA (53), device 33, length = data
//          rounded up to 4 (high 16 bits in `status`, low 16 in `blkOffset`)
//   n+pad  the data (compressed: 4-byte little-endian original length, then
//          the deflate bytes), zero padding to a multiple of 4
//
// Every packet header takes the next sequence number of the packet layer.
// Plain data are read by the caller's callback straight into the slot;
// compressed or enciphered data go through TmpBuffer1 and TmpBuffer2.
//
// The data writers compare the bytes delivered with the size announced in the
// object's header: a short object logs 300206, a long one 300208, and either
// marks the trailer incomplete (status 1). A read failure logs 300032, counts
// the object as missed and marks the trailer. After every full block the
// writers poll for a cancel (PAGWatchAbort) and stop with its value.
//
// Results: 0 success (also for an object marked incomplete), the cancel value
// after a cancel, -1 for a ring failure or an argument error.
#pragma once
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "messages/mbstring.h"
#include "tape/records.h"
#include "transform/compress.h"

// Read callback: fills up to `length` bytes of `buffer`; returns the bytes
// delivered, 0 at end of data, -1 on error with errno set (EINTR is retried).
using PAGReadFunc = int (*)(char* buffer, int length);

// ---- State ---------------------------------------------------------------------
constexpr std::size_t PAG_TMP_BUFFER_SIZE = CMP_WRITER_BUFSIZE;  // 1,050,624
constexpr std::size_t PAG_EMPTY_BUFFER_SIZE = 65536;

extern uint32_t file_crc;                     // running checksum of the current object
extern CMPBUF_STRUCT cmpst;                   // compression control of the current block
extern char TmpBuffer1[PAG_TMP_BUFFER_SIZE];  // transform input
// Transform output: the agent's shared buffer TmpBuffer2 (messages/mbstring.h),
// which also carries failure texts between a failure and its message.
extern unsigned char emptybuf[PAG_EMPTY_BUFFER_SIZE];  // zeros: sparse test and padding source

// ---- Headers and trailers ------------------------------------------------------------
// BOF with the packed header (348 bytes in tape format 5, else 347); device
// byte 18 when the header is the session trailer ('~'), else 33. Resets the
// trailer status.
int PAGWriteFileHeader(const FILE_HEADER* header);
// Old-format header: the packed header and the 1,024-byte path field (1,371 bytes).
int PAGWriteUNIXFileHeader(const FILE_HEADER* header, const char* relativePath);
// ENDF with the 512-byte trailer: status api_f_status, checksum file_crc when
// checksums are on.
int PAGWriteFileTrailer();
void PAGSetFileStatus(uint8_t status);

// ---- Streams ------------------------------------------------------------------------------
// WRITE_STREAM_HEADER with the 32 media bytes of `sh`.
int PAGWriteStreamHeader(const STREAM_HEADER* sh);
// The bytes and zero padding to 4 as WRITE_STREAM_DATA packets that each fit a
// ring slot and a packet header. Length 0 writes nothing.
int PAGWriteStreamBuffer(const void* buffer, uint32_t length);
// Header, then buffer; -1 if either fails. A null buffer with length 0 writes
// the header alone (the end-of-streams marker).
int PAGWriteStreamBlock(const STREAM_HEADER* sh, const void* buffer, uint32_t length);

// ---- Data writers ------------------------------------------------------------------------
// `lengthLow`/`lengthHigh` (or `length`) is the size announced in the object's
// header; `path` names the object in messages.
//
// Formats 1 and 5: data stream 0xADDA0001, blocks of the slot's space. An
// object that does not fit the rest of the current slot starts a fresh slot.
int PAGWriteFileStreamData(uint32_t lengthLow, uint32_t lengthHigh, const char* path, PAGReadFunc read);
// A small file's data deflated ahead of its turn as one block, as a deflate
// worker makes it (CompressPool::Deflate at `level`). Offered before
// PAGWriteFileStreamData of exactly `n` bytes, it is placed as the stream's
// one block instead of deflating the data read, where several workers would
// deflate it as one block (compression, more than one worker, `n` no more
// than a block). The read callback is then not called: `in` holds the whole
// file. Each offer serves the next data stream only.
struct PreDeflatedBlock {
  unsigned char* in = nullptr;  // the data, with 4 bytes of room behind
  size_t n = 0;
  unsigned char* out = nullptr;  // the deflated bytes
  unsigned csize = 0;
  int rc = 0;  // CMP_OK, or the deflate failure
  int level = 0;
};
void PAGOfferPreDeflated(PreDeflatedBlock* block);
// The most bytes of a file that would be deflated as one pooled block now
// (at level api_ziplevel), or 0 when none would (no compression, one worker).
size_t PAGPreDeflateMax();
// Sparse stream 0xADDA1029: full all-zero blocks that end before the object's
// last 65,536 bytes are skipped; the next block written carries the skipped
// length (at most 2,147,418,111 per block) in dwStreamAttributes.
int PAGWriteSparseFileStreamData(uint64_t length, const char* path, PAGReadFunc read);
// Raw devices: blocks of exactly 8,192 bytes; objects below 2,048 bytes are
// never transformed; a size mismatch also counts the object as missed.
int PAGWriteRawStreamData(uint32_t lengthLow, uint32_t lengthHigh, const char* path, PAGReadFunc read);
// Old format, tar and cpio: MOF packets of the raw bytes. An object that comes
// short is made up by the server with filler bytes (PAGPadTape); in tar and
// cpio an object never takes more than its announced size.
int PAGWriteFileData(uint32_t lengthLow, uint32_t lengthHigh, const char* path, PAGReadFunc read);
// Its local twin: reads api_CurrentFileFd straight into the device agent's
// ring (no copy, no checksum); missing bytes are made up with zeros there.
int PAGWriteLocalFileData(uint32_t lengthLow, uint32_t lengthHigh, const char* path, PAGReadFunc read);

// Local twins of the three stream writers, taken by them in local mode. Plain
// data of the file and sparse streams are read from api_CurrentFileFd straight
// into the device agent's ring (localWriteStreamFd); every full chunk set then
// holds the rest of a stream header (31 bytes), one data byte carried over
// from the set before, the set's new data and the first byte (0xCA) of the
// next header. Compressed or enciphered data go through the transform buffers
// in blocks of 65,536 bytes; raw devices' plain data in blocks of 131,072.
int PAGWriteLocalFileStreamData(uint32_t lengthLow, uint32_t lengthHigh, const char* path, PAGReadFunc read);
int PAGWriteLocalSparseFileStreamData(uint64_t length, const char* path, PAGReadFunc read);
int PAGWriteLocalRawStreamData(uint32_t lengthLow, uint32_t lengthHigh, const char* path, PAGReadFunc read);

// The device layer's direct reads for the local plain path, installed when a
// job connects to its device agent. In: the stream id, whether all-zero sets
// may be skipped (sparse), the announced size and whether to checksum into
// file_crc. Out: bytes read, the error of a failed read, a cancel's value.
struct LocalStreamFd {
  uint32_t streamId = 0;
  bool sparse = false;
  uint64_t announced = 0;
  bool checksum = false;
  uint64_t count = 0;
  int readErrno = 0;
  int cancel = 0;
};
// 0, or the ring failure.
using LocalStreamFdFn = int (*)(int fd, LocalStreamFd* s);
extern LocalStreamFdFn localWriteStreamFd;

// Compares `length` bytes spread over the buffers of `vector` with zeros: 0
// when all are zero, else the first non-zero comparison result; -1 for a null
// vector.
int iovecMemCmp(const struct iovec* vector, std::size_t length);
