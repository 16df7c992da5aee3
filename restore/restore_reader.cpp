// The reading half of a restore: session bytes from the server into the ring.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/result.h"
#include "device/device_agent.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/shm_ring.h"
#include "restore/restore_job.h"
#include "restore/stream_parser.h"
#include "tape/session_api.h"
#include "tape/tape_read.h"

// The fields are copied byte by byte, so the slot needs no alignment: status at 0, numchk at 2,
// startchk at 4, eight bytes in all, in the machine's own byte order.
RestoreSlotHeader GetRestoreSlotHeader(const unsigned char* slot) {
  RestoreSlotHeader h{};
  memcpy(&h.status, slot, 2);
  memcpy(&h.numchk, slot + 2, 2);
  memcpy(&h.startchk, slot + 4, 4);
  return h;
}

void SetRestoreSlotHeader(unsigned char* slot, int16_t status, int16_t numchk, int32_t startchk) {
  memcpy(slot, &status, 2);
  memcpy(slot + 2, &numchk, 2);
  memcpy(slot + 4, &startchk, 4);
}

// Zeroes the rest of the last chunk, since the header counts whole chunks and the consumer would
// otherwise see bytes left from the slot's earlier use. With valid = RESTORE_CHUNK + 1 the end is
// two chunks and RESTORE_CHUNK - 1 bytes are cleared; a full chunk clears nothing.
void ClearSlotTail(unsigned char* data, long long valid) {
  const long long end = (long long)ToMod16K(valid) * RESTORE_CHUNK;
  if (valid >= 0 && end > valid) memset(data + valid, 0, size_t(end - valid));
}

// Rounds up: 1 byte makes 1 chunk and RESTORE_CHUNK + 1 bytes make 2, while zero or a negative
// count gives 0.
int ToMod16K(long long bytes) {
  if (bytes <= 0) return 0;
  return int((bytes + RESTORE_CHUNK - 1) / RESTORE_CHUNK);
}

// Waits with a gap between the two marks, so the reader does not wake for each freed slot: with
// Max_Packet 16 it stops at 16 filled slots and goes on at 12. Rings below 8 slots skip this. The
// volatile view forces count to be read anew on each turn, because the other side changes it.
void WaitForRingRoom() {
  if (!shmbuff || Max_Packet < 8) return;
  const volatile SHM_BUFF* ring = shmbuff;
  if (ring->count < Max_Packet) return;
  const unsigned low = unsigned(Max_Packet) * 3 / 4;
  while (ring->count > low && !ring->e.childpause && !ring->e.abortjob && !IsJobAborted()) nsleep(1);
}

// A selection that starts at chunk 0, offset 0 or 512, is also read as a whole session, without
// any locate.
int IsWholeSessionJob(const KVDTAPE* tape) {
  if (!tape || tape->nTapeItems == 0 || !tape->pKVTapeItemList) return 1;
  if (CurrentTapeFormat == TAPE_FORMAT_RAW) return 1;
  const KVTAPEITEM& first = tape->pKVTapeItemList[0];
  return first.ulQFAChunkNum == 0 && (first.usQFAChunkOffset == 0 || first.usQFAChunkOffset == 512) ? 1 : 0;
}

