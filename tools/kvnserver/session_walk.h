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

// tapeFormat: TAPE_FORMAT_UFF, TAPE_FORMAT_RAW or TAPE_FORMAT_OLD. False with
// out->error naming the offset and what was wrong there.
bool WalkSession(std::span<const uint8_t> media, int tapeFormat, WalkedSession* out);

// The catalogue a local session carries in front of its trailer, which is no
// object of the session.
bool IsCatalogueRecord(const WalkedObject& object);

// The bytes an object's data streams (or old-format data) hold, in order, as
// they are stored: compressed or enciphered blocks as they are, sparse blocks
// without their holes.
std::string ObjectData(std::span<const uint8_t> media, const WalkedObject& object);

}  // namespace kvn
