// Positions inside a session (QFA): a chunk number counting 16,384-byte units
// from the first byte of the session header, and the byte offset (0..16,383)
// inside that chunk. The database, the local session trailer and restore by
// selection all use this numbering.
#pragma once
#include <cstdint>

constexpr uint32_t QFA_CHUNK_SIZE = 16384;

struct QFAPosition {
  uint32_t chunk;
  uint32_t offset;
  friend constexpr bool operator==(const QFAPosition&, const QFAPosition&) = default;
};

// The position of a session byte offset. -1 (and *pos untouched) when the
// chunk number does not fit 32 bits.
constexpr int QFAFromSessionOffset(uint64_t sessionOffset, QFAPosition* pos) {
  const uint64_t chunk = sessionOffset / QFA_CHUNK_SIZE;
  if (chunk > UINT32_MAX) return -1;
  pos->chunk = static_cast<uint32_t>(chunk);
  pos->offset = static_cast<uint32_t>(sessionOffset % QFA_CHUNK_SIZE);
  return 0;
}

// The session byte offset of a position. An offset of 16,384 or more (from a
// foreign or damaged record) simply counts on into the following chunks.
constexpr uint64_t QFAToSessionOffset(const QFAPosition& pos) {
  return uint64_t(pos.chunk) * QFA_CHUNK_SIZE + pos.offset;
}

// Number of whole chunks needed to hold `bytes`.
constexpr uint64_t QFAChunksFor(uint64_t bytes) {
  return (bytes + QFA_CHUNK_SIZE - 1) / QFA_CHUNK_SIZE;
}
