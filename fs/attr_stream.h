// Attribute streams of an object record (stream id 0xADDA0050): the object's
// file flags and, on platforms that carry them, its extended attributes.
//
//   dwStreamAttributes  kind                      data
//   0x1000000           extended-attribute name   the name and its zero byte
//   0x2000000           extended-attribute value  the value's bytes (may be empty)
//   0x4000000           file flags                the 32-bit BSD flag word, LSB first
//
// Class, flags and name size are 0; each stream's data is padded with zeros to
// a multiple of 4. A name stream is followed by its value stream, one pair per
// extended attribute (Linux: user.*, the POSIX ACLs system.posix_acl_access and
// system.posix_acl_default, security.* such as file capabilities, trusted.*),
// after the object's data and before its file flags.
//
// The backup side reads an object's attributes (UAGCaptureEA) and writes them
// through the session writer (UAGBackupEA, UAGBackupSpecificAttr). The restore
// side hands each attribute stream it meets to TakeAttrStream, which checks it
// (names and values are outside input) and collects the attributes of the
// object; they are set once its data, owner and mode are in and before its
// times and flags (UAGRestoreEAList): the kernel drops a file capability when
// the owner or the data change afterwards, and an immutable flag would refuse
// them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tape/file_writer.h"
#include "tape/records.h"

// ---- Capture switches and restore buffers -------------------------------------------------

extern int g_ea_backup_flag;            // extended-attribute capture wanted (starts at 1)
extern int g_ea_no_capture;             // the job leaves extended attributes out (-?noxattrs)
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

// ---- Extended attributes of one object -----------------------------------------------------

// What one object may carry, on both sides: a name of at most 255 bytes (the
// kernel's limit), a value of at most 64 KiB (ditto), and all names and values
// together at most EA_OBJECT_LIMIT bytes (the restore keeps an object's
// attributes, and a directory's until its contents are in, in memory).
constexpr std::size_t EA_NAME_LIMIT = 255;
constexpr std::size_t EA_VALUE_LIMIT = 65536;
constexpr std::size_t EA_OBJECT_LIMIT = 1 << 20;

struct EaEntry {
  std::string name;
  std::string value;
};
// A warning of a capture, given later (UAGReportEAProblems): id 280336 for the
// list (name empty), 280337 for one attribute.
struct EaProblem {
  int id;
  std::string name;
  std::string reason;
};
struct EaList {
  std::vector<EaEntry> items;
  std::size_t bytes = 0;  // names and values together
  std::vector<EaProblem> problems;  // only from UAGCaptureEAQuietly
  void clear() {
    items.clear();
    bytes = 0;
    problems.clear();
  }
  bool empty() const { return items.empty(); }
  // Adds one attribute; false (nothing added) past the object's limit.
  bool add(std::string_view name, std::string_view value);
};

// Reads the object's attributes into out (emptied first): from the open
// descriptor fd when fd >= 0, else from path without following a symbolic link.
// A file system without attributes gives none. Attributes past the limits are
// left out with a warning naming the object; one that vanished in between is
// left out silently. 0, or -1 when the list could not be read (a debug line;
// the object is stored without attributes).
int UAGCaptureEA(int fd, const char* path, EaList* out);
// The same from a thread other than the walk's: nothing is logged, the
// warnings are kept in out->problems for UAGReportEAProblems at the object's
// turn. Safe to run on several threads at once.
int UAGCaptureEAQuietly(int fd, EaList* out);
void UAGReportEAProblems(const EaList& eas, const char* path);
// The name and value streams of every attribute through the given writers.
int UAGWriteEAStreams(const EaList& eas, int (*writeHeader)(const STREAM_HEADER*),
                      int (*writeBuffer)(const void*, uint32_t));

// ---- Restore side ------------------------------------------------------------------------------

enum class AttrKind { EaName, EaValue, Ignored, FileFlags, AccessControl };
// The kind of dwStreamAttributes, taken in either byte order (0x4000000 or 4).
AttrKind AttrKindOf(uint32_t dwStreamAttributes);

// What the attribute streams of one object have given so far.
struct AttrStreamState {
  bool haveFlags = false;
  uint32_t flags = 0;             // BSD file flags to apply when the object is complete
  std::size_t eaValueLength = 0;  // bytes of g_ea_value
  bool namePending = false;       // g_ea_name holds a name whose value has not come yet
  EaList eas;                     // the attributes taken so far
  std::string problem;            // why the last stream taken was refused
};
// Takes one attribute stream's data (padding excluded). A name lands in
// g_ea_name, its value in g_ea_value, and the pair in st->eas; file flags in
// the state. 0; 1 when the stream was refused (st->problem says why: a name
// without its zero byte or too long, a value without a name or too long, a
// name whose value never came, more than an object may carry); -1 when a
// buffer cannot grow or a file-flags stream is shorter than 4 bytes.
int TakeAttrStream(const STREAM_HEADER& sh, std::span<const uint8_t> data, AttrStreamState* st);
// At the end of an object's streams: 1 (st->problem set) when a name is still
// waiting for its value, else 0.
int EndAttrStreams(AttrStreamState* st);

// ---- The operations the file sender and the restore call ---------------------------------

// Sets one extended attribute of the object at path (a symbolic link itself).
// A file system that keeps no such attribute is reported once (see below);
// another refusal is reported with the path and the reason. 0, or -1 after a
// reported failure.
int UAGRestoreEA(const char* path, const char* name, const void* value, std::size_t size, int flags);
// Sets the attributes of one restored object: through fd when fd >= 0, else
// the object leaf in directory dirfd (not followed when it is a link); path
// names it in messages. An attribute the file system refuses as unsupported is
// reported once per file system (the first path and attribute named) and does
// not fail the object; any other refusal is reported for the object. 0, or -1
// when an attribute could not be set.
int UAGRestoreEAList(const EaList& eas, int fd, int dirfd, const char* leaf, const char* path);
// Forgets which file systems were reported as keeping no attributes (job start).
void ResetEARefusals();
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

// Writes the extended-attribute streams of the object at path (a symbolic link
// itself) through the given writers. Always 0: an object whose attributes
// cannot be read is stored without them.
int UAGBackupEATo(const char* path, StreamHeaderWriter writeHeader, StreamBufferWriter writeBuffer);

// The same through the session writer. Inline so that this library needs the
// writer only where a backup is linked.
inline int UAGBackupEA(const char* path) { return UAGBackupEATo(path, PAGWriteStreamHeader, PAGWriteStreamBuffer); }
inline int UAGBackupEAList(const EaList& eas) {
  return UAGWriteEAStreams(eas, PAGWriteStreamHeader, PAGWriteStreamBuffer);
}
inline int UAGBackupSpecificAttr(const char* path) {
  return UAGBackupSpecificAttrTo(path, PAGWriteStreamHeader, PAGWriteStreamBuffer);
}
inline int UAGBackupSpecificAttrFlags(uint32_t flags) {
  return UAGWriteFileFlagsStream(flags, PAGWriteStreamHeader, PAGWriteStreamBuffer);
}
