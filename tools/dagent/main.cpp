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

volatile int stopFlag = 0;
void OnSignal(int) { stopFlag = 1; }

constexpr const char* kUsage =
    "usage: dagent --media-dir DIR [--buffers N] [--event KIND AT]... 1 MSQID   (backup)\n"
    "       dagent --media FILE [--buffers N] [--event KIND AT]... 2 MSQID      (restore)\n"
    "       dagent --media-fd FD [--buffers N] [--event KIND AT]... 2 MSQID     (restore)\n"
    "  A backup takes a local job's sessions through a shared-memory chunk ring and\n"
    "  keeps each in DIR/session-K.media (DIR may also come from DAGENT_MEDIA_DIR).\n"
    "  A restore puts the session in FILE on the ring, from where the agent\n"
    "  locates (FILE may also come from DAGENT_MEDIA_FILE). With --media-fd the session\n"
    "  comes from the launcher over the socket FD instead, never from a file.\n"
    "  MSQID is the launcher's message queue for the segment id, or - to print it.\n"
    "  --buffers sets the ring's 16 KiB elements (4 to 4096, default 1024); --event raises\n"
    "  KIND (span, purge, clean, eom or error) after AT elements of the session.\n";

}  // namespace

int main(int argc, char** argv) {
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
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // the launcher's end is ours too

  dagent::DeviceAgent agent(opt);
  if (agent.Start() != 0) {
    fprintf(stderr, "dagent: %s\n", agent.error().c_str());
    return 1;
  }
  if (msqid < 0) {
    printf("%d\n", agent.shmid());
    fflush(stdout);
  } else {
    dagent::DAGENT_MSGBUF msg{};
    msg.mtype = 1;
    msg.shmid = agent.shmid();
    msg.jobtype = opt.jobType;
    if (msgsnd(msqid, &msg, dagent::kMsgBufTextSize, 0) != 0) {
      fprintf(stderr, "dagent: cannot send the segment id on message queue %d: %s\n", msqid, strerror(errno));
      return 1;
    }
  }
  int r = agent.Run(&stopFlag);
  if (r != 0 && !agent.error().empty()) fprintf(stderr, "dagent: %s\n", agent.error().c_str());
  return r;
}
