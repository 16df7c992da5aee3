// Arbitrary bytes as the attribute streams of one object: stream after stream
// is read and taken as the restore takes them. Whatever the bytes, what is
// kept must be what the kernel could be asked to set: names of 1..255 bytes
// without a zero byte, values of at most 64 KiB, at most the object's limit in
// all; a refused stream always says why.
#include <cstdint>
#include <cstring>
#include <span>

#include "fs/attr_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AttrStreamState st;
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    AttrStreamView v;
    const long n = ReadAttrStream(rest, &v);
    if (n <= 0) break;
    const int r = TakeAttrStream(v.sh, v.data, &st);
    if (r == 1 && st.problem.empty()) __builtin_trap();
    if (r == 0 && !st.problem.empty()) __builtin_trap();
    rest = rest.subspan(std::size_t(n));
  }
  if (EndAttrStreams(&st) == 1 && st.problem.empty()) __builtin_trap();
  std::size_t bytes = 0;
  for (const EaEntry& e : st.eas.items) {
    if (e.name.empty() || e.name.size() > EA_NAME_LIMIT || memchr(e.name.data(), 0, e.name.size())) __builtin_trap();
    if (e.value.size() > EA_VALUE_LIMIT) __builtin_trap();
    bytes += e.name.size() + e.value.size();
  }
  if (bytes != st.eas.bytes || bytes > EA_OBJECT_LIMIT) __builtin_trap();
  FreeAttrBuffers();
  return 0;
}
