// tar and cpio sessions are not written or read by this build yet: every
// entry point says so and fails, so a job that asks for them ends with a
// clear message instead of a half-written archive.
#include "backup/tarcpio.h"

#include <cstdio>

#include "messages/agent_log.h"
#include "messages/mbstring.h"

namespace {
int NotBuilt(const char* call) {
  snprintf(TmpMesg, 256, "tar and cpio sessions are not supported by this agent");
  PAGLogMsg(3, 523, 0, "(%s) tar and cpio sessions are not supported by this agent", call);
  return -1;
}
}  // namespace

int InitialTar() { return NotBuilt("InitialTar"); }
int InitialCpio() { return NotBuilt("InitialCpio"); }
int WCpioSessTrailer() { return NotBuilt("WCpioSessTrailer"); }
int ParseTarCpioSH(unsigned char*) { return NotBuilt("ParseTarCpioSH"); }
