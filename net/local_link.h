// The packet layer's view of a local device agent: when a backup writes through
// a device agent on this host, record bytes go into the agent's chunk ring and
// commands through its command channel instead of (or besides) the server
// socket. The device layer sits above this library, so it installs its calls
// here at start of a local job; until it does, no job is local and the calls
// below have nothing to talk to.
#pragma once
#include <cstddef>

// Device-agent commands the packet and socket layers send.
constexpr int DAGENT_CMD_BOS = 3;
constexpr int DAGENT_CMD_ABORT = 6;

struct LocalLinkOps {
  // Non-zero while the job backs up through a local device agent.
  int (*is_local_job)();
  // Posts a command with its data and waits for the answer: 0, the answer's
  // status, or a ring error. data may be rewritten by the answer.
  int (*cmd_and_data)(int command, void* data, int length);
  // Appends bytes to the chunk ring: 0 or a ring error.
  int (*ring_write)(const void* data, size_t length);
  // Pads the chunk ring with zero bytes to a multiple of 512 from the session
  // start: 0 or a ring error.
  int (*ring_pad)();
  // Reads up to max bytes of fd straight into the ring at its write position
  // and advances over them: 0 with *got (0 at the end of the file), or a ring
  // error; a failed read returns 0 with *readErrno set.
  int (*ring_read_fd)(int fd, size_t max, size_t* got, int* readErrno);
};

// Installs the device layer's calls (nullptr removes them).
void SetLocalLinkOps(const LocalLinkOps* ops);

// 1 when the job writes through a local device agent, else 0.
int IsLocalDeviceJob();
// Sends a command to the device agent; -1 when no device layer is installed.
int local_cmd_and_data(int command, void* data, int length);
// Writes record bytes into the device agent's chunk ring; -1 when no device
// layer is installed.
int LocalRingWrite(const void* data, size_t length);
// Pads the chunk ring to a multiple of 512; -1 when no device layer is installed.
int LocalRingPad();
// Reads file bytes straight into the chunk ring (see LocalLinkOps); -1 when no
// device layer is installed.
int LocalRingReadFd(int fd, size_t max, size_t* got, int* readErrno);