namespace {

// The job's abort, noted by the session layer, passed on to the writer.
void NoteJobAbort() {
  if (IsJobAborted() && shmbuff) shmbuff->e.abortjob = 1;
}

int TakeSlot(const char* tag) {
  WaitForRingRoom();
  if (getshmbuf() == 0) return 0;
  PAGLogMsg(1, 0, 300012, tag, strerror(errno));
  return -1;
}

// An end marker (162) or an error marker (100) in the tail slot, published.
void PublishMarker(int16_t status) {
  // The caller must already hold a free tail slot. The header is complete before countup makes the
  // slot visible, and the chunk count -1 tells the consumer that there is no data. For an error
  // the abort is noted both in the ring and in the session layer.
  SetRestoreSlotHeader(SHMTailSlot(), status, -1, 0);
  if (status != UAG_END_SESS) {
    shmbuff->e.abortjob = 1;
    SetJobAborted();
  }
  countup();
}

// End of the reading: the slot in hand (holding `got` bytes of a read that
// returned rc) is published, then the end or error marker. 0 or -1.
int FinishReading(int rc, size_t got, int16_t numchk, int32_t startchk) {
  if (rc == UAG_END_SESS) {
    // The read that reports the end may still have brought data. These go out as a normal slot
    // first, and the marker then needs a slot of its own. On an error the marker takes the slot in
    // hand, data included.
    if (got > 0) {
      SetRestoreSlotHeader(SHMTailSlot(), 0, numchk, startchk);
      countup();
      if (TakeSlot("(unix_ws_restore)") != 0) return -1;
    }
    PublishMarker(UAG_END_SESS);
    return 0;
  }
  PublishMarker(100);
  return 0;
}

int ReadWholeSession(int gap) {
  UAG_DEBUG("isSessionRestore = [%d]", 1);
  const bool local = ReadsFromLocalDeviceAgent();
  bool first = true, firstSession = true;
  int32_t chunk = 0;
  int rc = 0;
  while (!shmbuff->e.childpause) {
    if (TakeSlot("(unix_ws_restore)") != 0) return -1;
    unsigned char* data = SHMTailSlotData();
    size_t got = 0;
    long long counted = 0;
    bool sessionRead = false;
    if (first) {
      // The writer starts parsing at offset gap of the first slot; the server
      // already sent the session's leading block with the job script.
      if (local) {
        rc = PAGReadTapeDataBulk(data, RESTORE_SLOT_BYTES, &got);
        counted = (long long)got;
      } else {
        if (debugLevel > 3) UAG_DEBUG("PAGReadTapeDataBulk(%d)", RESTORE_SLOT_BYTES - gap);
        rc = PAGReadTapeDataBulk(data + gap, size_t(RESTORE_SLOT_BYTES - gap), &got);
        // The leading gap is counted too, so that numchk covers the block already lying in front
        // of these bytes.
        counted = gap + (long long)got;
      }
      first = false;
    } else if (cRestorePerformance) {
      if (debugLevel > 3) UAG_DEBUG("PAGReadTapeDataSession(%d)", RESTORE_SLOT_BYTES);
      rc = PAGReadTapeDataSession(data, RESTORE_SLOT_BYTES, &got, firstSession ? 1 : 0);
      firstSession = false;
      sessionRead = true;
      counted = (long long)got;
    } else {
      if (debugLevel > 3) UAG_DEBUG("PAGReadTapeDataBulk(%d)", RESTORE_SLOT_BYTES);
      rc = PAGReadTapeDataBulk(data, RESTORE_SLOT_BYTES, &got);
      counted = (long long)got;
    }
    NoteJobAbort();
    const int16_t numchk = int16_t(ToMod16K(counted));
    // Session-read slots carry the status word before the data.
    if (sessionRead)
      ClearSlotTail(data + 4, counted);
    else
      ClearSlotTail(data, counted);
    if (rc == 0 || rc == 101) {
      // The data of this read are still published. The value 101 stops waits that test for
      // nonzero, but the parser's JobAborted compares with 1 and goes on.
      if (rc == 101) shmbuff->e.abortjob = 101;
      SetRestoreSlotHeader(SHMTailSlot(), 0, numchk, chunk);
      // chunk is the session position of the next slot: after slots of 8 and 8 chunks the third
      // one starts at 16.
      chunk += numchk;
      countup();
      continue;
    }
    FinishReading(rc, got, numchk, chunk);
    return rc == UAG_END_SESS ? 0 : rc;
  }
  return 0;
}

// Reads only the parts the writer asks for. The two sides talk through the ring: NextQFAChunk is
// the chunk needed, LastQFAChunk the last one read, and the reader sleeps while MoreChunk is 0.
int ReadBySelection(const KVDTAPE* tape) {
  const KVTAPEITEM& firstItem = tape->pKVTapeItemList[0];
  UAG_DEBUG("Restore by selection (%d)", int(tape->nTapeItems));
  ENV_VAR& e = shmbuff->e;
  e.MoreChunk = 1;
  e.NextQFAChunk = firstItem.ulQFAChunkNum;
  e.LastQFAChunk = 0;
  int located = 0;  // k: 0 until the first locate
  int rc = 0;
  size_t got = 0;
  int16_t numchk = 0;
  int32_t startchk = 0;
  for (;;) {
    while (!e.MoreChunk && !e.childpause) nsleep(100);
    if (e.childpause) return 0;
    if (getshmbuf() != 0) {
      PAGLogMsg(1, 0, 300012, "(unix_ws_restore)", strerror(errno));
      UAG_DEBUG("getshmbuf() failed (%d)", -1);
      return -1;
    }
    unsigned char* data = SHMTailSlotData();
    // Fill the slot; a slot that lies before the needed chunk is refilled.
    for (;;) {
      bool locatedSlot = false;
      const uint32_t need = e.NextQFAChunk;
      // Repositions when the needed chunk lies beyond what was read, otherwise reads on. With
      // LastQFAChunk 10 and need 40 it locates 40; a read of 8 chunks then makes LastQFAChunk 47,
      // and the next sequential slot starts at 48.
      if (e.LastQFAChunk < need || located == 0) {
        UAG_DEBUG("Invoke PAGQFALocate(%d)", int(need));
        if (PAGQFALocate(need, 0) != 0) {
          PAGLogMsg(3, 523, 280142, "", unsigned(need), 0);
          PublishMarker(100);
          return -1;
        }
        located = 1;
        locatedSlot = true;
      }
      rc = PAGReadTapeDataBulk(data, RESTORE_SLOT_BYTES, &got);
      numchk = int16_t(ToMod16K((long long)got));
      ClearSlotTail(data, (long long)got);
      if (locatedSlot) {
        startchk = int32_t(need);
        e.LastQFAChunk = need + uint32_t(numchk > 0 ? numchk - 1 : 0);
      } else {
        startchk = int32_t(e.LastQFAChunk + 1);
        e.LastQFAChunk += uint32_t(numchk);
      }
      // A read that brought nothing cannot reach the chunk: stop refilling.
      if (e.LastQFAChunk >= e.NextQFAChunk || rc != 0 || got == 0) break;
    }
    NoteJobAbort();
    SetRestoreSlotHeader(SHMTailSlot(), 0, numchk, startchk);
    if (rc != 0 || got == 0) break;
    countup();
  }
  // A read that succeeds but brings nothing is taken as the end of the session.
  if (rc == 0 && got == 0) rc = UAG_END_SESS;
  FinishReading(rc, got, numchk, startchk);
  return rc == UAG_END_SESS ? 0 : rc;
}

}  // namespace

