#include "restore/summary_batch.h"

#include <time.h>

#include <cstring>
#include <vector>

#include "common/settings.h"
#include "messages/agent_log.h"
#include "net/packet.h"
#include "net/socket.h"
#include "tape/reports.h"
#include "tape/session_api.h"

namespace {

// About 31 restore summaries: the server's progress lags by that many files
// at most, and one write carries them.
constexpr std::size_t kBatchBytes = 32 * 1024;
constexpr long kMaxHoldNs = 500L * 1000 * 1000;

bool holding = false;
bool flushing = false;
std::vector<unsigned char> held;
struct timespec firstHeldAt {};
LogSendHook savedHook = nullptr;

long NsSince(const struct timespec& t) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - t.tv_sec) * 1000000000L + (now.tv_nsec - t.tv_nsec);
}

// A message for the server: what is held goes first.
int FlushThenForward(unsigned char cmd, const void* b1, uint16_t n1, const void* b2, uint16_t n2) {
  if (!flushing) FlushSummaryBatch();
  return savedHook ? savedHook(cmd, b1, n1, b2, n2) : 0;
}

// Packets go out one by one when something watches each of them: the debug
// lines and dumps of the send path, or a local device agent's route.
bool MayHold() { return debugLevel <= 5 && UagDebugMode <= 0x40 && !api_LocalBackupMode && tcpfd2 >= 0; }

int Hold(unsigned char cmd, const unsigned char* payload, std::size_t n) {
  if (held.size() + TLI_HEADER_SIZE + n > kBatchBytes) {
    int rc = FlushSummaryBatch();
    if (rc) return rc;
  }
  if (held.empty()) clock_gettime(CLOCK_MONOTONIC, &firstHeldAt);
  // The header the direct send would have built: the next sequence number.
  const TLI_HEADER h = NextTliHeader(cmd, n, TLI_DEV_NONE);
  const std::size_t at = held.size();
  held.resize(at + TLI_HEADER_SIZE + n);
  PackTliHeader(h, held.data() + at);
  memcpy(held.data() + at + TLI_HEADER_SIZE, payload, n);
  return 0;
}

}  // namespace

void BeginSummaryBatch() {
  if (holding || !MayHold()) return;
  held.clear();
  held.reserve(kBatchBytes);
  savedHook = SendToFrontEnd1;
  SendToFrontEnd1 = FlushThenForward;
  holding = true;
}

int EndSummaryBatch() {
  if (!holding) return 0;
  int rc = FlushSummaryBatch();
  SendToFrontEnd1 = savedHook;
  savedHook = nullptr;
  holding = false;
  return rc;
}

int FlushSummaryBatch() {
  if (held.empty() || flushing) return 0;
  flushing = true;
  int rc = ScanMergeSendLock() == 0 ? 0 : -1;
  if (rc == 0) {
    rc = Send(tcpfd2, held.data(), held.size());
    if (ScanMergeSendUnLock() != 0 && rc == 0) rc = -1;
  }
  held.clear();
  flushing = false;
  return rc;
}

void SummaryBatchTick(bool idle) {
  if (held.empty()) return;
  if (idle || NsSince(firstHeldAt) > kMaxHoldNs) FlushSummaryBatch();
}

int SummaryRsdRaw(int kind, int xferFlag, uint32_t sizeLow, uint32_t sizeHigh, const char* path,
                  uint32_t mtime) {
  if (!holding) return PAGRsdRaw_e(kind, xferFlag, sizeLow, sizeHigh, path, mtime);
  RAW_RSD rsd;
  FillRawRsd(kind, xferFlag, sizeLow, sizeHigh, path, mtime, api_s, &rsd);
  unsigned char buf[RAW_RSD_SIZE];
  PackRawRsd(rsd, std::span<uint8_t, RAW_RSD_SIZE>(buf, RAW_RSD_SIZE));
  return Hold(TLI_RSD_RAW, buf, sizeof buf);
}

int SummaryLogRsd() {
  if (!holding) return PAGLogRsd();
  if (!api_s) return -1;
  unsigned char buf[RESTORE_STATICTICS_SIZE];
  PackRestoreStats(*api_s, std::span<uint8_t, RESTORE_STATICTICS_SIZE>(buf, RESTORE_STATICTICS_SIZE));
  return Hold(TLI_LOG_RSD, buf, sizeof buf);
}

unsigned long SummaryBatchHeldBytes() { return static_cast<unsigned long>(held.size()); }
