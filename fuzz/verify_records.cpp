// The record checks of kvnserver verify --read-data on media of any content:
// the first byte picks the tape format and whether trailers carry checksums.
#include <cstdio>
#include <span>

#include "tools/kvnserver/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static FILE* sink = fopen("/dev/null", "w");
  static const int64_t kFormats[] = {0, 1, 5};
  kvn::CheckSessionRecords(std::span<const uint8_t>(data + 1, size - 1), kFormats[data[0] % 3], data[0] & 4, sink);
  return 0;
}