bool ReadsFromLocalDeviceAgent() { return api_LocalBackupMode != 0 && ctl_ != nullptr; }

bool JobReadsFromLocalDeviceAgent() { return LocalBackupOption && dagent_g_shmid >= 0; }

int AttachLocalReadRing() {
  if (!JobReadsFromLocalDeviceAgent()) return 0;
  int id = -1;
  if (PAGGetSHM(&id) != 0 || initializeLocalSHM_restore(id) != 0) {
    PAGLogMsg(3, 523, 0, "The local device agent's chunk ring (segment %d) cannot be attached", id);
    return -1;
  }
  return 0;
}

int unix_ws_restore(ROOT* root, uint32_t options) {
  UAG_DEBUG("starts (%s)(%08X)...", root ? root->Directory : "", unsigned(options));
  if (!shmbuff) return -1;
  // Drops one trailing slash, but leaves a lone "/" as it is.
  if (root) {
    size_t n = strlen(root->Directory);
    if (n > 1 && root->Directory[n - 1] == '/') root->Directory[n - 1] = '\0';
  }
  const int gap = (CurrentTapeFormat == TAPE_FORMAT_TAR || CurrentTapeFormat == TAPE_FORMAT_CPIO) ? 1024 : 512;
  const KVDTAPE* tape = job.asdTape;
  if (AttachLocalReadRing() != 0) {
    // The writer waits for slots: tell it the reading failed.
    if (TakeSlot("(unix_ws_restore)") == 0) PublishMarker(100);
    return -1;
  }
  int rc = IsWholeSessionJob(tape) ? ReadWholeSession(gap) : ReadBySelection(tape);
  if (KVN_s) {
    KVN_s->kBytesToTarget = shmbuff->e.kBytesToTarget;
    KVN_s->kBytesFromTarget = shmbuff->e.kBytesFromTarget;
    KVN_s->filesToTarget = shmbuff->e.filesToTarget;
    KVN_s->filesFromTarget = shmbuff->e.filesFromTarget;
  }
  return rc == UAG_END_SESS ? 0 : rc;
}
