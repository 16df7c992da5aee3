#include "transform/checksum.h"

#include <zlib.h>

#include <climits>

// zlib's crc32 is the same table-driven reflected CRC, only complemented on the
// way in and out; undoing both ends gives the plain running value. zlib's code
// is much faster than a byte-at-a-time table.
void VRSCheckSum(const void* buffer, size_t length, uint32_t* crc) {
  if (crc == nullptr || buffer == nullptr) return;
  auto p = static_cast<const Bytef*>(buffer);
  uLong c = ~static_cast<uLong>(*crc) & 0xFFFFFFFFUL;
  while (length > 0) {
    uInt n = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
    c = crc32(c, p, n);
    p += n;
    length -= n;
  }
  *crc = ~static_cast<uint32_t>(c);
}
