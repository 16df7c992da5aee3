// dagent: the local device agent. Started by the job's launcher as
// "dagent [options] JOBTYPE MSQID" (1 backup, 2 restore); it creates the chunk ring, sends the
// segment id on message queue MSQID ("-": prints it on standard output) and
// serves the job until its end.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>

#include "tools/dagent/device_agent_program.h"

namespace {

// Runs one device agent from option parsing to exit status. The arguments become an Options value,
// Start creates the shared-memory segment, its id goes to the launcher by message queue or on
// standard output, and only then does Run serve the job. The id has to go out before Run, because
// Run returns only when the job is over. stopFlag is the one link between the signal handler and
// Run, which gets its address.
volatile int stopFlag = 0;
void OnSignal(int) { stopFlag = 1; }

constexpr const char* kUsage =
    "usage: dagent --media-dir DIR [--buffers N] [--event KIND AT]... 1 MSQID   (backup)\n"
    "       dagent --media FILE [--buffers N] [--event KIND AT]... 2 MSQID      (restore)\n"
    "       dagent --media-fd FD [--buffers N] [--event KIND AT]... 2 MSQID     (restore)\n"
    "The local device agent of a job: it makes the job's shared-memory chunk ring, sends\n"
    "its segment id on the launcher's message queue MSQID (- prints it instead), and\n"
    "keeps a backup's sessions in media files or puts a restore's session on the ring.\n"
    "\n"
    "options:\n"
    "  --media-dir DIR   backup: each session goes to DIR/session-K.media\n"
    "                    (default: $DAGENT_MEDIA_DIR)\n"
    "  --media FILE      restore: the session in FILE goes on the ring from where the\n"
    "                    agent locates (default: $DAGENT_MEDIA_FILE)\n"
    "  --media-fd FD     restore: the session comes from the launcher over the socket FD,\n"
    "                    never from a file\n"
    "  --buffers N       the ring's 16 KiB elements (4 to 4096, default 1024)\n"
    "  --event KIND AT   raises KIND (span, purge, clean, eom or error) after AT elements\n"
    "                    of the session\n"
    "  -h, --help        this help\n";

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for ahead of ParseOptions, so it works even when the other arguments are
  // incomplete.
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      fputs(kUsage, stdout);
      return 0;
    }
  }
  dagent::Options opt;
  int msqid = -1;
  std::string error;
  if (dagent::ParseOptions(argc, argv, &opt, &msqid, &error) != 0) {
    fprintf(stderr, "dagent: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A write to a pipe or socket whose reader has gone then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // the launcher's end is ours too

  dagent::DeviceAgent agent(opt);
  if (agent.Start() != 0) {
    fprintf(stderr, "dagent: %s\n", agent.error().c_str());
    return 1;
  }
  if (msqid < 0) {
    printf("%d\n", agent.shmid());
    // On a pipe stdout is fully buffered, so without the flush the reader would not get the id
    // while Run is working.
    fflush(stdout);
  } else {
    dagent::DAGENT_MSGBUF msg{};
    msg.mtype = 1;
    msg.shmid = agent.shmid();
    msg.jobtype = opt.jobType;
    // The size msgsnd takes excludes mtype, which must itself be positive. With flags 0 the call
    // waits while the queue is full.
    if (msgsnd(msqid, &msg, dagent::kMsgBufTextSize, 0) != 0) {
      fprintf(stderr, "dagent: cannot send the segment id on message queue %d: %s\n", msqid, strerror(errno));
      return 1;
    }
  }
  int r = agent.Run(&stopFlag);
  if (r != 0 && !agent.error().empty()) fprintf(stderr, "dagent: %s\n", agent.error().c_str());
  return r;
}
