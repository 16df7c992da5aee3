// Conversions between the in-memory records and their media layouts.
#include "tape/records.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "common/byteorder.h"

namespace {

// One field to its packed place: integers little-endian unless the field is
// stored most significant byte first, byte arrays as they are.
template <RecordField F, class T>
void Put(uint8_t* base, const T& v) {
  // Taking the value by reference keeps an array's type, so sizeof gives its full width here and
  // not that of a pointer. A structure field and table entry that disagree stop the build.
  static_assert(sizeof(T) == F.size, "field width differs from the layout table");
  uint8_t* p = base + F.offset;
  if constexpr (std::is_array_v<T>) {
    std::memcpy(p, v, F.size);
  } else if constexpr (sizeof(T) == 1) {
    *p = static_cast<uint8_t>(v);
  } else if constexpr (sizeof(T) == 2) {
    F.msb_first ? dz::put_be16(p, v) : dz::put_le16(p, v);
  } else {
    static_assert(sizeof(T) == 4);
    F.msb_first ? dz::put_be32(p, v) : dz::put_le32(p, v);
  }
}

// The mirror of Put: the same offset, width and byte order, so a field written by one is read back
// unchanged by the other on a host of either endianness.
template <RecordField F, class T>
void Get(const uint8_t* base, T& v) {
  static_assert(sizeof(T) == F.size, "field width differs from the layout table");
  const uint8_t* p = base + F.offset;
  if constexpr (std::is_array_v<T>) {
    std::memcpy(v, p, F.size);
  } else if constexpr (sizeof(T) == 1) {
    v = static_cast<T>(*p);
  } else if constexpr (sizeof(T) == 2) {
    v = F.msb_first ? dz::get_be16(p) : dz::get_le16(p);
  } else {
    static_assert(sizeof(T) == 4);
    v = F.msb_first ? dz::get_be32(p) : dz::get_le32(p);
  }
}

// strncpy without its warnings: up to the first NUL of `src`, zero-filled.
void CopyAsString(char* dst, const char* src, std::size_t n) {
  // When the source has no NUL within n bytes, all n are copied and the destination ends up
  // without a terminator. Anything behind the first NUL is replaced by zeros, so leftovers in a
  // buffer do not travel.
  const std::size_t len = strnlen(src, n);
  std::memcpy(dst, src, len);
  std::memset(dst + len, 0, n - len);
}

// The flag is set on clamping but never cleared, so a caller that checks several values must reset
// it between calls.
uint32_t ClampToU32(long long v, bool* clamped) {
  if (v < 0) {
    *clamped = true;
    return 0;
  }
  // The cast to unsigned is valid because negative values have already returned; otherwise -1
  // would look like a huge number and clamp to the wrong end.
  if (static_cast<unsigned long long>(v) > UINT32_MAX) {
    *clamped = true;
    return UINT32_MAX;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// ---- Session header ---------------------------------------------------------------

int PackSessionHeader(const SESSION_HEADER& sh, std::span<uint8_t> out) {
  if (out.size() < PACKED_SESSION_HEADER_SIZE) return -1;
  uint8_t* p = out.data();
// The table expands to one Put per field, so a field added to it is packed here without further
// edits. The aligned offset is ignored, and startTime is the one entry stored most significant
// byte first.
#define DZ_X(name, off, width, aligned, msb) Put<sh_layout::name>(p, sh.name);
  DZ_SESSION_HEADER_FIELDS(DZ_X)
#undef DZ_X
  return 0;
}

int UnpackSessionHeader(std::span<const uint8_t> in, SESSION_HEADER* sh) {
  // The size is checked once for the whole record; the field reads that follow do no bounds checks
  // of their own.
  if (sh == nullptr || in.size() < PACKED_SESSION_HEADER_SIZE) return -1;
  const uint8_t* p = in.data();
#define DZ_X(name, off, width, aligned, msb) Get<sh_layout::name>(p, sh->name);
  DZ_SESSION_HEADER_FIELDS(DZ_X)
#undef DZ_X
  return 0;
}

int LoadSessionHeader(std::span<const uint8_t> block, SESSION_HEADER* sh) {
  if (sh == nullptr || block.size() < ALIGNED_SESSION_HEADER_SIZE) return -1;
// Here the aligned offsets are used and the bytes are copied without any swapping, so the block
// must come from a host of the same byte order. Copying field by field with memcpy also means the
// block itself needs no particular alignment.
#define DZ_X(name, off, width, aligned, msb) std::memcpy(&sh->name, block.data() + (aligned), width);
  DZ_SESSION_HEADER_FIELDS(DZ_X)
#undef DZ_X
  return 0;
}

int StoreSessionHeader(const SESSION_HEADER& sh, std::span<uint8_t> block) {
  if (block.size() < ALIGNED_SESSION_HEADER_SIZE) return -1;
  // Bytes 334..335 and 514..515 belong to no field; without the clearing they would keep whatever
  // the block held before.
  std::memset(block.data(), 0, ALIGNED_SESSION_HEADER_SIZE);  // the alignment gaps
#define DZ_X(name, off, width, aligned, msb) std::memcpy(block.data() + (aligned), &sh.name, width);
  DZ_SESSION_HEADER_FIELDS(DZ_X)
#undef DZ_X
  return 0;
}

// ---- File header ----------------------------------------------------------------------

int fh2intel(const FILE_HEADER* aligned, std::span<uint8_t> packed) {
  // Both checks come before the first write, so a failed call leaves the packed buffer unchanged.
  if (aligned == nullptr || packed.size() < PACKED_FILE_HEADER_SIZE) return -1;
  const FILE_HEADER& fh = *aligned;
  uint8_t* p = packed.data();
  Put<fh_layout::signature>(p, fh.signature);
  Put<fh_layout::relativePathName>(p, fh.relativePathName);
  // Other fields go out byte for byte, but longName is cut at its first NUL. A trailer header
  // filled with '~' has no NUL there, so all 33 bytes still go out as '~'.
  CopyAsString(reinterpret_cast<char*>(p + fh_layout::longName.offset), fh.longName,
               fh_layout::longName.size);
  Put<fh_layout::level>(p, fh.level);
  Put<fh_layout::fileFlags>(p, fh.fileFlags);
  Put<fh_layout::time>(p, fh.time);
  Put<fh_layout::fSize>(p, fh.fSize);
  Put<fh_layout::rSize>(p, fh.rSize);
  Put<fh_layout::attributes>(p, fh.attributes);
  Put<fh_layout::ownerID>(p, fh.ownerID);
  Put<fh_layout::mask>(p, fh.mask);
  Put<fh_layout::trusteeLength>(p, fh.trusteeLength);
  Put<fh_layout::dir_space>(p, fh.dir_space);
  Put<fh_layout::lastAccessDate>(p, fh.lastAccessDate);
  Put<fh_layout::creationDT>(p, fh.creationDT);
  return 0;
}

int swap_fh(FILE_HEADER* aligned, std::span<const uint8_t> packed) {
  // A failure leaves the structure as it was. The signature is not checked here, so telling the
  // record kinds apart is left to the caller.
  if (aligned == nullptr || packed.size() < PACKED_FILE_HEADER_SIZE) return -1;
  FILE_HEADER& fh = *aligned;
  const uint8_t* p = packed.data();
  Get<fh_layout::signature>(p, fh.signature);
  Get<fh_layout::relativePathName>(p, fh.relativePathName);
  CopyAsString(fh.longName, reinterpret_cast<const char*>(p + fh_layout::longName.offset),
               fh_layout::longName.size);
  Get<fh_layout::level>(p, fh.level);
  Get<fh_layout::fileFlags>(p, fh.fileFlags);
  Get<fh_layout::time>(p, fh.time);
  Get<fh_layout::fSize>(p, fh.fSize);
  Get<fh_layout::rSize>(p, fh.rSize);
  Get<fh_layout::attributes>(p, fh.attributes);
  Get<fh_layout::ownerID>(p, fh.ownerID);
  Get<fh_layout::mask>(p, fh.mask);
  Get<fh_layout::trusteeLength>(p, fh.trusteeLength);
  Get<fh_layout::dir_space>(p, fh.dir_space);
  Get<fh_layout::lastAccessDate>(p, fh.lastAccessDate);
  Get<fh_layout::creationDT>(p, fh.creationDT);
  // Index 249 lies well behind the u_stat in bytes 1..40, so the forced terminator does not damage
  // it. It does alter the in-memory copy of a '~' trailer, though not the first 100 bytes that
  // IsSessionTrailer looks at.
  fh.relativePathName[sizeof fh.relativePathName - 1] = 0;
  fh.longName[sizeof fh.longName - 1] = 0;
  return 0;
}

int PackFileHeader(const FILE_HEADER& fh, int tapeFormat, std::span<uint8_t> out) {
  // The size test against at least 347 bytes also covers the needs of fh2intel, which is why its
  // result is not looked at below.
  const std::size_t size = FileHeaderSize(tapeFormat);
  if (out.size() < size) return -1;
  // The session trailer is '~' throughout, the parts fh2intel leaves included.
  const uint8_t fill = fh.signature == SESSION_TRAILER_SIGNATURE ? SESSION_TRAILER_BYTE : 0;
  // The fill must come first, because fh2intel leaves bytes 325..346 and the 348th byte of format
  // 5 alone. They would otherwise carry old buffer contents to the media.
  std::memset(out.data(), fill, size);
  fh2intel(&fh, out);
  return static_cast<int>(size);
}

int PackOldFormatHeader(const FILE_HEADER& fh, std::string_view path, std::span<uint8_t> out) {
  if (out.size() < OLD_FILE_HEADER_SIZE) return -1;
  std::memset(out.data(), 0, OLD_FILE_HEADER_SIZE);
  // This writes nothing beyond byte 324, so the path field starting at byte 347 is independent of
  // it, and the bytes between keep their zeros.
  fh2intel(&fh, out);
  // A path of exactly 1,024 bytes fits whole and gives 0, though no terminator follows it; 1,025
  // bytes lose the last one and give 1. Shorter paths are terminated by the zeros set above.
  const std::size_t n = std::min(path.size(), OLD_PATH_FIELD_SIZE);
  std::memcpy(out.data() + old_layout::path.offset, path.data(), n);
  return path.size() > OLD_PATH_FIELD_SIZE ? 1 : 0;
}

int UnpackOldFormatHeader(std::span<const uint8_t> in, FILE_HEADER* fh, std::string* path) {
  if (fh == nullptr || path == nullptr || in.size() < OLD_FILE_HEADER_SIZE) return -1;
  swap_fh(fh, in);
  const char* field = reinterpret_cast<const char*>(in.data() + old_layout::path.offset);
  // The bound matters for a completely filled field, which has no NUL: the path is then all 1,024
  // bytes and reading stops at the field's end.
  path->assign(field, strnlen(field, OLD_PATH_FIELD_SIZE));
  return 0;
}

void SetFileHeaderSize(FILE_HEADER* fh, uint64_t size) {
  // A size of 5 GiB, 0x140000000, gives fSize 0x40000000 and rSize 1.
  fh->fSize = static_cast<uint32_t>(size);
  fh->rSize = static_cast<uint32_t>(size >> 32);
}

void SetFileHeaderUStat(FILE_HEADER* fh, const u_stat& us) {
  // The record is stored here already in media byte order, because fh2intel later copies
  // relativePathName as plain bytes. Assigning a u_stat structure directly would put host-order
  // integers on the media.
  PackUStat(us, std::span<uint8_t>(reinterpret_cast<uint8_t*>(fh->relativePathName) +
                                       FH_UNIX_INFO_INDEX,
                                   U_STAT_SIZE));
}

u_stat GetFileHeaderUStat(const FILE_HEADER& fh) {
  // The span is exactly U_STAT_SIZE long, so the unpacking cannot fail. If no u_stat was ever
  // stored, the result is whatever those bytes decode to.
  u_stat us{};
  UnpackUStat(std::span<const uint8_t>(
                  reinterpret_cast<const uint8_t*>(fh.relativePathName) + FH_UNIX_INFO_INDEX,
                  U_STAT_SIZE),
              &us);
  return us;
}

// ---- Session trailer ----------------------------------------------------------------------

bool IsSessionTrailer(std::span<const uint8_t> header) {
  const std::size_t n = std::min(header.size(), SESSION_TRAILER_PROBE);
  // An empty range would satisfy all_of, so without this test an empty header would count as the
  // end of the session.
  if (n == 0) return false;
  return std::all_of(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(n),
                     [](uint8_t b) { return b == SESSION_TRAILER_BYTE; });
}

void InitNetworkSessionTrailer(FILE_HEADER* fh) {
  // This also makes the signature 0x7E7E7E7E, the value by which PackFileHeader chooses '~' as its
  // fill byte.
  std::memset(fh, SESSION_TRAILER_BYTE, sizeof *fh);
}

void InitSessionTrailer(SESSION_TRAILER* st) {
  std::memset(st, SESSION_TRAILER_BYTE, sizeof *st);
  // The order matters, as the first fill covers this field too. The three catalogue positions
  // still read 0x7E7E7E7E after this call.
  std::memset(st->ucReserved, 0, sizeof st->ucReserved);
}

int SessionTrailerIntegerSwap(const SESSION_TRAILER& st, std::span<uint8_t> record) {
  if (record.size() < LOCAL_SESSION_TRAILER_SIZE) return -1;
  uint8_t* p = record.data();
  // The fill supplies bytes 347..351, for which no field is written below.
  std::memset(p, SESSION_TRAILER_BYTE, LOCAL_SESSION_TRAILER_SIZE);
  Put<st_layout::signature>(p, st.signature);
  Put<st_layout::relativePathName>(p, st.relativePathName);
  // Unlike fh2intel, this copies all 33 bytes as they are, including any '~' behind a NUL.
  Put<st_layout::longName>(p, st.longName);
  Put<st_layout::level>(p, st.level);
  Put<st_layout::time>(p, st.time);
  Put<st_layout::fSize>(p, st.fSize);
  Put<st_layout::ulCatalogChunkNum>(p, st.ulCatalogChunkNum);
  Put<st_layout::ulCatalogChunkOffset>(p, st.ulCatalogChunkOffset);
  Put<st_layout::ulBackQFAChunkNum>(p, st.ulBackQFAChunkNum);
  Put<st_layout::ucReserved>(p, st.ucReserved);
  return 0;
}

int UnpackSessionTrailer(std::span<const uint8_t> record, SESSION_TRAILER* st) {
  // The 348 declared bytes are enough here, although the writer produces 352: the closing '~'
  // bytes are not read.
  if (st == nullptr || record.size() < SESSION_TRAILER_SIZE) return -1;
  const uint8_t* p = record.data();
  Get<st_layout::signature>(p, st->signature);
  Get<st_layout::relativePathName>(p, st->relativePathName);
  Get<st_layout::longName>(p, st->longName);
  Get<st_layout::level>(p, st->level);
  Get<st_layout::time>(p, st->time);
  Get<st_layout::fSize>(p, st->fSize);
  Get<st_layout::ulCatalogChunkNum>(p, st->ulCatalogChunkNum);
  Get<st_layout::ulCatalogChunkOffset>(p, st->ulCatalogChunkOffset);
  Get<st_layout::ulBackQFAChunkNum>(p, st->ulBackQFAChunkNum);
  Get<st_layout::ucReserved>(p, st->ucReserved);
  return 0;
}

// ---- Unix information record -----------------------------------------------------------------

int PackUStat(const u_stat& us, std::span<uint8_t> out) {
  // Each of the ten fields is a 32-bit little-endian integer, and together they fill the 40 bytes
  // without gaps.
  if (out.size() < U_STAT_SIZE) return -1;
  uint8_t* p = out.data();
  Put<ustat_layout::dev>(p, us.dev);
  Put<ustat_layout::ino>(p, us.ino);
  Put<ustat_layout::mode>(p, us.mode);
  Put<ustat_layout::nlink>(p, us.nlink);
  Put<ustat_layout::uid>(p, us.uid);
  Put<ustat_layout::gid>(p, us.gid);
  Put<ustat_layout::rdev>(p, us.rdev);
  Put<ustat_layout::atime>(p, us.atime);
  Put<ustat_layout::mtime>(p, us.mtime);
  Put<ustat_layout::h_ino>(p, us.h_ino);
  return 0;
}

int UnpackUStat(std::span<const uint8_t> in, u_stat* us) {
  // The output is written only after both checks, so on -1 the caller's record keeps its earlier
  // contents.
  if (us == nullptr || in.size() < U_STAT_SIZE) return -1;
  const uint8_t* p = in.data();
  Get<ustat_layout::dev>(p, us->dev);
  Get<ustat_layout::ino>(p, us->ino);
  Get<ustat_layout::mode>(p, us->mode);
  Get<ustat_layout::nlink>(p, us->nlink);
  Get<ustat_layout::uid>(p, us->uid);
  Get<ustat_layout::gid>(p, us->gid);
  Get<ustat_layout::rdev>(p, us->rdev);
  Get<ustat_layout::atime>(p, us->atime);
  Get<ustat_layout::mtime>(p, us->mtime);
  Get<ustat_layout::h_ino>(p, us->h_ino);
  return 0;
}

// The record is filled completely even when bits are returned, so the result is a report of lost
// information and not a failure. Uid, gid and mode are converted without a check.
unsigned FillUStat(const struct stat& st, u_stat* us) {
  unsigned narrowed = USTAT_FIT;
  // Widening to 64 bits first lets the comparisons below work whatever the width of the platform's
  // stat types.
  const uint64_t dev = st.st_dev, rdev = st.st_rdev, ino = st.st_ino;
  const uint64_t nlink = st.st_nlink;
  if (dev > UINT32_MAX) narrowed |= USTAT_DEV_TOO_BIG;
  if (rdev > UINT32_MAX) narrowed |= USTAT_RDEV_TOO_BIG;
  if (nlink > UINT32_MAX) narrowed |= USTAT_NLINK_TOO_BIG;
  bool clamped = false;
  // A time before 1970 is negative and stored as 0; one beyond 0xFFFFFFFF is stored as that
  // maximum.
  us->atime = ClampToU32(st.st_atime, &clamped);
  if (clamped) narrowed |= USTAT_ATIME_RANGE;
  // Without this reset an out-of-range access time would also be reported against the modification
  // time.
  clamped = false;
  us->mtime = ClampToU32(st.st_mtime, &clamped);
  if (clamped) narrowed |= USTAT_MTIME_RANGE;
  us->dev = static_cast<uint32_t>(dev);
  // Inode 0x123456789 is split into ino 0x23456789 and h_ino 1, so a large inode number loses
  // nothing and needs no result bit.
  us->ino = static_cast<uint32_t>(ino);
  us->h_ino = static_cast<uint32_t>(ino >> 32);
  us->mode = static_cast<uint32_t>(st.st_mode);
  // The link count saturates, whereas oversized device numbers above keep their low 32 bits.
  us->nlink = nlink > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(nlink);
  us->uid = static_cast<uint32_t>(st.st_uid);
  us->gid = static_cast<uint32_t>(st.st_gid);
  us->rdev = static_cast<uint32_t>(rdev);
  return narrowed;
}

// ---- Stream header ------------------------------------------------------------------------------

int MyPackStreamHeader(STREAM_HEADER* sh, uint32_t id, uint32_t attributes, uint32_t sizeLow,
                       uint32_t sizeHigh, uint32_t nameSize, uint32_t streamClass,
                       uint32_t flags) {
  if (sh == nullptr) return -1;
  *sh = STREAM_HEADER{};
  // The fields are held in host order, so the header must go through SwapStreamHeader before its
  // bytes are written out. Nothing checks that the sizes agree with the data that follow.
  sh->dwSignature = STREAM_HEADER_SIGNATURE;
  sh->dwStreamID = id;
  sh->dwStreamAttributes = attributes;
  sh->dwStreamSizeLow = sizeLow;
  sh->dwStreamSizeHigh = sizeHigh;
  sh->dwStreamNameSize = nameSize;
  sh->dwStreamClass = streamClass;
  sh->dwStreamFlags = flags;
  return 0;
}

int SwapStreamHeader(const STREAM_HEADER* in, std::span<uint8_t> out) {
  // The two overloads differ in direction: this one takes a structure and fills bytes, the other
  // takes bytes and fills a structure.
  if (in == nullptr || out.size() < STREAM_HEADER_SIZE) return -1;
  uint8_t* p = out.data();
  Put<stream_layout::dwSignature>(p, in->dwSignature);
  Put<stream_layout::dwStreamID>(p, in->dwStreamID);
  Put<stream_layout::dwStreamAttributes>(p, in->dwStreamAttributes);
  Put<stream_layout::dwStreamSizeLow>(p, in->dwStreamSizeLow);
  Put<stream_layout::dwStreamSizeHigh>(p, in->dwStreamSizeHigh);
  Put<stream_layout::dwStreamNameSize>(p, in->dwStreamNameSize);
  Put<stream_layout::dwStreamClass>(p, in->dwStreamClass);
  Put<stream_layout::dwStreamFlags>(p, in->dwStreamFlags);
  return 0;
}

int SwapStreamHeader(std::span<const uint8_t> in, STREAM_HEADER* out) {
  // The signature is stored as read, not verified. A header from a big-endian writer therefore
  // arrives with reversed values, which SameInEitherOrder can recognise.
  if (out == nullptr || in.size() < STREAM_HEADER_SIZE) return -1;
  const uint8_t* p = in.data();
  Get<stream_layout::dwSignature>(p, out->dwSignature);
  Get<stream_layout::dwStreamID>(p, out->dwStreamID);
  Get<stream_layout::dwStreamAttributes>(p, out->dwStreamAttributes);
  Get<stream_layout::dwStreamSizeLow>(p, out->dwStreamSizeLow);
  Get<stream_layout::dwStreamSizeHigh>(p, out->dwStreamSizeHigh);
  Get<stream_layout::dwStreamNameSize>(p, out->dwStreamNameSize);
  Get<stream_layout::dwStreamClass>(p, out->dwStreamClass);
  Get<stream_layout::dwStreamFlags>(p, out->dwStreamFlags);
  return 0;
}

// The field is packed little-endian like every other; holding the reversed
// value puts the hole length on media most significant byte first.
int SetSparseHoleLength(STREAM_HEADER* sh, uint32_t hole) {
  if (sh == nullptr || hole > SPARSE_HOLE_MAX) return -1;
  // A hole of 65,536 (0x00010000) is held as 0x00000100, which SwapStreamHeader writes as the
  // bytes 00 01 00 00. This overwrites the attributes, so the field cannot carry flags as well.
  sh->dwStreamAttributes = ReverseBytes32(hole);
  return 0;
}

uint32_t GetSparseHoleLength(const STREAM_HEADER& sh) {
  // Reversing twice restores the value, so the same helper serves both directions. The stream id
  // is not checked; the result is a hole length only if the header belongs to a sparse block.
  return ReverseBytes32(sh.dwStreamAttributes);
}

// ---- File trailer -----------------------------------------------------------------------------------

void InitFileTrailer(FILE_TRAILER* ft, uint8_t status, uint32_t checksum) {
  *ft = FILE_TRAILER{};
  ft->signature = FILE_TRAILER_SIGNATURE;
  ft->status = status;
  // The checksum lives inside relativePathName, so it has to be set after the structure is
  // cleared, or it would be wiped.
  SetTrailerChecksum(ft, checksum);
}

int PackFileTrailer(const FILE_TRAILER& ft, std::span<uint8_t> out) {
  if (out.size() < FILE_TRAILER_SIZE) return -1;
  uint8_t* p = out.data();
  Put<ft_layout::signature>(p, ft.signature);
  // This copy carries the checksum along in its last four bytes, media bytes 250..253, so there is
  // no separate Put for it.
  Put<ft_layout::relativePathName>(p, ft.relativePathName);
  Put<ft_layout::status>(p, ft.status);
  Put<ft_layout::reserved>(p, ft.reserved);
  return 0;
}

int UnpackFileTrailer(std::span<const uint8_t> in, FILE_TRAILER* ft) {
  if (ft == nullptr || in.size() < FILE_TRAILER_SIZE) return -1;
  const uint8_t* p = in.data();
  Get<ft_layout::signature>(p, ft->signature);
  // The checksum comes in with these bytes, still in media order; GetTrailerChecksum does the
  // conversion.
  Get<ft_layout::relativePathName>(p, ft->relativePathName);
  Get<ft_layout::status>(p, ft->status);
  Get<ft_layout::reserved>(p, ft->reserved);
  return 0;
}

// relativePathName holds media bytes, so the checksum inside is little-endian.
constexpr std::size_t kChecksumIndex = ft_layout::checksum.offset - ft_layout::relativePathName.offset;

uint32_t GetTrailerChecksum(const FILE_TRAILER& ft) {
  // The index is 250 - 4 = 246, so bytes 246..249 of the array are read. The field has no
  // alignment guarantee, hence the byte-wise helper.
  return dz::get_le32(ft.relativePathName + kChecksumIndex);
}

void SetTrailerChecksum(FILE_TRAILER* ft, uint32_t checksum) {
  dz::put_le32(ft->relativePathName + kChecksumIndex, checksum);
}

// ---- Volume header ---------------------------------------------------------------------------------

std::string GetVolumeName(std::span<const uint8_t> vh) {
  // Only the first 70 bytes are needed, not the full 520. An empty result can mean a short header
  // as well as an empty name.
  if (vh.size() < vh_layout::volumeName.end()) return {};
  return RecordString(reinterpret_cast<const char*>(vh.data() + vh_layout::volumeName.offset),
                      vh_layout::volumeName.size);
}

uint16_t GetVolumeRandomID(std::span<const uint8_t> vh) {
  // 32 bytes are enough here. A stored id of 0 cannot be told from a header that is too short.
  if (vh.size() < vh_layout::randomID.end()) return 0;
  uint16_t id;  // the job keeps the header's integers in host order
  std::memcpy(&id, vh.data() + vh_layout::randomID.offset, sizeof id);
  return id;
}

// ---- Strings in fixed fields -------------------------------------------------------------------------

int CopyRecordString(char* field, std::size_t fieldSize, std::string_view text) {
  // A field of size 0 has no room even for the terminator, and fieldSize - 1 below would wrap
  // around to a huge count.
  if (field == nullptr || fieldSize == 0) return -1;
  // For a field of 8, a text of 7 characters fits and gives 0; one of 10 is cut to 7 and gives -1,
  // with the shortened text still stored.
  const std::size_t n = std::min(text.size(), fieldSize - 1);
  std::memcpy(field, text.data(), n);
  // At least one byte remains to be cleared, which provides the terminator, and no earlier
  // contents of the field survive behind the text.
  std::memset(field + n, 0, fieldSize - n);
  return text.size() > n ? -1 : 0;
}

std::string RecordString(const char* field, std::size_t fieldSize) {
  // A field without a NUL yields all fieldSize characters, so unterminated fields from the media
  // can be read without running past their end.
  return std::string(field, strnlen(field, fieldSize));
}
