// File-writer throughput through the packet ring, as a backup moves one large
// file: the disk-side process writes the object into ring slots, a forked
// sender writes each slot to a socket, and a forked drain plays the server and
// throws the bytes away. Compared, on the same file in one run, with what the
// machine and the usual tool do with it:
//
//   cat FILE | drain      the limit: reading the file
//   gzip -1 -c FILE | drain   one-core compression
//
//   bench_writer_throughput [megabytes] [slot-bytes]   (default 512, 16384)
//
// The file is generated in /tmp with mixed content (text, binary records,
// incompressible stretches) and removed afterwards. Each variant runs three
// times after a warm-up read and the fastest run counts; the ratios are what
// matter (targets: plain writer >= 0.8 of cat, compressed writer >= 0.9 of
// gzip -1).
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/settings.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/packet.h"
#include "net/shm_ring.h"
#include "net/socket.h"
#include "tape/file_writer.h"
#include "tape/session_api.h"
#include "transform/compress.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;

// ---- Test data --------------------------------------------------------------------

void AppendMixed(std::mt19937& rng, std::vector<unsigned char>& out, size_t n) {
  static const char* words[] = {"int", "return", "static", "const", "backup",     "session",   "for",  "if",
                                "the", "value",  "error:", "INFO",  "2024-05-17", "/var/lib/", "0x1f", "{",
                                "}",   ";",      "\n",     "\t",    "user",       "file",      "size", "="};
  while (out.size() < n) {
    unsigned kind = rng() % 10;
    size_t len = 1024 + rng() % 16384;
    if (kind < 5) {
      for (size_t end = out.size() + len; out.size() < end;) {
        const char* w = words[rng() % (sizeof words / sizeof words[0])];
        out.insert(out.end(), w, w + strlen(w));
        out.push_back(rng() % 7 == 0 ? '\n' : ' ');
      }
    } else if (kind < 9) {
      for (size_t end = out.size() + len; out.size() < end;) {
        unsigned char rec[64] = {};
        uint32_t id = uint32_t(out.size() / 64);
        memcpy(rec, &id, sizeof id);
        rec[8] = static_cast<unsigned char>(rng() % 4);
        for (int i = 16; i < 24; ++i) rec[i] = static_cast<unsigned char>(rng());
        out.insert(out.end(), rec, rec + sizeof rec);
      }
    } else {
      for (size_t i = 0; i < len; ++i) out.push_back(static_cast<unsigned char>(rng()));
    }
  }
  out.resize(n);
}

bool MakeFile(const std::string& path, size_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::mt19937 rng(12345);
  std::vector<unsigned char> piece;
  for (size_t done = 0; done < bytes;) {
    piece.clear();
    AppendMixed(rng, piece, std::min<size_t>(8 << 20, bytes - done));
    for (size_t off = 0; off < piece.size();) {
      ssize_t w = write(fd, piece.data() + off, piece.size() - off);
      if (w <= 0) {
        close(fd);
        return false;
      }
      off += size_t(w);
    }
    done += piece.size();
  }
  return close(fd) == 0;
}

// ---- Read callbacks -----------------------------------------------------------------

int g_fd = -1;

// One read per call, straight into the slot.
int DirectRead(char* buffer, int length) { return int(read(g_fd, buffer, size_t(length))); }

// A 256 KiB read cache in front of the file, as the file sender keeps one.
std::vector<char> g_cache(262144);
size_t g_cached = 0, g_at = 0;
bool g_eof = false;
int CachedRead(char* buffer, int length) {
  size_t want = size_t(length), got = 0;
  while (got < want) {
    if (g_at == g_cached) {
      if (g_eof) break;
      ssize_t n = read(g_fd, g_cache.data(), g_cache.size());
      if (n < 0) return got ? int(got) : -1;
      g_cached = size_t(n);
      g_at = 0;
      if (size_t(n) < g_cache.size()) g_eof = true;
      if (n == 0) break;
    }
    size_t take = std::min(want - got, g_cached - g_at);
    memcpy(buffer + got, g_cache.data() + g_at, take);
    g_at += take;
    got += take;
  }
  return int(got);
}

