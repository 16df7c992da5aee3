// Backup throughput over the authenticated TCP link against the socket pair,
// in one run on the same data:
//
//   kvnserver backup --host h   (kvnlistener on loopback: TLS 1.3, kernel TLS where the
//                                machine offers it, else the listener's relay)
//   kvnserver backup            (the agent on a socket pair of kvnserver's own)
//   GNU tar -cf                 (what a user would run instead)
//
//   bench_listener_link [large-files] [large-megabytes] [work-dir]   (default 4 256 $TMPDIR or /tmp)
//
// and the restore of the same session both ways. Each variant runs five
// times, the fastest counts. Printed: MiB/s of each,
// the link's figure as a share of the socket pair's, how the listener
// carried the bytes (its log says "kernel TLS" or "relayed"), and the
// machine's load before and after (the link takes more threads than the
// socket pair, so other work on the machine costs it more).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "bench_util.h"

namespace {

using namespace benchutil;
constexpr int kRounds = 5;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The 1-minute load average and the cores, as "load 3.2 on 15 cores".
std::string Load() {
  double one = 0;
  std::string text = Slurp("/proc/loadavg");
  sscanf(text.c_str(), "%lf", &one);
  char buf[64];
  snprintf(buf, sizeof buf, "load %.1f on %ld cores", one, sysconf(_SC_NPROCESSORS_ONLN));
  return buf;
}

int main(int argc, char** argv) {
  TreeBench b;
  b.small = 0;
  // Same command line shape as the tree benchmarks, without the small files.
  std::vector<std::string> args = {argv[0], "0", argc > 1 ? argv[1] : "4", argc > 2 ? argv[2] : "256"};
  if (argc > 3) args.push_back(argv[3]);
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  if (!SetUpTreeBench("bench_listener_link", int(av.size()), av.data(), &b)) return 1;
  const std::string w = b.work, data = w + "/kvn-data", large = w + "/large";
  const std::string listener = SelfDir() + "/../bin/kvnlistener";
  const int port = FreePort();
  if (Run({b.kvn, "--data", data, "host", "add", "h", "127.0.0.1:" + std::to_string(port), "--server-name", "bench",
           "--key-out", w + "/keys"})
          .status != 0) {
    fprintf(stderr, "kvnserver host add failed\n");
    return 1;
  }
  pid_t lp = fork();
  if (lp == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execl(listener.c_str(), listener.c_str(), "--listen", ("127.0.0.1:" + std::to_string(port)).c_str(), "--keys",
          (w + "/keys").c_str(), "--object-home", (w + "/oh").c_str(), "--agent", b.agent.c_str(), "--agent-home",
          (w + "/home").c_str(), "--log", (w + "/listener.log").c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 100 && Slurp(w + "/listener.log").find("listening on") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const std::string loadBefore = Load();
  auto clean = [&] {
    Run({"/bin/rm", "-rf", data + "/media"});
    mkdir((data + "/media").c_str(), 0700);
  };
  RunResult link = Best(kRounds, {b.kvn, "--data", data, "--quiet", "backup", "--host", "h", "--no-estimate", large},
                        clean);
  RunResult pair = Best(kRounds,
                        {b.kvn, "--data", data, "--quiet", "backup", "--agent", b.agent, "--agent-home", w + "/home",
                         "--no-estimate", large},
                        clean);
  RunResult tar = Best(kRounds, {"/usr/bin/env", "tar", "-cf", w + "/out.tar", "-C", w, "large"});
  // The last backup's session, restored both ways into a fresh directory.
  const std::string session = std::to_string(2 * kRounds);
  auto fresh = [&] { Run({"/bin/rm", "-rf", w + "/restored"}); };
  RunResult linkBack = Best(kRounds, {b.kvn, "--data", data, "--quiet", "restore", session, "--host", "h", "--to",
                                      w + "/restored"},
                            fresh);
  RunResult pairBack = Best(kRounds,
                            {b.kvn, "--data", data, "--quiet", "restore", session, "--agent", b.agent, "--agent-home",
                             w + "/home", "--to", w + "/restored"},
                            fresh);
  const std::string loadAfter = Load();
  kill(lp, SIGTERM);
  waitpid(lp, nullptr, 0);
  const std::string log = Slurp(w + "/listener.log");
  const bool ktls = log.find("kernel TLS") != std::string::npos;
  Run({"/bin/rm", "-rf", w});
  if (link.status != 0 || pair.status != 0 || linkBack.status != 0 || pairBack.status != 0) {
    fprintf(stderr, "a job failed (backups: link %d, socket pair %d; restores: link %d, socket pair %d)\n",
            link.status, pair.status, linkBack.status, pairBack.status);
    return 1;
  }
  const double mb = double(b.large) * double(b.largeMb);
  printf("\n%d x %zu MiB, best of %d (%s before, %s after)\n", b.large, b.largeMb, kRounds, loadBefore.c_str(),
         loadAfter.c_str());
  printf("  kvnserver backup --host (TLS, %s)  %8.3f s  %8.1f MiB/s\n", ktls ? "kernel TLS" : "relayed", link.seconds,
         mb / link.seconds);
  printf("  kvnserver backup (socket pair)       %8.3f s  %8.1f MiB/s\n", pair.seconds, mb / pair.seconds);
  printf("  GNU tar -cf                          %8.3f s  %8.1f MiB/s\n", tar.seconds, mb / tar.seconds);
  printf("  link / socket pair %.2f (target >= 0.8), link / tar %.2f\n", pair.seconds / link.seconds,
         tar.seconds / link.seconds);
  printf("  restore --host                       %8.3f s  %8.1f MiB/s\n", linkBack.seconds, mb / linkBack.seconds);
  printf("  restore (socket pair)                %8.3f s  %8.1f MiB/s\n", pairBack.seconds, mb / pairBack.seconds);
  printf("  restore link / socket pair %.2f\n", pairBack.seconds / linkBack.seconds);
  return 0;
}
