// Serving a session back to a restore or compare: bulk reads in pieces, the
// streamed session read, and positioning at a QFA chunk.
//
// The read position starts behind the session's first 512 bytes, which the
// agent already has from the job script's session header record.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/kvnserver/connection.h"
#include "tools/kvnserver/media.h"

namespace kvn {

// Status word of a read answer: 0 data follow, 162 end of session, other
// values are the server's errors.
constexpr uint32_t kReadOk = 0;
constexpr uint32_t kReadEnd = 162;
constexpr uint32_t kReadBadRequest = 1;

class ReadService {
 public:
  bool Open(const std::string& mediaPath, std::string* error, const SealKey* seal = nullptr, int64_t session = 0);
  // Why a read failed, empty while none has.
  const std::string& error() const { return reader_.error(); }
  // Bytes served for the session's first 512 in place of the media's.
  void SetHead(const uint8_t* head);
  uint64_t cursor() const { return cursor_; }
  uint64_t size() const { return reader_.size(); }
  uint64_t served() const { return served_; }

  // READ_TAPE_DATA: piece size and count; one answer packet per piece.
  void Bulk(Connection& c, std::span<const uint8_t> request);
  // Command 65: starts streaming packets of the given size.
  void StartStream(Connection& c, std::span<const uint8_t> request);
  // FS_QFA_LOCATE: chunk and offset; answers 0 when positioned.
  void Locate(Connection& c, std::span<const uint8_t> request);
  // While streaming, queues packets until `limit` bytes wait to be sent.
  void Produce(Connection& c, size_t limit);
  bool streaming() const { return streaming_; }
  void StopStream() { streaming_ = false; }

 private:
  // One answer: the status word, then up to `n` bytes from the cursor. Returns
  // the bytes sent; sends the end marker (and returns 0) at the end.
  size_t Answer(Connection& c, uint8_t command, size_t n);

  MediaReader reader_;
  std::vector<uint8_t> head_;
  std::vector<uint8_t> buf_;  // the answer being read
  uint64_t cursor_ = 512;
  uint64_t served_ = 0;
  bool streaming_ = false;
  size_t streamSize_ = 0;
};

}  // namespace kvn