// ---- Processes ----------------------------------------------------------------------

// Reads fd until end of file and reports the byte count on `report`; the
// other end of the socket is closed here so that end of file can come.
pid_t StartDrain(int fd, int otherEnd, int report) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  close(otherEnd);
  static char buf[1 << 20];
  unsigned long long total = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += size_t(n);
  }
  if (write(report, &total, sizeof total) != sizeof total) _exit(2);
  _exit(0);
}

// The pipeline's sender: every published slot's fill in one send; an empty
// slot ends it.
pid_t StartSender(int fd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (;;) {
    if (CheckAnyInShm() != 0) _exit(2);
    uint32_t fill = SHMGetSlotFill(SHMHeadSlot());
    if (fill > 0 && Send(fd, SHMHeadSlotData(), fill) != 0) _exit(3);
    if (countdown() != 0) _exit(4);
    if (fill == 0) _exit(0);  // the end marker, released for the next run
  }
}

struct Run {
  double seconds = -1;
  unsigned long long wire = 0;  // bytes that reached the drain
};

// One object through the ring; the clock stops when the drain has every byte.
Run WriterRun(const std::string& file, size_t size, PAGReadFunc read, bool compress) {
  Run r;
  int sv[2], report[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || pipe(report) != 0) return r;
  pid_t drain = StartDrain(sv[1], sv[0], report[1]);
  close(sv[1]);
  close(report[1]);
  pid_t sender = StartSender(sv[0]);
  if (drain < 0 || sender < 0) {
    perror("fork");
    return r;
  }
  didno = sender;
  tcpfd2 = sv[0];  // polled for a cancel between blocks, as the server socket is
  api_tcpfd2 = sv[0];

  g_fd = open(file.c_str(), O_RDONLY);
  g_cached = g_at = 0;
  g_eof = false;
  SetCompressionVar(compress ? 1 : 0, compress ? 2 : 0);
  shmbuff->e.BKStartAccumulate = 1;

  auto t0 = Clock::now();
  FILE_HEADER fh{};
  fh.signature = UFF_FILE_HEADER_SIGNATURE;
  SetFileHeaderSize(&fh, size);
  int rc = PAGWriteFileHeader(&fh);
  if (rc == 0) rc = PAGWriteFileStreamData(uint32_t(size), uint32_t(uint64_t(size) >> 32), "bench", read);
  if (rc == 0) rc = PAGWriteFileTrailer();
  if (rc == 0 && (countup() != 0 || getshmbuf() != 0 || countup() != 0)) rc = -1;
  int st = 0;
  waitpid(sender, &st, 0);
  didno = -1;
  close(sv[0]);
  unsigned long long wire = 0;
  bool got = ::read(report[0], &wire, sizeof wire) == sizeof wire;
  waitpid(drain, nullptr, 0);
  auto t1 = Clock::now();
  close(report[0]);
  close(g_fd);
  if (rc != 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0 || !got || api_f_status != 0) {
    fprintf(stderr, "writer run failed (rc %d, sender status %d, trailer status %d)\n", rc, st, api_f_status);
    return r;
  }
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.wire = wire;
  return r;
}

// A shell command's output drained by this process.
Run CommandRun(const std::string& cmd) {
  Run r;
  auto t0 = Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  static char buf[1 << 20];
  size_t n;
  unsigned long long total = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) total += n;
  if (pclose(p) != 0) return r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.wire = total;
  return r;
}

// An interrupted run leaves neither the ring nor the test file behind (only
// async-signal-safe calls here).
char g_paths[6][256];  // files first, then directories, innermost first
void Interrupted(int sig) {
  if (shmid >= 0) shmctl(shmid, IPC_RMID, nullptr);
  if (semid >= 0) semctl(semid, 0, IPC_RMID);
  for (int i = 0; i < 3; ++i) unlink(g_paths[i]);
  for (int i = 3; i < 6; ++i) rmdir(g_paths[i]);
  _exit(128 + sig);
}

template <typename F>
Run Best(F&& once) {
  Run best;
  for (int i = 0; i < kRounds; ++i) {
    Run r = once();
    if (r.seconds < 0) return r;
    if (best.seconds < 0 || r.seconds < best.seconds) best = r;
  }
  return best;
}

