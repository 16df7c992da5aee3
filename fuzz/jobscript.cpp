// Arbitrary bytes as the job script the server sends: reception must end with
// a result and a message, never read or write out of bounds, and release
// everything it built.
//
// The bytes are written into one end of a socket pair, which is then closed,
// and PAGGetSTBlock receives from the other end as from the server socket.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/settings.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"
#include "net/jobscript.h"
#include "net/socket.h"
#include "transform/password_codec.h"

namespace {
// A socket pair holds this much without a reader; longer inputs are cut.
constexpr size_t MAX_INPUT = 96 * 1024;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Coding material of our own, so the decoding paths run as in a real job.
  CodecSettings.loaded = true;
  for (int i = 0; i < KV_MASK_LEN; ++i) CodecSettings.mask[i] = uint8_t(0x5A ^ i);
  for (int i = 0; i < KV_KEY_LEN; ++i) CodecSettings.key[i] = uint8_t(0x31 + 7 * i);
  for (int i = 0; i < KV_TABLE_LEN; ++i) CodecSettings.table[i] = uint8_t(i * 167 + 13);
  // With QZAGENT_HOME naming the built message directory the messages carry
  // their catalogue texts.
  if (const char* home = getenv("QZAGENT_HOME")) UagGNLSInitializeSetName(30, home);
  // Debug lines are formatted too (into /dev/null): their arguments are outside input.
  LogFileFd = fopen("/dev/null", "a");
  UagDebugMode = 0x90;
  debugLevel = 9;
  SetSendRecvFunction(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAX_INPUT) size = MAX_INPUT;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int buf = int(2 * MAX_INPUT);
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  size_t off = 0;
  while (off < size) {
    ssize_t w = write(sv[1], data + off, size - off);
    if (w <= 0) break;
    off += size_t(w);
  }
  close(sv[1]);
  tcpfd2 = sv[0];
  // Both coding variants get their share of inputs.
  NewENCType = int(size & 1);
  STATISTICS_BLOCK* st = nullptr;
  unsigned char rawSH[516];
  PAGGetSTBlock(&st, rawSH);
  FreeJobScript();
  close(sv[0]);
  tcpfd2 = -1;
  return 0;
}
