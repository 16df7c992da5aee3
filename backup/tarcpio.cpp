// The cpio trailer entry of a backup, and the session header of a tar or cpio
// session read back at the start of a restore or compare.
#include "backup/tarcpio.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/byteorder.h"
#include "common/settings.h"
#include "device/chunk_ring.h"
#include "device/device_agent.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/packet.h"
#include "tape/records.h"
#include "tape/tape_read.h"

int WCpioSessTrailer() {
  unsigned char entry[88];
  const int n = BuildCpioTrailer(entry);
  return cmd_and_data(TLI_BOF_RAW, entry, size_t(n), TLI_DEV_DATA) == 0 ? 0 : -1;
}

namespace {

// The first member as the job script gave it: 512 bytes of the session.
constexpr size_t kScriptBytes = 512;
constexpr size_t kRawRoom = 1536;
constexpr size_t kElementBytes = 16384;  // a local device agent's unit of reading

// The bytes behind the job script's 512 from a local device agent: its ring
// hands out whole elements from the session's first byte, so the first one is
// read and the device put back to the session's start for the restore proper.
bool ReadMoreLocally(unsigned char* to, size_t n) {
  if (ConnectToDeviceAgent(2) != 0) return false;
  int id = -1;
  if (PAGGetSHM(&id) != 0 || initializeLocalSHM_restore(id) != 0) return false;
  std::vector<unsigned char> first(kElementBytes);
  size_t got = 0;
  int rc = PAGReadTapeDataBulk(first.data(), first.size(), &got);
  bool ok = (rc == 0 || rc == 162) && got >= kScriptBytes + n;
  if (ok) memcpy(to, first.data() + kScriptBytes, n);
  if (PAGQFALocate(0, 0) != 0) ok = false;
  DetachLocalSHM();  // the reading process attaches again
  return ok;
}

bool ReadMore(unsigned char* to, size_t n) {
  if (LocalBackupOption && getenv("QZ_ENV_DAGENT_SHM_ID")) return ReadMoreLocally(to, n);
  size_t got = 0;
  int rc = PAGReadTapeDataBulk(to, n, &got);
  return (rc == 0 || rc == 162) && got == n;
}

}  // namespace

int ParseTarCpioSH(unsigned char* raw) {
  bool tar = ustar_id(raw, TAR_BLOCK) == 0 || memcmp(raw + tar_field::magic.offset, "ustar", 5) == 0;
  bool cpio = false;
  if (!tar) {
    cpio = cpio_id(raw, CPIO_HDR) == 0;
    if (!cpio) {
      // A header written with its first word in the other byte order.
      unsigned char swapped[CPIO_HDR];
      memcpy(swapped, raw, sizeof swapped);
      std::swap(swapped[0], swapped[3]);
      std::swap(swapped[1], swapped[2]);
      if (cpio_id(swapped, CPIO_HDR) == 0) {
        memcpy(raw, swapped, 4);
        cpio = true;
      }
    }
  }
  if (!tar && !cpio) return -1;

  // The member's data (the packed session header) starts behind its header:
  // 512 bytes for tar, the 76-byte header and the padded name for cpio; the
  // member ends on a 512-byte boundary, where the first object begins.
  size_t dataAt = TAR_BLOCK;
  if (cpio) dataAt = size_t(CPIO_HDR) + asc_ul(reinterpret_cast<const char*>(raw + cpio_field::namesize.offset),
                                               cpio_field::namesize.size, 8);
  const size_t end = (dataAt + PACKED_SESSION_HEADER_SIZE + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
  if (end > kRawRoom) {
    PAGLogMsg(3, 523, 290024);
    return -1;
  }
  if (!ReadMore(raw + kScriptBytes, end - kScriptBytes)) {
    PAGLogMsg(3, 523, 290024);
    return -1;
  }
  SESSION_HEADER h{};
  if (UnpackSessionHeader({raw + dataAt, PACKED_SESSION_HEADER_SIZE}, &h) != 0 ||
      h.signature != SESSION_HEADER_SIGNATURE)
    return -1;
  if (job.sh) StoreSessionHeader(h, job.sh->bytes);
  return 0;
}