void Row(const char* name, const Run& r, size_t size) {
  if (r.seconds < 0) {
    printf("%-36s failed\n", name);
    return;
  }
  printf("%-36s %8.1f MB/s   %6.3f s   out %.3f of the input\n", name, size / 1e6 / r.seconds, r.seconds,
         double(r.wire) / double(size));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 && atol(argv[1]) > 0 ? size_t(atol(argv[1])) : 512;
  const int slot = argc > 2 && atoi(argv[2]) >= 16384 ? atoi(argv[2]) : 16384;
  const size_t size = mb << 20;
  signal(SIGPIPE, SIG_IGN);

  char dirTemplate[] = "/tmp/dzwriter.XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate, file = dir + "/data", home = dir + "/home";
  mkdir(home.c_str(), 0700);
  auto cleanup = [&] {
    unlink(file.c_str());
    system(("rm -rf '" + home + "'").c_str());
    rmdir(dir.c_str());
  };
  const std::string paths[6] = {file, home + "/logs/uag.log", home + "/logs/uag.ipc", home + "/logs", home,
                                dir};
  for (int i = 0; i < 6; ++i) snprintf(g_paths[i], sizeof g_paths[i], "%s", paths[i].c_str());
  signal(SIGINT, Interrupted);
  signal(SIGTERM, Interrupted);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("generating %zu MB of mixed data in %s ...\n", mb, file.c_str());
  if (!MakeFile(file, size)) {
    perror("writing the test file");
    cleanup();
    return 1;
  }

  AgentLogInit(home.c_str(), "uag.log", nullptr);
  ICA.ProgGid = getgid();
  SHMSlotSize = slot;
  ReleaseIPCPauseMs = 0;
  if (SetupShareMemory(home.c_str()) != 0) {
    fprintf(stderr, "cannot set up the packet ring\n");
    cleanup();
    return 1;
  }
  STATISTICS_BLOCK stats{};
  KVN_s = &stats;
  api_s = &stats;
  SetCurMode(CUR_MODE_BACKUP);
  SetShareMemoryMode(1);
  SetShareMemorySlotSize(slot);
  SetTapeFormat(TAPE_FORMAT_UFF);
  SetCompHashTable(CompHashNum);
  printf("ring: %d slots of %d bytes; %d round(s) each, fastest counts\n\n", int(Max_Packet), slot, kRounds);

  CommandRun("cat '" + file + "'");  // warm the page cache
  const Run cat = Best([&] { return CommandRun("cat '" + file + "'"); });
  const Run plain = Best([&] { return WriterRun(file, size, DirectRead, false); });
  const Run cached = Best([&] { return WriterRun(file, size, CachedRead, false); });
  const bool haveGzip = system("command -v gzip >/dev/null 2>&1") == 0;
  const Run gzip = haveGzip ? Best([&] { return CommandRun("gzip -1 -c '" + file + "'"); }) : Run{};
  const Run packed = Best([&] { return WriterRun(file, size, DirectRead, true); });

  Row("cat FILE (the limit)", cat, size);
  Row("writer, plain, direct reads", plain, size);
  Row("writer, plain, 256 KiB read cache", cached, size);
  if (haveGzip) Row("gzip -1 -c FILE", gzip, size);
  Row("writer, compressed (level 1)", packed, size);
  printf("\n");
  if (cat.seconds > 0 && plain.seconds > 0)
    printf("plain writer vs cat:           %.2f of the throughput (target >= 0.80)\n",
           cat.seconds / plain.seconds);
  if (cat.seconds > 0 && cached.seconds > 0)
    printf("plain writer (cache) vs cat:   %.2f of the throughput\n", cat.seconds / cached.seconds);
  if (haveGzip && gzip.seconds > 0 && packed.seconds > 0)
    printf("compressed writer vs gzip -1:  %.2f of the throughput (target >= 0.90), %.3f of its size\n",
           gzip.seconds / packed.seconds, double(packed.wire) / double(gzip.wire));

  RemoveCompHashTable();
  ReleaseIPC();
  CloseLogFile();
  cleanup();
  return 0;
}
