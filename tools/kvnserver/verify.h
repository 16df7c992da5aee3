// Checking a store: that catalogue and media agree, and (reading the data)
// that every record holds, every compressed block inflates, every trailer
// checksum and every sealed chunk is right.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/kvnserver/catalog.h"
#include "tools/kvnserver/media.h"
#include "tools/kvnserver/session_walk.h"
#include "tools/kvnserver/seal.h"

namespace kvn {

// A session's whole stream from its media file (opened, for a sealed file,
// chunk by chunk). False with the reason.
bool LoadSessionBytes(const std::string& path, const SealKey* seal, int64_t session, std::vector<uint8_t>* out,
                      std::string* error);

// What the catalogue asks of the store for a session whose server died: the
// bytes that reached its media and the positions of the records that lie
// whole in them. A sealed media file that lost its end gets a last chunk after
// the chunks that are whole, so that what it holds can still be read.
struct StoreContext {
  std::string dataDir;
  const SealKey* seal = nullptr;
};
bool MeasureAbandoned(void* storeContext, const SessionRow& row, uint64_t* plainBytes, bool* walked,
                      std::vector<ObjectRow>* wholeRecords);

// Sealed sessions up to this size are opened whole in memory to walk their
// records; larger ones are walked through a window over their reader.
constexpr uint64_t kVerifyOpenedWhole = 1ull << 30;

// A session's bytes through a window of a reader's: memory stays within the
// window (or one request, when it is larger).
class ReaderBytes : public SessionBytes {
 public:
  ReaderBytes(MediaReader& reader, size_t window) : reader_(reader), window_(window) {}
  uint64_t size() const override { return reader_.size(); }
  const uint8_t* At(uint64_t off, size_t n) override;
  std::string error() const override { return error_; }

 private:
  MediaReader& reader_;
  size_t window_;
  uint64_t base_ = 0;
  std::vector<uint8_t> buf_;
  std::string error_;
};

struct VerifyOptions {
  std::vector<int64_t> sessions;  // empty: every session, and the media directory
  bool readData = false;
  const SealKey* seal = nullptr;
  std::optional<std::string> password;  // inflates enciphered blocks when given
  uint64_t openedWhole = kVerifyOpenedWhole;
};

// What verify --read-data finds in the records of one session's stream
// (format 0, 1 or 5), told as no catalogue entry would have it: each problem
// one line on `out`; their number.
int64_t CheckSessionRecords(std::span<const uint8_t> media, int64_t format, bool checksummed, FILE* out);
int64_t CheckSessionRecords(SessionBytes& media, int64_t format, bool checksummed, FILE* out);

// 0 sound, 1 damage found (each damaged object named on `out`), 3 could not run.
int VerifyStore(Catalog& catalog, const std::string& dataDir, const VerifyOptions& opts, FILE* out);

}  // namespace kvn
