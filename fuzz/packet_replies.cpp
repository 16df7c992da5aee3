// Replies from the server are outside input: feed arbitrary bytes through a
// socket pair to the packet receivers (rec_data, rec_cmd, rec_cmd2/rec_data2)
// until the stream ends, with receive buffers of sizes the input chooses.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/byteorder.h"
#include "common/settings.h"
#include "net/jobscript.h"
#include "net/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0 picks the receivers, bytes 1-2 the buffer size; the rest is the stream.
  if (size < 3 || size > 60000) return 0;
  const uint8_t mode = data[0];
  const size_t bufsize = dz::get_be16(data + 1);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int sndbuf = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  const uint8_t* p = data + 3;
  size_t left = size - 3;
  while (left) {
    ssize_t w = write(sv[1], p, left);
    if (w <= 0) break;
    p += w;
    left -= size_t(w);
  }
  close(sv[1]);

  const int saved_fd = tcpfd2;
  tcpfd2 = sv[0];
  job.abortjob = 0;
  std::vector<unsigned char> buf(bufsize);
  for (int round = 0; round < 1000; ++round) {
    int r;
    switch ((mode >> (2 * (round % 4))) & 3) {
      case 0:
        r = rec_data(buf.data(), buf.size());
        break;
      case 1:
        r = rec_cmd(round % 2 ? TLI_ACK_EOJ : TLI_KVN_ABORT);
        break;
      default: {
        TLI_HEADER h{};
        r = rec_cmd2(&h);
        if (r == 0) r = rec_data2(buf.data(), h.blkOffset, buf.size());
        break;
      }
    }
    (void)r;
    char c;
    if (recv(sv[0], &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;  // the stream has ended
  }
  tcpfd2 = saved_fd;
  close(sv[0]);
  return 0;
}
