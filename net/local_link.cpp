/*
 * Forwards packet-layer requests to a table of device-layer calls held for the whole process; an
 * entry that is not set yields -1, or 0 for the local-job question.
 */
#include "net/local_link.h"

namespace {
LocalLinkOps installed{};
}

// The table is copied, so the caller's struct may go away afterwards.
void SetLocalLinkOps(const LocalLinkOps* ops) { installed = ops ? *ops : LocalLinkOps{}; }

int IsLocalDeviceJob() { return installed.is_local_job && installed.is_local_job() ? 1 : 0; }

int local_cmd_and_data(int command, void* data, int length) {
  return installed.cmd_and_data ? installed.cmd_and_data(command, data, length) : -1;
}

int LocalRingWrite(const void* data, size_t length) {
  return installed.ring_write ? installed.ring_write(data, length) : -1;
}

int LocalRingPad() { return installed.ring_pad ? installed.ring_pad() : -1; }

int LocalRingReadFd(int fd, size_t max, size_t* got, int* readErrno) {
  return installed.ring_read_fd ? installed.ring_read_fd(fd, max, got, readErrno) : -1;
}
