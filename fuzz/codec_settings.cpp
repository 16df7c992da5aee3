// Arbitrary bytes as the password-coding settings file: the loader must refuse
// or accept without reading or writing out of bounds, and an accepted file must
// give settings that code and decode a block.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "transform/password_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("codec-fuzz", 0);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (LoadCodecSettings(path) == 0) {
    unsigned char block[16] = "fuzzed password";
    unsigned char orig[16];
    memcpy(orig, block, sizeof block);
    KVQRTEncDcrypt(KV_MODE_BLOCK, KV_ENCIPHER, block, nullptr, 15);
    KVQRTEncDcrypt(KV_MODE_BLOCK, KV_DECIPHER, block, nullptr, 15);
    if (memcmp(block, orig, sizeof block) != 0) __builtin_trap();
    ClearCodecSettings();
  }
  return 0;
}
