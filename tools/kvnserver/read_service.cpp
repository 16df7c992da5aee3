/*
 * Answers an agent's read requests from one cursor over the session's media. Bulk and Produce both
 * send through Answer, which moves the cursor on, and Locate sets it anew. StartStream only
 * records the packet size; the data flow when Produce is called. Bulk and Locate end a running
 * stream, since they share its cursor.
 */
#include "tools/kvnserver/read_service.h"

#include <vector>

#include "common/byteorder.h"
#include "tape/qfa.h"

namespace kvn {
namespace {

// A bulk answer's length travels in 16 bits; the session read's in 32.
constexpr size_t kMaxBulkPiece = 65535 - 4;
constexpr size_t kMaxBulkRequest = 64u << 20;
constexpr size_t kMaxStreamPacket = 1u << 20;

}  // namespace

bool ReadService::Open(const std::string& mediaPath, std::string* error, const SealKey* seal, int64_t session) {
  return reader_.Open(mediaPath, error, seal, session);
}

void ReadService::SetHead(const uint8_t* head) { head_.assign(head, head + 512); }

size_t ReadService::Answer(Connection& c, uint8_t command, size_t n) {
  // Kept between answers: each one reads up to a ring slot's worth.
  std::vector<uint8_t>& buf = buf_;
  if (buf.size() < 4 + n) buf.resize(4 + n);
  long got = reader_.Read(cursor_, buf.data() + 4, n);
  if (got < 0) {
    c.SendWord(command, kReadBadRequest);
    // A failure returns 0 just as the end does, so the callers' loops stop on either.
    return 0;
  }
  if (got == 0) {
    c.SendWord(command, kReadEnd);
    return 0;
  }
  // Does nothing while the cursor is at its initial 512 or beyond. From 500 with 100 bytes read,
  // head_ replaces bytes 500 to 511.
  for (uint64_t i = cursor_; i < head_.size() && i < cursor_ + uint64_t(got); ++i) buf[4 + (i - cursor_)] = head_[i];
  dz::put_be32(buf.data(), kReadOk);
  c.Send(command, buf.data(), 4 + size_t(got));
  cursor_ += uint64_t(got);
  served_ += uint64_t(got);
  return size_t(got);
}

void ReadService::Bulk(Connection& c, std::span<const uint8_t> req) {
  streaming_ = false;
  if (req.size() < 8) {
    c.SendWord(TLI_READ_TAPE_DATA, kReadBadRequest);
    return;
  }
  uint32_t piece = dz::get_be32(req.data()), count = dz::get_be32(req.data() + 4);
  // Multiplied in 64 bits: 32768 times 131072 is 2^32, which would wrap to 0 in 32 bits and pass
  // the limit.
  if (piece == 0 || piece > kMaxBulkPiece || count == 0 || uint64_t(piece) * count > kMaxBulkRequest) {
    c.SendWord(TLI_READ_TAPE_DATA, kReadBadRequest);
    return;
  }
  // The agent stops reading pieces at the end marker, so none follow it.
  for (uint32_t i = 0; i < count; ++i)
    if (Answer(c, TLI_READ_TAPE_DATA, piece) == 0) break;
}

void ReadService::StartStream(Connection& c, std::span<const uint8_t> req) {
  uint32_t size = req.size() >= 4 ? dz::get_be32(req.data()) : 0;
  if (size == 0 || size > kMaxStreamPacket) {
    c.SendWord(TLI_SESSION_READ, kReadBadRequest);
    return;
  }
  streamSize_ = size;
  streaming_ = true;
}

void ReadService::Produce(Connection& c, size_t limit) {
  // Checked before each packet, so the queue can pass the limit by one.
  while (streaming_ && c.pending() < limit) {
    if (Answer(c, TLI_SESSION_READ, streamSize_) == 0) streaming_ = false;
  }
}

void ReadService::Locate(Connection& c, std::span<const uint8_t> req) {
  streaming_ = false;
  if (req.size() < 8) {
    c.SendWord(TLI_FS_QFA_LOCATE, kReadBadRequest);
    return;
  }
  QFAPosition pos{dz::get_be32(req.data()), dz::get_be32(req.data() + 4)};
  uint64_t at = QFAToSessionOffset(pos);
  // The session's very end is allowed; the next read there gets the end marker. A refused request
  // leaves the cursor where it was.
  if (at > reader_.size()) {
    c.SendWord(TLI_FS_QFA_LOCATE, kReadBadRequest);
    return;
  }
  cursor_ = at;
  c.SendWord(TLI_FS_QFA_LOCATE, 0);
}

}  // namespace kvn
