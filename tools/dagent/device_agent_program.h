// The local device agent program: owns the chunk ring's segment and
// semaphores, takes a backup's elements off the ring into a media file per
// session (or, for a restore, puts a session's media file on the ring from the
// position the agent locates), answers the command channel, and can raise a
// device event at a given element of a session for tests.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/segment/dagent_segment.h"
#include "tools/kvnserver/media.h"
#include "tools/kvnserver/media_serve.h"

namespace dagent {

enum class EventKind { kSpan, kPurge, kClean, kEom, kError };

struct PlannedEvent {
  EventKind kind;
  uint64_t at;  // elements of the session consumed (restore: produced) before it is raised
  bool raised = false;
};

struct Options {
  int jobType = 1;            // 1 backup, 2 restore
  std::string mediaDir;       // backup: where the sessions' media files go
  std::string mediaFile;      // restore: the session's media file to read
  int mediaFd = -1;           // restore: or the launcher's socket that serves it
  uint32_t buffers = 1024;    // elements in the ring (16 MiB: room for the file system to run ahead)
  std::vector<PlannedEvent> events;
};

class DeviceAgent {
 public:
  explicit DeviceAgent(Options options) : opt_(std::move(options)) {}
  ~DeviceAgent();
  DeviceAgent(const DeviceAgent&) = delete;
  DeviceAgent& operator=(const DeviceAgent&) = delete;
  // Opens a restore's media file and creates the segment: 0, or -1 with the
  // reason in error().
  int Start();
  int shmid() const { return seg_.shmid(); }
  // Runs until the end of the job (0), an abort or a failure (1), or the
  // agent's disappearance (2). `stop` ends it from a signal handler.
  int Run(volatile int* stop);
  const std::string& error() const { return error_; }

 private:
  bool Consume();  // one element off the ring into the session; false when none
  bool Produce();  // restore: one element of the media file onto the ring; false when none
  void Locate(const std::string& data);
  void AnswerLocate();
  bool WaitAnswerTaken();
  void Drain();
  void Handle(int32_t cmd, const std::string& data);
  void OpenSession();
  bool CloseSession();
  void DropSession();
  void RaiseDue();
  uint64_t UntilNextEvent() const;  // elements before the next planned event
  void Status(int32_t s) { SetInt(seg_.control(), kDaemonStatus, s); }
  int32_t Status() const { return GetInt(seg_.control(), kDaemonStatus); }
  bool AgentAttached();  // also notes that the agent has attached once

  Options opt_;
  Segment seg_;
  kvn::MediaWriter media_;
  std::string partPath_;
  int sessions_ = 0;
  long ReadMedia(void* out, size_t n);  // restore: from pos_ on, -1 with error_ set
  int fd_ = -1;                // restore: the media file
  kvn::MediaClient served_;    // restore: or the launcher's socket
  uint64_t mediaSize_ = 0;
  uint64_t pos_ = 0;           // restore: the next byte to read
  bool endOfData_ = false;     // restore: the file's end was put on the ring
  bool locatePending_ = false; // a locate answered with a device event waits for its position
  std::string locateData_;
  uint64_t consumed_ = 0;  // elements of the open session
  bool attachedOnce_ = false;
  pid_t launcher_ = getppid();  // the process that started us
  bool sessionFailed_ = false;  // a session opened by its first element could not be created
  bool done_ = false;
  int result_ = 0;
  std::string error_;
};

// Parses "dagent [options] JOBTYPE MSQID" (job type 1 backup, 2 restore): 0,
// or -1 with a usage message.
int ParseOptions(int argc, char** argv, Options* opt, int* msqid, std::string* error);

}  // namespace dagent
