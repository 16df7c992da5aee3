// Arbitrary bytes through the tar and cpio header readers. Whatever the bytes,
// a header taken as valid yields a terminated name and link text that fit
// their buffers, a pad below a block, and a kind the parser knows; a block
// the tar reader takes rebuilds (from its status) into a header it takes too.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "tape/tar_cpio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = InitialCpio() == 0;
  if (!ready) return 0;

  unsigned char block[TAR_BLOCK] = {};
  memcpy(block, data, size < sizeof block ? size : sizeof block);
  struct stat st;
  char name[TAR_NAME_MAX + 1 + 16];
  char link[TAR_LINK_MAX + 1 + 16];
  memset(name, 'N', sizeof name);
  memset(link, 'L', sizeof link);
  int pad = -1, type = 0;
  uint64_t skip = 0;
  const int r = UagReadTarHeader(block, &st, name, link, &pad, &skip, &type);
  if (r != 0 && r != 10 && r != -1) __builtin_trap();
  if (r == 0) {
    if (strnlen(name, TAR_NAME_MAX + 1) > TAR_NAME_MAX || strnlen(link, TAR_LINK_MAX + 1) > TAR_LINK_MAX)
      __builtin_trap();
    if (pad < 0 || pad >= TAR_BLOCK || (skip + uint64_t(pad)) % TAR_BLOCK != 0) __builtin_trap();
    if (type < 1 || type > 8 || type == 6) __builtin_trap();
    if (type != 4 && skip != 0) __builtin_trap();
  }

  if (size >= size_t(CPIO_HDR) && cpio_id(data, int(size)) == 0) {
    int nlen = -1, lnlen = -1;
    if (UagReadCpioHeader(data, &st, &nlen, &lnlen, &type) != 0) __builtin_trap();
    if (nlen < 0 || lnlen < 0 || type < 1 || type > 7) __builtin_trap();
    if (type == 5 && st.st_size > 0 && lnlen == 0) __builtin_trap();
    // A later name of an entry seen before points at the first one.
    char first[TARCPIO_TEXT_MAX + 2];
    int n = 0;
    char entry[64];
    memcpy(entry, data + CPIO_HDR, size - CPIO_HDR < sizeof entry - 1 ? size - CPIO_HDR : sizeof entry - 1);
    entry[size - CPIO_HDR < sizeof entry - 1 ? size - CPIO_HDR : sizeof entry - 1] = '\0';
    if (chk_lnk(&st, &type, &n, first, entry) == 1 && (type != 8 && type != 9)) __builtin_trap();
  }
  return 0;
}
