// Reading a stored session back record by record, as a restore's parser sees
// it: the session header, then per object its file header, its streams (or
// old-format data), the padding to 512 and the file trailer, up to the session
// trailer. Used to check what the store holds; tar and cpio sessions are read
// by the archivers themselves.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tape/records.h"

namespace kvn {

struct WalkedStream {
  STREAM_HEADER header{};
  uint64_t dataOffset = 0;  // session offset of its data
};

struct WalkedObject {
  uint64_t offset = 0;      // where its file header begins
  FILE_HEADER header{};
  u_stat ustat{};
  std::string path;         // from the path stream or the old-format path field
  std::vector<WalkedStream> streams;
  uint64_t dataOffset = 0;  // old format: its data
  uint64_t trailerOffset = 0;
  FILE_TRAILER trailer{};
};

struct WalkedSession {
  SESSION_HEADER header{};
  std::vector<WalkedObject> objects;
  uint64_t trailerOffset = 0;  // where the session trailer begins, 0 when none was found
  std::string error;           // empty when the walk reached the session trailer
};

// A session's bytes by their offset: all of them in memory, or a window over
// a media reader (a sealed session too large to open whole).
class SessionBytes {
 public:
  // The most one At may ask for.
  static constexpr size_t kMaxSpan = 16 << 20;
  virtual ~SessionBytes() = default;
  virtual uint64_t size() const = 0;
  // The n bytes at off (off + n <= size(), n <= kMaxSpan), valid until the
  // next call; nullptr when they cannot be read, with error() saying why.
  virtual const uint8_t* At(uint64_t off, size_t n) = 0;
  virtual std::string error() const { return {}; }
};

class SpanBytes : public SessionBytes {
 public:
  explicit SpanBytes(std::span<const uint8_t> m) : m_(m) {}
  uint64_t size() const override { return m_.size(); }
  const uint8_t* At(uint64_t off, size_t n) override {
    return off <= m_.size() && n <= m_.size() - off ? m_.data() + off : nullptr;
  }
  std::string error() const override { return "past the end of the session"; }

 private:
  std::span<const uint8_t> m_;
};

// tapeFormat: TAPE_FORMAT_UFF, TAPE_FORMAT_RAW or TAPE_FORMAT_OLD. False with
// out->error naming the offset and what was wrong there.
bool WalkSession(std::span<const uint8_t> media, int tapeFormat, WalkedSession* out);
bool WalkSession(SessionBytes& media, int tapeFormat, WalkedSession* out);

// The catalogue a local session carries in front of its trailer, which is no
// object of the session.
bool IsCatalogueRecord(const WalkedObject& object);

// The bytes an object's data streams (or old-format data) hold, in order, as
// they are stored: compressed or enciphered blocks as they are, sparse blocks
// without their holes.
std::string ObjectData(std::span<const uint8_t> media, const WalkedObject& object);

}  // namespace kvn
