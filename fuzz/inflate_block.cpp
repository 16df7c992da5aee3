// Arbitrary bytes as a compressed data block from a session: the first two
// bytes choose the room given for the output, the rest is the deflate stream.
// The decompressor must never write past the room, and whatever it accepts
// must be what an independent raw inflater makes of the same bytes.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "transform/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  unsigned room = (unsigned(data[0]) << 8 | data[1]) * 2u;
  std::vector<unsigned char> out(room + 1, 0xA5);
  CMPBUF_STRUCT c{2, 1, room, static_cast<unsigned>(size - 2)};
  int rc = DeCompressBuffer(&c, out.data(), data + 2);
  if (out[room] != 0xA5 || c.osize > room) __builtin_trap();
  if (rc == 0) {
    std::vector<unsigned char> ref(room + 1);
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return 0;
    zs.next_in = const_cast<Bytef*>(data + 2);
    zs.avail_in = static_cast<uInt>(size - 2);
    zs.next_out = ref.data();
    zs.avail_out = room + 1;
    int zrc = inflate(&zs, Z_FINISH);
    size_t made = ref.size() - zs.avail_out;
    inflateEnd(&zs);
    if (zrc != Z_STREAM_END || made != c.osize || memcmp(ref.data(), out.data(), made) != 0) __builtin_trap();
  }
  return 0;
}
