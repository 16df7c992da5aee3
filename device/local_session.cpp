#include "device/local_session.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/chunk_ring.h"
#include "device/device_agent.h"
#include "messages/agent_log.h"
#include "net/packet.h"
#include "tape/file_writer.h"
#include "tape/records.h"
#include "tape/session_api.h"

using namespace dagent;

namespace {

constexpr unsigned char kCatalogFile = 156;
constexpr size_t kCatalogBuffer = 1050624;
constexpr int kCatalogStart = 1;
constexpr int kCatalogEnd = 5;

// Moves one catalogue part from the server to the ring. An oversized part is still received and
// answered before -1 is returned, and a failed ring write is answered too; only a failed receive
// goes unanswered.
int ProcessCatalogSubCommands(size_t size, std::vector<unsigned char>& buf) {
  PAGLogMsg(0x11, 0, 0, "Receive data from Task with size [%d]", static_cast<int>(size));
  const size_t take = std::min(size, kCatalogBuffer);
  if (rec_data2(buf.data(), size, take) != 0) return -1;
  if (size > kCatalogBuffer) {
    RespondTask();
    PAGLogMsg(0x11, 0, 0, "Invalid buffer size [%d], expect [%d]", static_cast<int>(kCatalogBuffer),
              static_cast<int>(size));
    return -1;
  }
  int r = SHMWrite(buf.data(), take);
  RespondTask();
  if (r != 0) PAGLogMsg(0x11, 0, 0, "PAGWriteCatalogFile(): SHMWrite() failed.");
  else UAG_DEBUG("Receive catalog sub-command succeeded, ret = [%d]", r);
  return r;
}

}  // namespace

int PAGWriteCatalogFile() {
  PAGLogMsg(0x11, 0, 0, "PAGWriteCatalogFile() Enter ...");
  int r = normal_send(kCatalogFile, nullptr, 0, TLI_DEV_NONE);
  if (r != 0) {
    UAG_DEBUG("PAGWriteCatalofFile(): normal_send(%d) failed.", kCatalogFile);
    return r;
  }
  std::vector<unsigned char> buf(kCatalogBuffer);
  for (;;) {
    TLI_HEADER h{};
    if (int e = rec_cmd2(&h)) return e;
    const int sub = h.command;
    // The size is split over two header fields: status 16 and blkOffset 2,048 give 1,050,624,
    // exactly what the buffer holds.
    const size_t size = size_t(h.status) * 65536 + h.blkOffset;
    UAG_DEBUG("tliHeader command = [%d] blkOffset(data size) = [%d][%d] - [%d]", sub, h.status, h.blkOffset,
              static_cast<int>(size));
    if (sub < 1 || sub > 6) {
      // Not ours: drop its payload so the next header is read where it starts.
      if (size && rec_data2(buf.data(), size, std::min(size, kCatalogBuffer)) != 0) return -1;
      continue;
    }
    // The flag is up only while the first part is written. The location is read after that write
    // and sent to the device agent before the next part is received.
    if (sub == kCatalogStart) SetWriteCatalogFileFlag();
    r = ProcessCatalogSubCommands(size, buf);
    if (r != 0) {
      UAG_DEBUG("Failed to receive catalog, ret = [%d]", r);
      CleanWriteCatalogFileFlag();
      return r;
    }
    if (sub == kCatalogStart) {
      CleanWriteCatalogFileFlag();
      CATALOG_FILE_LOCATION loc = *GetCatalogFileWrittenAddr();
      if (DeviceAgentCmdAndData(CMD_WRITE_CATALOG, &loc, sizeof loc) != 0) {
        PAGLogMsg(0x11, 0, 0, "PAGWriteCatalogFile(): local_cmd_and_data(CMD_WRITE_CATALOG) failed");
        return -1;
      }
    }
    if (sub == kCatalogEnd) return 0;
  }
}

int AppendSessionFor64KBAlignment() {
  std::vector<unsigned char> zeros(getRemainingSize(), 0);
  if (int r = SHMWrite(zeros.data(), zeros.size())) {
    UAG_DEBUG("PAGWriteSessionTrailer(): SHMWrite() failed.(%d)", r);
    return r;
  }
  // Asked for only after the zeros are written, because that write moves the ring position.
  const size_t n = getRemainingSizeForSessionEnd();
  if (n > 0) {
    UAG_DEBUG("iLen = [%d]", static_cast<int>(n));
    if (int r = SHMPadChunks(nullptr, n)) {
      UAG_DEBUG("PAGWriteSessionTrailer(): SHMPadChunks() failed.(%d)", r);
      return r;
    }
  }
  return 0;
}

int LocalWriteSessionTrailer() {
  MyChunkNum = getQFAChunk();
  MyChunkOffset = getQFAChunkOffset();
  if (GetLogDebugLevel() >= 4)
    PAGLogMsg(1, 0, 0, "Session Trailer QFAChunkNum=%d  and Offset=%d ", MyChunkNum, MyChunkOffset);
  if (dagent_g_pre_backup_ok != 1) {
    FILE_HEADER fh;
    InitNetworkSessionTrailer(&fh);
    fh.fSize = MyChunkNum;
    fh.rSize = MyChunkOffset;
    fh.attributes = getQFAChunk() - qfaChunk_;  // 16 KiB units filled in the current set
    return PAGWriteFileHeader(&fh);
  }
  PAGWriteCatalogFile();  // a session without its catalogue still ends
  SESSION_TRAILER st;
  InitSessionTrailer(&st);
  st.ulCatalogChunkNum = MyChunkNum;
  st.ulCatalogChunkOffset = MyChunkOffset;
  MyChunkNum = getQFAChunk();
  MyChunkOffset = getQFAChunkOffset();
  st.ulBackQFAChunkNum = getBackQFAChunk(st.ulCatalogChunkNum);
  PAGLogMsg(1, 0, 0, "Session Trailer BackQFAChunkNum=%d ", st.ulBackQFAChunkNum);
  st.fSize = SESSION_TRAILER_SIGNATURE;
  unsigned char rec[LOCAL_SESSION_TRAILER_SIZE];
  SessionTrailerIntegerSwap(st, rec);
  if (int r = SHMWrite(rec, sizeof rec)) return r;
  UAG_DEBUG("Session Trailer Contents, size = [%d]", static_cast<int>(SESSION_TRAILER_SIZE));
  HexDebugLog(rec, static_cast<int>(SESSION_TRAILER_SIZE));
  if (int r = AppendSessionFor64KBAlignment()) return r;
  SHMReportTransfer();  // the server has the session's whole count before its end
  if (int r = SendEOSToDeviceAgent()) {
    UAG_DEBUG("PAGWriteSessionTraile(): local_cmd_and_data(CMD_EOS) failed. (%d)", r);
    return r;
  }
  return 0;
}
