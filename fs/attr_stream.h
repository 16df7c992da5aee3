// Attribute streams of an object record (stream id 0xADDA0050): the object's
// file flags and, on platforms that carry them, its extended attributes.
//
//   dwStreamAttributes  kind                      data
//   0x1000000           extended-attribute name   the name and its zero byte
//   0x2000000           extended-attribute value  the value's bytes (may be empty)
//   0x4000000           file flags                the 32-bit BSD flag word, LSB first
//
// Class, flags and name size are 0; each stream's data is padded with zeros to
// a multiple of 4. A name stream is followed by its value stream. This agent
// writes only the file-flags kind; extended attributes are not carried yet and
// their hooks do nothing, but the reader accepts every kind.
//
// The backup side writes through the session writer (UAGBackupSpecificAttr);
// the restore side hands each attribute stream it meets to TakeAttrStream and
// applies the flags with UAGRestoreSpecificAttr once the object is complete.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tape/file_writer.h"
#include "tape/records.h"

// ---- Capture switches and restore buffers -------------------------------------------------

extern int g_ea_backup_flag;            // extended-attribute capture wanted (starts at 1)
extern int g_freebsd_attr_backup_flag;  // file-flags capture wanted (always 1)
extern char* g_ea_name;                 // name of the attribute being restored
extern std::size_t g_ea_name_size;      // its capacity
extern char* g_ea_value;                // its value
extern std::size_t g_ea_value_size;     // its capacity

// 0 when *buffer holds at least `need` bytes, growing it to `need` rounded up to
// a multiple of 512 when it does not; -1 (buffer unchanged) when it cannot grow.
int CheckMem(char** buffer, std::size_t* capacity, std::size_t need);
// Frees the restore buffers (process clean-up).
void FreeAttrBuffers();

// ---- Stream layout ---------------------------------------------------------------------------

constexpr uint32_t FILE_FLAGS_DATA_SIZE = 4;
constexpr std::size_t FILE_FLAGS_STREAM_BYTES = STREAM_HEADER_SIZE + FILE_FLAGS_DATA_SIZE;

// A zeroed attribute-stream header of the given kind and data size.
void MakeAttrStreamHeader(STREAM_HEADER* sh, uint32_t kind, uint32_t size);
// The header's 32 media bytes and back (little-endian, at the record's offsets).
void PutStreamHeaderBytes(const STREAM_HEADER& sh, uint8_t* out);
void GetStreamHeaderBytes(const uint8_t* in, STREAM_HEADER* sh);

// Appends one stream's media bytes: header, data, zero padding to 4.
void AppendAttrStream(std::vector<uint8_t>& out, uint32_t kind, std::span<const uint8_t> data);
void AppendFileFlagsStream(std::vector<uint8_t>& out, uint32_t flags);
// A name stream (the name and its zero byte) and then its value stream.
void AppendEAStreams(std::vector<uint8_t>& out, const char* name, std::span<const uint8_t> value);

// One stream read back from media bytes; data points into the input.
struct AttrStreamView {
  STREAM_HEADER sh;
  std::span<const uint8_t> data;
};
// Reads the stream at the front of `in`: the bytes it takes (header, data and
// padding), or -1 when the input is too short, the signature is wrong or the
// stream is not an attribute stream.
long ReadAttrStream(std::span<const uint8_t> in, AttrStreamView* out);

// ---- Restore side ------------------------------------------------------------------------------

enum class AttrKind { EaName, EaValue, Ignored, FileFlags, AccessControl };
// The kind of dwStreamAttributes, taken in either byte order (0x4000000 or 4).
AttrKind AttrKindOf(uint32_t dwStreamAttributes);

// What the attribute streams of one object have given so far.
struct AttrStreamState {
  bool haveFlags = false;
  uint32_t flags = 0;           // BSD file flags to apply when the object is complete
  std::size_t eaValueLength = 0;  // bytes of g_ea_value
  bool eaReady = false;         // a value for the nonempty name in g_ea_name just arrived
};
// Takes one attribute stream's data (padding excluded). Names and values land
// in the g_ea_ buffers; file flags in the state. 0, or -1 when a buffer cannot
// grow or a file-flags stream is shorter than 4 bytes (the state is unchanged).
int TakeAttrStream(const STREAM_HEADER& sh, std::span<const uint8_t> data, AttrStreamState* st);

// ---- The operations the file sender and the restore call ---------------------------------

// Writes the extended-attribute streams of the object: none are carried yet. 0.
int UAGBackupEA(const char* path);
// Applies one extended attribute: not carried yet, nothing done. 0.
int UAGRestoreEA(const char* path, const char* name, const void* value, std::size_t size, int flags);
// Sets the object's file flags; a refusal is a debug line above level 3. 0.
int UAGRestoreSpecificAttr(const char* path, uint32_t flags);

// Writes the file-flags stream of the object at path (links followed) through
// the given writers; nothing when its flags cannot be read (no such object, or
// a file system without flags). Always 0: a missing flags stream never fails
// the object.
using StreamHeaderWriter = int (*)(const STREAM_HEADER*);
using StreamBufferWriter = int (*)(const void*, uint32_t);
int UAGBackupSpecificAttrTo(const char* path, StreamHeaderWriter writeHeader, StreamBufferWriter writeBuffer);
// Writes the file-flags stream for flags already read (from the object's open
// descriptor). Always 0, as above.
int UAGWriteFileFlagsStream(uint32_t flags, StreamHeaderWriter writeHeader, StreamBufferWriter writeBuffer);

// The same through the session writer. Inline so that this library needs the
// writer only where a backup is linked.
inline int UAGBackupSpecificAttr(const char* path) {
  return UAGBackupSpecificAttrTo(path, PAGWriteStreamHeader, PAGWriteStreamBuffer);
}
inline int UAGBackupSpecificAttrFlags(uint32_t flags) {
  return UAGWriteFileFlagsStream(flags, PAGWriteStreamHeader, PAGWriteStreamBuffer);
}
