// Byte-order helpers: the one place where wire and media integers are read and
// written. Packets travel big-endian, tape records are little-endian; every
// packed layout goes through these at its table offsets.
#pragma once
#include <cstddef>
#include <cstdint>

namespace dz {

// Assembling the value byte by byte lets p be unaligned and gives the same result on a host of
// either byte order: bytes 12 34 (hex) read as 0x1234.
inline uint16_t get_be16(const void* p) {
  auto b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint32_t get_be32(const void* p) {
  auto b = static_cast<const uint8_t*>(p);
  // Widened to unsigned before the shift: a plain byte promotes to signed int, and 0x80 << 24 does
  // not fit in one.
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
// The half at the lower address is the more significant one here; get_le64 pairs the halves the
// other way round.
inline uint64_t get_be64(const void* p) {
  auto b = static_cast<const uint8_t*>(p);
  return uint64_t(get_be32(b)) << 32 | get_be32(b + 4);
}
// The casts keep the low eight bits of each shifted value: 0x1234 is stored as 12 34.
inline void put_be16(void* p, uint16_t v) {
  auto b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v >> 8);
  b[1] = uint8_t(v);
}
inline void put_be32(void* p, uint32_t v) {
  auto b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v >> 24);
  b[1] = uint8_t(v >> 16);
  b[2] = uint8_t(v >> 8);
  b[3] = uint8_t(v);
}
inline void put_be64(void* p, uint64_t v) {
  put_be32(p, uint32_t(v >> 32));
  put_be32(static_cast<uint8_t*>(p) + 4, uint32_t(v));
}

inline uint16_t get_le16(const void* p) {
  auto b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}
inline uint32_t get_le32(const void* p) {
  auto b = static_cast<const uint8_t*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline uint64_t get_le64(const void* p) {
  auto b = static_cast<const uint8_t*>(p);
  return uint64_t(get_le32(b)) | uint64_t(get_le32(b + 4)) << 32;
}
inline void put_le16(void* p, uint16_t v) {
  auto b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
}
inline void put_le32(void* p, uint32_t v) {
  auto b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
  b[2] = uint8_t(v >> 16);
  b[3] = uint8_t(v >> 24);
}
// Low half first, so the eight bytes come out in ascending significance throughout.
inline void put_le64(void* p, uint64_t v) {
  put_le32(p, uint32_t(v));
  put_le32(static_cast<uint8_t*>(p) + 4, uint32_t(v >> 32));
}

}  // namespace dz
