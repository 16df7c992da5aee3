// This build has no device-agent interface yet: a job that asks to write
// through a device agent on this host is refused with a message naming the
// call, and the dispatcher ends it.
#include "device/device_agent.h"

#include "messages/agent_log.h"

namespace {
int Unavailable(const char* call) {
  PAGLogMsg(3, 523, 0, "(%s) backups through a local device agent are not supported by this agent", call);
  return -1;
}
}  // namespace

int ConnectToDeviceAgent(int) { return Unavailable("ConnectToDeviceAgent"); }
int PAGGetSHM(int*) { return Unavailable("PAGGetSHM"); }
int initializeLocalSHM(int) { return Unavailable("initializeLocalSHM"); }
