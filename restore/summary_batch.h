// Per-object summary packets of the writing side of a restore (RSD_RAW) and
// of a compare (LOG_RSD), sent in batches.
//
// Sent one by one, each of these small packets costs the send lock, a write on
// the socket and a wake-up of the server, which for a tree of small files is
// more than creating the file. Held here, they go out together, unchanged and
// in order, in one write under the send lock:
//   - when the batch is full (about 32 KiB),
//   - before any other packet this process sends: the log's forwarding hook
//     and the writer's own sends flush first, so the server sees every packet
//     in the order it was made,
//   - when the writer is about to wait for the reader, or the oldest packet
//     has waited half a second (so the server's progress never lags),
//   - at the end of the job, before the writer tells the reader it is done.
// With the debug settings that log or dump each packet sent, or in local
// mode, every packet goes out at once as before.
#pragma once
#include <cstdint>

// Starts holding summary packets in this process (a no-op where packets must
// go out one by one).
void BeginSummaryBatch();
// Sends what is held and stops holding. 0, or the send's failure.
int EndSummaryBatch();

// PAGRsdRaw_e and PAGLogRsd, held while a batch is on.
int SummaryRsdRaw(int kind, int xferFlag, uint32_t sizeLow, uint32_t sizeHigh, const char* path,
                  uint32_t mtime);
int SummaryLogRsd();

// Sends what is held. 0, or the send's failure (what was held is dropped:
// the connection is broken).
int FlushSummaryBatch();
// Flushes when `idle` (the caller is about to wait) or when the oldest held
// packet has waited too long.
void SummaryBatchTick(bool idle);

// Bytes held (for tests).
unsigned long SummaryBatchHeldBytes();
