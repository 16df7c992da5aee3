// tar and cpio sessions are not read by this build yet. cpio_id is the one
// check that needs no codec; the readers say the format is not supported.
#include "restore/tarcpio_read.h"

#include <cstring>

#include "messages/agent_log.h"

namespace {
int NotSupported(const char* call) {
  static bool told = false;
  if (!told) PAGLogMsg(3, 523, 0, "(%s) tar and cpio sessions cannot be restored or compared by this agent yet", call);
  told = true;
  return -1;
}
}  // namespace

int UagReadTarHeader(const unsigned char*, struct stat*, char*, char*, int*, uint64_t*, int*) {
  return NotSupported("UagReadTarHeader");
}

int cpio_id(const unsigned char* blk, int size) {
  return blk != nullptr && size >= 76 && memcmp(blk, "070707", 6) == 0 ? 0 : -1;
}

int UagReadCpioHeader(const unsigned char*, struct stat*, int*, int*, int*) {
  return NotSupported("UagReadCpioHeader");
}

int chk_lnk(struct stat*, int*, int*, char*, const char*) { return NotSupported("chk_lnk"); }
