// Catalogue database records: packing, decoding and sending.
#include "tape/db_records.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "common/byteorder.h"
#include "common/result.h"
#include "messages/agent_log.h"
#include "net/packet.h"
#include "tape/session_api.h"

// Backup-time records are filled in host order, packed big-endian into a zeroed buffer and handed
// to cmd_and_data, while the matching decoders check a payload before reading it back. Session
// start and session end share sess_rec: the begin call fills its share of the fields and the end
// call adds the totals to the same record, so the begin call has to come first. Directory lists go
// through one reusable packet that is started, appended to, sent when full and followed by a
// closing packet. The path helpers at the end only rewrite text in the caller's buffer and send
// nothing.
KVDB_SESSION_REC sess_rec{};

namespace {

// Copies at most `limit` characters of s to dst (already zero) and returns
// the number copied.
std::size_t PutText(uint8_t* dst, std::size_t limit, const char* s) {
  // A null s counts as empty. strnlen looks at no more than limit bytes, so s needs no terminator
  // within them. No terminator is written here either: a shorter text ends at the zeros the caller
  // has already put in the buffer.
  const std::size_t n = s ? strnlen(s, limit) : 0;
  if (n) memcpy(dst, s, n);
  return n;
}

// A text field of `width` bytes into a host buffer of at least width + 1.
void GetText(const uint8_t* src, std::size_t width, char* out) {
  // A text that fills its field has no zero in it, so memchr finds nothing and the whole width is
  // taken. The terminator then goes to out[width], which is why the host buffer needs the extra
  // byte.
  const auto* end = static_cast<const uint8_t*>(memchr(src, 0, width));
  const std::size_t n = end ? std::size_t(end - src) : width;
  memcpy(out, src, n);
  out[n] = '\0';
}

// Copies src cut to size - 1 characters and terminates it. The size must be at least 1, since size
// - 1 would wrap at zero, and src must not be null.
void CopyCut(char* dst, std::size_t size, const char* src) {
  const std::size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

// ---- Session record ------------------------------------------------------------

void PackKvdbSessionRec(const KVDB_SESSION_REC& r, std::span<uint8_t, KVDB_SESSION_REC_SIZE> out) {
  namespace L = kvdb_sess_layout;
  uint8_t* b = out.data();
  // Clearing first gives the padding fields and the unused tail of each text field a fixed zero
  // value. PutText depends on it, as it writes neither padding nor a terminator.
  memset(b, 0, out.size());
  dz::put_be32(b + L::KVTapeID.offset, r.KVTapeID);
  PutText(b + L::TapeName.offset, L::TapeName.size, r.TapeName);
  dz::put_be16(b + L::SequenceNum.offset, r.SequenceNum);
  dz::put_be32(b + L::RandomID.offset, r.RandomID);
  dz::put_be32(b + L::KVTpSesID.offset, r.KVTpSesID);
  dz::put_be16(b + L::fsSesType.offset, r.fsSesType);
  dz::put_be16(b + L::SesMethod.offset, r.SesMethod);
  dz::put_be32(b + L::SesFlags.offset, r.SesFlags);
  dz::put_be16(b + L::SessionNum.offset, r.SessionNum);
  dz::put_be32(b + L::QFABlockNum.offset, r.QFABlockNum);
  dz::put_be32(b + L::TotalFiles.offset, r.TotalFiles);
  dz::put_be32(b + L::TotalKB.offset, r.TotalKB);
  dz::put_be32(b + L::TotalSesMissedFiles.offset, r.TotalSesMissedFiles);
  dz::put_be16(b + L::TpSesStatus.offset, r.TpSesStatus);
  dz::put_be32(b + L::KVSrcMachID.offset, r.KVSrcMachID);
  PutText(b + L::SrcMachName.offset, L::SrcMachName.size, r.SrcMachName);
  b[L::backup_nds.offset] = r.backup_nds;
  // The full field width is passed, so a path of 512 characters or more fills the field to the
  // record's last byte and travels without a terminator.
  PutText(b + L::SrcPath.offset, L::SrcPath.size, r.SrcPath);
}

int UnpackKvdbSessionRec(std::span<const uint8_t> in, KVDB_SESSION_REC* r) {
  namespace L = kvdb_sess_layout;
  // Only a short input is refused; bytes after the record are ignored. On failure *r is left
  // untouched.
  if (!r || in.size() < KVDB_SESSION_REC_SIZE) return -1;
  const uint8_t* b = in.data();
  *r = KVDB_SESSION_REC{};
  r->KVTapeID = dz::get_be32(b + L::KVTapeID.offset);
  GetText(b + L::TapeName.offset, L::TapeName.size, r->TapeName);
  r->SequenceNum = dz::get_be16(b + L::SequenceNum.offset);
  r->RandomID = dz::get_be32(b + L::RandomID.offset);
  r->KVTpSesID = dz::get_be32(b + L::KVTpSesID.offset);
  r->fsSesType = dz::get_be16(b + L::fsSesType.offset);
  r->SesMethod = dz::get_be16(b + L::SesMethod.offset);
  r->SesFlags = dz::get_be32(b + L::SesFlags.offset);
  r->SessionNum = dz::get_be16(b + L::SessionNum.offset);
  r->QFABlockNum = dz::get_be32(b + L::QFABlockNum.offset);
  r->TotalFiles = dz::get_be32(b + L::TotalFiles.offset);
  r->TotalKB = dz::get_be32(b + L::TotalKB.offset);
  r->TotalSesMissedFiles = dz::get_be32(b + L::TotalSesMissedFiles.offset);
  r->TpSesStatus = dz::get_be16(b + L::TpSesStatus.offset);
  r->KVSrcMachID = dz::get_be32(b + L::KVSrcMachID.offset);
  GetText(b + L::SrcMachName.offset, L::SrcMachName.size, r->SrcMachName);
  r->backup_nds = b[L::backup_nds.offset];
  GetText(b + L::SrcPath.offset, L::SrcPath.size, r->SrcPath);
  return 0;
}

void FillKvdbBeginFields(const TAPEBACKUPDATA& d, KVDB_SESSION_REC* r) {
  r->fsSesType = d.sessRec.sessType;
  r->SesMethod = d.sessRec.sessMethod;
  r->SesFlags = d.sessRec.sessFlags;
  // SrcPath holds 513 bytes in memory, so a source directory of up to 1023 characters is cut to
  // the 512 that fit the packed field.
  CopyCut(r->SrcPath, sizeof r->SrcPath, d.sessRec.srcDirectory);
}

// Adds the closing values and leaves the other fields as they stand, so the type, method, flags
// and source path from FillKvdbBeginFields are sent again with the end record.
void FillKvdbEndFields(const TAPEBACKUPDATA& d, KVDB_SESSION_REC* r) {
  r->TotalFiles = d.sessRec.totalFiles;
  r->TotalKB = d.sessRec.totalKb;
  r->TotalSesMissedFiles = d.sessRec.totalMissed;
  // The last byte of the OwnerName array is a separate one-byte value, not part of the name's
  // text, so code that fills OwnerName must not overwrite it by accident.
  r->backup_nds = static_cast<uint8_t>(d.jobRec.OwnerName[sizeof d.jobRec.OwnerName - 1]);
  uint16_t status = d.sessRec.sessStatus;
  // Only a normal status is changed. With 3 missed files, status 1 becomes 4, while a cancelled
  // (2) or failed (3) session keeps its status however many files were missed. The block's own
  // sessStatus is not altered.
  if (status == KVDB_SESS_NORMAL && d.sessRec.totalMissed > 0) {
    UAG_DEBUG("Set session status to INCOMPLETE since missed item # is (%d)", int(d.sessRec.totalMissed));
    status = KVDB_SESS_INCOMPLETE;
  }
  r->TpSesStatus = status;
  r->KVSrcMachID = d.sessRec.sessEndTime;
}

int PAGKVDBBeginSession(TAPEBACKUPDATA* data) {
  if (!data) return -1;
  FillKvdbBeginFields(*data, &sess_rec);
  uint8_t buf[KVDB_SESSION_REC_SIZE];
  PackKvdbSessionRec(sess_rec, buf);
  int r = cmd_and_data(TLI_KVDB_BEGIN_SESSION, buf, sizeof buf, TLI_DEV_NONE);
  if (r != 0) {
    PAGLogMsg(0x41, 0, 0, "KVDB_BEGIN_SESSION first return [%d]", r);
    return r;
  }
  uint8_t answer[4] = {};
  r = rec_data(answer, sizeof answer);
  // UAG_END_SESS from the receive is not treated as a failure here. The answer buffer starts as
  // zeros, so it has a defined value even if nothing was stored in it.
  if (r != 0 && r != UAG_END_SESS) {
    PAGLogMsg(0x41, 0, 0, "KVDB_BEGIN_SESSION second return [%d]", r);
    return r;
  }
  // The receive above runs in local mode too; its answer is simply not used as the result.
  if (api_LocalBackupMode) return 0;
  const int result = static_cast<int>(dz::get_be32(answer));
  PAGLogMsg(0x41, 0, 0, "KVDB_BEGIN_SESSION [%d]", result);
  return result;
}

int PAGKVDBEndSession(TAPEBACKUPDATA* data) {
  if (!data) return -1;
  // The stamp has to come before FillKvdbEndFields, which copies sessEndTime into the record.
  data->sessRec.sessEndTime = static_cast<uint32_t>(time(nullptr));
  FillKvdbEndFields(*data, &sess_rec);
  uint8_t buf[KVDB_SESSION_REC_SIZE];
  PackKvdbSessionRec(sess_rec, buf);
  return cmd_and_data(TLI_KVDB_END_SESSION, buf, sizeof buf, TLI_DEV_NONE);
}

// ---- Extended detail record ------------------------------------------------------

std::size_t PackDetailExtend(const PAG_TAPEBACKUPDATA& d, QFAPosition pos, std::span<uint8_t> out) {
  namespace L = pci_layout;
  if (!d.pszParentPath || !d.pszLongName) return 0;
  const std::size_t parent = strnlen(d.pszParentPath, DETAIL_PARENT_MAX);
  const std::size_t longname = strnlen(d.pszLongName, DETAIL_LONGNAME_MAX);
  // Counts the slash and the terminating zero. Parent "/home" and name "a.txt" give 5 + 1 + 5 + 1
  // = 12, so the payload is 68 + 12 = 80 bytes. At both limits the name takes 8320 bytes, which
  // still fits the 16-bit size field.
  const std::size_t name_size = parent + 1 + longname + 1;
  const std::size_t total = CATALOG_PCI_SIZE + name_size;
  if (out.size() < total) return 0;

  uint8_t* b = out.data();
  // The header fields not set below (flags, the object ids, info size and data size) go out as
  // zero, and so does the byte after the long name, which is its terminator.
  memset(b, 0, total);
  b[L::ucSignature.offset] = CATALOG_PCI_SIGNATURE;
  b[L::ucRecordLength.offset] = static_cast<uint8_t>(CATALOG_PCI_SIZE);
  b[L::ucNameSpace.offset] = static_cast<uint8_t>(d.NameSpace);
  b[L::ucFlags.offset] = d.ParseIt;
  dz::put_be32(b + L::ulQFAChunkNumber.offset, pos.chunk);
  dz::put_be32(b + L::ulQFAChunkOffset.offset, pos.offset);
  // Widening through int32_t keeps the sign: a DataType of -1 would travel as 0xFFFFFFFF, not as
  // 0xFF.
  dz::put_be32(b + L::ulObjType.offset, static_cast<uint32_t>(int32_t(d.DataType)));
  dz::put_be32(b + L::ulObjDate.offset, d.DataDate);
  dz::put_be32(b + L::ullObjSize.offset, d.DataFileSize);
  dz::put_be32(b + L::ulhObjSize.offset, d.h_DataFileSize);
  dz::put_be32(b + L::ulObjAux.offset, d.DataAttrib);
  dz::put_be16(b + L::usObjNameSize.offset, static_cast<uint16_t>(name_size));

  uint8_t* name = b + L::name.offset;
  memcpy(name, d.pszParentPath, parent);
  // The slash is added whatever the parent ends with, so parent "/" and name "etc" give "//etc".
  name[parent] = '/';
  memcpy(name + parent + 1, d.pszLongName, longname);
  return total;
}

// Fills a local copy and writes *info and *name only after every check has passed, so a rejected
// payload leaves both as they were. The name pointer may be null when only the header is wanted.
int UnpackDetailExtend(std::span<const uint8_t> in, CATALOG_PARENT_CHILD_INFO* info, std::string* name) {
  namespace L = pci_layout;
  if (!info || in.size() < CATALOG_PCI_SIZE) return -1;
  const uint8_t* b = in.data();
  if (b[L::ucSignature.offset] != CATALOG_PCI_SIGNATURE || b[L::ucRecordLength.offset] != CATALOG_PCI_SIZE)
    return -1;
  CATALOG_PARENT_CHILD_INFO v{};
  v.ucSignature = b[L::ucSignature.offset];
  v.ucRecordLength = b[L::ucRecordLength.offset];
  v.ucNameSpace = b[L::ucNameSpace.offset];
  v.ucFlags = b[L::ucFlags.offset];
  v.ulQFAChunkNumber = dz::get_be32(b + L::ulQFAChunkNumber.offset);
  v.ulQFAChunkOffset = dz::get_be32(b + L::ulQFAChunkOffset.offset);
  v.ulObjType = dz::get_be32(b + L::ulObjType.offset);
  v.ulObjDate = dz::get_be32(b + L::ulObjDate.offset);
  v.ulObjFlags = dz::get_be32(b + L::ulObjFlags.offset);
  v.ullObjSize = dz::get_be32(b + L::ullObjSize.offset);
  v.ulhObjSize = dz::get_be32(b + L::ulhObjSize.offset);
  v.ullObjSelfId = dz::get_be32(b + L::ullObjSelfId.offset);
  v.ulhObjSelfId = dz::get_be32(b + L::ulhObjSelfId.offset);
  v.ullObjParentId = dz::get_be32(b + L::ullObjParentId.offset);
  v.ulhObjParentId = dz::get_be32(b + L::ulhObjParentId.offset);
  v.ullObjChildId = dz::get_be32(b + L::ullObjChildId.offset);
  v.ulhObjChildId = dz::get_be32(b + L::ulhObjChildId.offset);
  v.ulObjAux = dz::get_be32(b + L::ulObjAux.offset);
  v.usObjNameSize = dz::get_be16(b + L::usObjNameSize.offset);
  v.usObjInfoSize = dz::get_be16(b + L::usObjInfoSize.offset);
  v.ulObjDataSize = dz::get_be32(b + L::ulObjDataSize.offset);

  const std::size_t n = v.usObjNameSize;
  // The length must match exactly, unlike in the session record: for a name size of 12 the payload
  // has to be 80 bytes, no more and no less.
  if (n == 0 || in.size() != CATALOG_PCI_SIZE + n) return -1;
  const uint8_t* text = b + L::name.offset;
  // The only zero allowed is the last byte. An earlier one would make the text shorter than its
  // stated size, so the payload is refused.
  if (text[n - 1] != 0 || memchr(text, 0, n - 1) != nullptr) return -1;
  if (name) name->assign(reinterpret_cast<const char*>(text), n - 1);
  *info = v;
  return 0;
}

int PAGKVDBDetail_extend(const PAG_TAPEBACKUPDATA* detail) {
  if (!detail) return -1;
  QFAPosition pos{0, 0};
  // The position is read from the globals at the time of the call, so they must already describe
  // this object.
  if (api_LocalBackupMode) pos = QFAPosition{MyChunkNum, MyChunkOffset};
  uint8_t buf[DETAIL_EX_MAX_SIZE];
  const std::size_t n = PackDetailExtend(*detail, pos, buf);
  // The buffer has room for both names at their limits, so 0 can only mean that a name pointer is
  // null.
  if (n == 0) return -1;
  return cmd_and_data(TLI_KVDB_DETAIL_EX, buf, n, TLI_DEV_NONE);
}

// ---- Estimate record ------------------------------------------------------------

void PackEstimate(const STATISTICS_BLOCK& s, std::span<uint8_t, ESTIMATE_STATICTICS_SIZE> out) {
  namespace L = est_layout;
  uint8_t* b = out.data();
  memset(b, 0, out.size());
  dz::put_be32(b + L::fileSize.offset, s.fileSize);
  dz::put_be32(b + L::estimateKBytes.offset, s.estimateKBytes);
  dz::put_be32(b + L::estimateFiles.offset, s.estimateFiles);
  // One byte less than the field is offered, so the last byte stays zero and the text is
  // terminated on the wire: at most 79 characters here and 32 for the file name.
  PutText(b + L::srcPath.offset, L::srcPath.size - 1, s.srcPath);
  PutText(b + L::fileName.offset, L::fileName.size - 1, s.fileName);
  b[L::nameSpace.offset] = static_cast<uint8_t>(s.nameSpace);
}

int UnpackEstimate(std::span<const uint8_t> in, ESTIMATE_STATICTICS* e) {
  namespace L = est_layout;
  if (!e || in.size() < ESTIMATE_STATICTICS_SIZE) return -1;
  const uint8_t* b = in.data();
  e->fileSize = dz::get_be32(b + L::fileSize.offset);
  e->estimateKBytes = dz::get_be32(b + L::estimateKBytes.offset);
  e->estimateFiles = dz::get_be32(b + L::estimateFiles.offset);
  // The width is one less than the field because the host arrays are as large as the packed
  // fields; GetText needs that last byte for its terminator.
  GetText(b + L::srcPath.offset, L::srcPath.size - 1, e->srcPath);
  GetText(b + L::fileName.offset, L::fileName.size - 1, e->fileName);
  e->nameSpace = b[L::nameSpace.offset];
  return 0;
}

int PAGUpdateEstimate(int /*signal*/) {
  if (!api_s) return -1;
  uint8_t buf[ESTIMATE_STATICTICS_SIZE];
  PackEstimate(*api_s, buf);
  return cmd_and_data(TLI_UPDATE_ESTIMATE, buf, sizeof buf, TLI_DEV_NONE);
}

// ---- Directory entry lists ----------------------------------------------------------

void PTFileListStart(PNT_FILELIST* list, const char* path) {
  // Clears the whole packet, so a reused one carries no names left over from the packet before it.
  memset(list->bytes, 0, sizeof list->bytes);
  list->count = 0;
  list->used = ptlist_layout::names.offset;
  PutText(list->bytes + ptlist_layout::path.offset, ptlist_layout::path.size - 1, path);
}

bool PTFileListAppend(PNT_FILELIST* list, const char* name) {
  const std::size_t need = strlen(name) + 1;
  // used never exceeds the packet size, so the subtraction cannot wrap. An empty packet has 16384
  // - 1028 = 15356 bytes for names; after "a" and "bc", used has moved from 1028 to 1030 and then
  // 1033.
  if (need > PT_FILELIST_SIZE - list->used) return false;
  memcpy(list->bytes + list->used, name, need);
  list->used += need;
  list->count++;
  return true;
}

std::span<const uint8_t, PT_FILELIST_SIZE> PTFileListBytes(PNT_FILELIST* list) {
  // Until this call the count bytes in the packet are zero, so a packet must be sent through this
  // function and not straight from list->bytes.
  dz::put_be32(list->bytes + ptlist_layout::count.offset, list->count);
  return std::span<const uint8_t, PT_FILELIST_SIZE>(list->bytes, PT_FILELIST_SIZE);
}

void PTFileListClosing(std::span<uint8_t, PT_FILELIST_SIZE> out) {
  memset(out.data(), 0, out.size());
  dz::put_be32(out.data() + ptlist_layout::count.offset, PT_FILELIST_END);
}

int UnpackPTFileList(std::span<const uint8_t> in, PT_FILELIST_INFO* info) {
  namespace L = ptlist_layout;
  if (!info || in.size() != PT_FILELIST_SIZE) return -1;
  const uint8_t* b = in.data();
  PT_FILELIST_INFO v;
  v.count = dz::get_be32(b + L::count.offset);
  char path[PT_FILELIST_PATH_SIZE + 1];
  GetText(b + L::path.offset, L::path.size, path);
  v.path = path;
  // The closing packet's count is a marker, not a number of names, so the names area is not read
  // for it.
  if (v.count != PT_FILELIST_END) {
    // Every name takes at least two bytes (a character and its terminator).
    if (v.count > L::names.size / 2) return -1;
    std::size_t at = L::names.offset;
    for (uint32_t i = 0; i < v.count; ++i) {
      // The search stops at the end of the packet. Once at has reached that end the length is zero
      // and nothing is found, so a count larger than the names present is refused.
      const auto* end = static_cast<const uint8_t*>(memchr(b + at, 0, PT_FILELIST_SIZE - at));
      if (!end || end == b + at) return -1;  // entries always have a name
      v.names.emplace_back(reinterpret_cast<const char*>(b + at), std::size_t(end - (b + at)));
      at = std::size_t(end - b) + 1;
    }
  }
  *info = std::move(v);
  return 0;
}

int PAGSendPTFileList(const char* path) {
  if (!path) return 0;
  // The unique_ptr closes the directory on each return path, including the early ones after a
  // failed send.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path), closedir);
  if (!dir) {
    UAG_DEBUG("PAGSendPTFileList: cannot open %s (%s)", path, strerror(errno));
    return 0;
  }
  auto list = std::make_unique<PNT_FILELIST>();
  PTFileListStart(list.get(), path);
  int result = 0;
  while (dirent* e = readdir(dir.get())) {
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (PTFileListAppend(list.get(), name)) continue;
    // A name that does not fit into an empty packet will not fit into the next one either, so it
    // is skipped instead of sending packets without names.
    if (list->count == 0) {
      // Longer than an empty packet can hold; no file system has such names.
      UAG_DEBUG("PAGSendPTFileList: name too long in %s, skipped", path);
      continue;
    }
    // The packet is full: it is sent, then started again for the same path, and the name that did
    // not fit becomes its first entry.
    auto bytes = PTFileListBytes(list.get());
    result = cmd_and_data(TLI_PT_FILELIST, bytes.data(), bytes.size(), TLI_DEV_DATA);
    if (result != 0) return result;
    PTFileListStart(list.get(), path);
    PTFileListAppend(list.get(), name);
  }
  // Sent even when it holds no names, so an empty directory still yields one packet with its path
  // and a count of 0 before the closing packet.
  auto bytes = PTFileListBytes(list.get());
  result = cmd_and_data(TLI_PT_FILELIST, bytes.data(), bytes.size(), TLI_DEV_DATA);
  if (result != 0) return result;
  PTFileListClosing(list->bytes);
  return cmd_and_data(TLI_PT_FILELIST, list->bytes, PT_FILELIST_SIZE, TLI_DEV_DATA);
}

// ---- Web-server agent paths ----------------------------------------------------------

namespace {

// Matches the marker at the start or after a single leading separator, case-sensitively. It is a
// prefix test only, so "Instance1" matches "Instance".
bool StartsWithMarker(std::string_view s, std::string_view marker) {
  if (s.substr(0, marker.size()) == marker) return true;
  return !s.empty() && (s[0] == '\\' || s[0] == '/') && s.substr(1, marker.size()) == marker;
}

}  // namespace

int ApacheGetVirtualPathLayer(const char* path) {
  if (!path) return -1;
  const std::string_view s(path);
  if (s.size() < 6) return -1;
  if (StartsWithMarker(s, "Apache")) return 0;
  if (s.size() < 8) return -1;
  if (StartsWithMarker(s, "Instance")) return 1;
  return -1;
}

int ApacheRelativePathToFullPath(char* path, std::size_t size) {
  if (!path) return -1;
  PAGLogMsg(0x41, 0, 0, "Apache Relative Path To Full Path, source: %s", path);
  // Paths of any other kind are left alone and count as success, so a path that already starts
  // with "/Apache" does not get the root twice.
  if (ApacheGetVirtualPathLayer(path) != 1) return 0;
  // A path starting with "I" needs a slash put in; otherwise its own leading separator is kept.
  // "Instance1/x" becomes "/Apache/Instance1/x", 19 characters, so size must be at least 20.
  std::string full = path[0] == 'I' ? std::string("/Apache/") + path : std::string("/Apache") + path;
  if (full.size() + 1 > size) return -1;
  memcpy(path, full.c_str(), full.size() + 1);
  return 0;
}

void ApacheRestoreTrimVirtualPath(char* path) {
  if (!path) return;
  std::string_view s(path);
  if (s.size() <= 5) return;
  if (s.front() == '/') s.remove_prefix(1);
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);

  std::vector<std::string_view> parts;
  // The parts are views into path itself, so path must not change until the result has been built
  // in a separate string. Double slashes give empty parts, which count towards the index used
  // below but are not copied.
  for (std::size_t at = 0;;) {
    const std::size_t slash = s.find('/', at);
    parts.push_back(s.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.size() < 4) return;
  // Number of leading parts to drop. "/Apache/I/S/D/var/www/" splits into six parts and keeps the
  // last two, giving "/var/www". With "Log Files" as the fourth part one more goes:
  // "/Apache/I/S/Log Files/L/var/log" gives "/var/log".
  const std::size_t k = (parts[3] == "Configuration Files" || parts[3] == "Log Files") ? 5 : 4;
  std::string out;
  for (std::size_t i = k; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    out += '/';
    out += parts[i];
  }
  // The kept components come from the path itself, so the result is shorter.
  if (!out.empty()) memcpy(path, out.c_str(), out.size() + 1);
}
