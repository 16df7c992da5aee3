// tar and cpio member codec: see tar_cpio.h.
#include "tape/tar_cpio.h"

#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "messages/mbstring.h"

UIDC** uidtb = nullptr;
GIDC** gidtb = nullptr;
HRDLNK** ltab = nullptr;
DEVT** dtab = nullptr;
unsigned long pwopn = 0, gropn = 0;
dev_t lastdev = 0;

namespace {

// Makes an array of null buckets. A failure is remembered in *failed, so later calls return null
// at once instead of trying the allocation again.
template <class T>
T** MakeTable(int buckets, bool* failed) {
  if (*failed) return nullptr;
  T** t = new (std::nothrow) T*[buckets]();
  if (!t) *failed = true;
  return t;
}

// One flag per table, set for good. uidFail and gidFail also stop CachedName from allocating
// further slots after one allocation has failed.
bool uidFail = false, gidFail = false, linkFail = false, devFail = false;

// Tables already made survive the failure of a later one, and a repeated call keeps them. Only
// cpio makes the device table, and without it map_dev leaves device and inode as they are.
int TablesFor(bool cpio) {
  if (!ltab) ltab = MakeTable<HRDLNK>(LINK_BUCKETS, &linkFail);
  if (!uidtb) uidtb = MakeTable<UIDC>(UID_BUCKETS, &uidFail);
  if (!gidtb) gidtb = MakeTable<GIDC>(GID_BUCKETS, &gidFail);
  if (cpio && !dtab) dtab = MakeTable<DEVT>(DEV_BUCKETS, &devFail);
  if (!ltab || !uidtb || !gidtb || (cpio && !dtab)) {
    snprintf(TmpMesg, 256, "no memory for the %s tables", cpio ? "cpio" : "tar");
    return -1;
  }
  return 0;
}

// Byte positions of the terminator forms: {last byte, byte before it (-1 none)}.
struct Term { int last, before; };
// Indexed by term, so entry 0 is just a placeholder. Form 1 ends a field with a space and a NUL,
// form 3 with a NUL and a space, form 5 with one space.
constexpr Term kTerms[8] = {{0, -1}, {'\0', ' '}, {'\0', '0'}, {' ', '\0'}, {'0', '\0'}, {' ', -1}, {'0', -1}, {'\0', -1}};

// Puts the terminator down first, then the digits from right to left. Mode 0100644 with len 8 and
// form 1 gives "100644", a space and a NUL. Six digits are left there, so the largest value is
// 0777777 (262143); len 12 with form 5 leaves eleven, enough for 8 GiB - 1.
int PutOctal(uint64_t val, char* str, int len, int term, int sep) {
  if (term < 1 || term > 7 || len < 2) return -1;
  const Term& t = kTerms[term];
  int end;
  str[len - 1] = char(t.last);
  if (t.before >= 0) {
    if (len < 3) return -1;
    str[len - 2] = char(t.before);
    end = len - 3;
  } else {
    end = len - 2;
  }
  int i = end;
  // The body runs once even for 0, so a zero value still gets a digit when the fill is spaces.
  do {
    str[i--] = char('0' + (val & 7));
    val >>= 3;
  } while (i >= 0 && val);
  while (i >= 0) str[i--] = sep ? ' ' : '0';
  return val ? -1 : 0;
}

// Unlike PutOctal it leaves no terminator, so a 6-byte field holds values up to 0777777. A base
// other than 16 is taken as 8.
int PutDigits(uint64_t val, char* str, int len, int base) {
  static const char kDigits[] = "0123456789abcdef";
  const unsigned b = base == 16 ? 16 : 8;
  for (int i = len - 1; i >= 0; --i) {
    str[i] = kDigits[val % b];
    val /= b;
  }
  return val ? -1 : 0;
}

// Needs no terminator, because len bounds the scan: "000644", a space and a NUL read as 0644. A
// field without digits gives 0, which cannot be told from a stored 0.
uint64_t GetDigits(const char* str, int len, int base) {
  int i = 0;
  while (i < len && (str[i] == ' ' || str[i] == '0')) ++i;
  uint64_t v = 0;
  for (; i < len; ++i) {
    const char c = str[i];
    unsigned d;
    if (c >= '0' && c <= '7') d = unsigned(c - '0');
    else if (base == 16 && c >= '8' && c <= '9') d = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else break;
    v = v * (base == 16 ? 16 : 8) + d;
  }
  return v;
}

// The tar and cpio F are distinct types, so the overload follows from the field constant. The char
// pointer suits the text and number helpers.
char* Field(unsigned char* h, tar_field::F f) { return reinterpret_cast<char*>(h + f.offset); }
const char* Field(const unsigned char* h, tar_field::F f) { return reinterpret_cast<const char*>(h + f.offset); }
char* Field(unsigned char* h, cpio_field::F f) { return reinterpret_cast<char*>(h + f.offset); }
const char* Field(const unsigned char* h, cpio_field::F f) { return reinterpret_cast<const char*>(h + f.offset); }

// Callers must look at the result: on overflow the field already holds the low digits, which look
// like a valid smaller number.
template <class F>
int Oct(unsigned char* h, F f, uint64_t v, int term) { return off_oct(v, Field(h, f), f.size, term, 0); }
template <class F>
uint64_t Num(const unsigned char* h, F f) { return asc_off(Field(h, f), f.size, 8); }

// The link text of a symbolic link named by a member name (taken as absolute).
int ReadLinkText(const char* fname, char* out) {
  char path[PATH_MAX + 2];
  snprintf(path, sizeof path, "%s%s", fname[0] == '/' ? "" : "/", fname);
  ssize_t n = readlink(path, out, TARCPIO_TEXT_MAX);
  if (n < 0) return -1;
  // readlink reports no truncation, so a result that fills the whole limit counts as cut. The
  // longest text accepted is therefore 3071 bytes, which leaves room for the terminator.
  if (n >= TARCPIO_TEXT_MAX) {  // never store a target cut short
    errno = ENAMETOOLONG;
    return -1;
  }
  out[n] = '\0';
  return int(n);
}

int KindOf(mode_t m) {
  if (S_ISFIFO(m)) return 7;
  if (S_ISCHR(m)) return 2;
  if (S_ISDIR(m)) return 1;
  if (S_ISBLK(m)) return 3;
  if (S_ISREG(m)) return 4;
  if (S_ISLNK(m)) return 5;
  if (S_ISSOCK(m)) return 6;
  return 0;
}

// A cache with one slot per bucket and no chains: a colliding id simply replaces the old one. Uids
// 1000 and 1317 both fall into bucket 49 of 317 and evict each other. The returned text therefore
// lasts only until another id of its bucket is looked up, and the caller has to copy it.
template <class E, class Id, class Lookup>
const char* CachedName(E** table, Id E::*idOf, int buckets, bool* fail, unsigned long* counter, Id id, int frc,
                       Lookup lookup) {
  static char uncached[32];
  if (!table) return "";
  E*& slot = table[id % Id(buckets)];
  // Ids without a name are hits too (valid 2), so an unknown owner of many files does not cost a
  // database lookup for each one.
  if (slot && slot->valid > 0 && slot->*idOf == id) return frc || slot->valid == 1 ? slot->name : "";
  ++*counter;
  if (!slot && !*fail) {
    slot = new (std::nothrow) E{};
    if (!slot) *fail = true;
  }
  const char* found = lookup(id);
  if (!slot) {
    // Without a slot the name passes through one static buffer, which the next lookup of this kind
    // overwrites.
    l_UAG_strncpy(uncached, found ? found : "", 31);
    uncached[31] = '\0';
    return uncached;
  }
  slot->*idOf = id;
  if (found) {
    zf_UAG_strncpy(slot->name, found, 31);
    slot->name[31] = '\0';
    slot->valid = 1;
    return slot->name;
  }
  // The number is stored as text even when frc is 0, so that a later hit with frc set finds it
  // ready.
  snprintf(slot->name, sizeof slot->name, "%u", unsigned(id));
  slot->valid = 2;
  return frc ? slot->name : "";
}

}  // namespace

int InitialTar() { return TablesFor(false); }
int InitialCpio() { return TablesFor(true); }

// ---- Text and numbers ----------------------------------------------------------------------------

int l_UAG_strncpy(char* dest, const char* src, int len) {
  int i = 0;
  // The length is tested before the byte is read, so src may be a header field that is filled to
  // its end and has no terminator.
  for (; i < len && src[i]; ++i) dest[i] = src[i];
  if (i < len) dest[i] = '\0';
  return i;
}

void zf_UAG_strncpy(char* dest, const char* src, int len) {
  int i = 0;
  for (; i < len && src[i]; ++i) dest[i] = src[i];
  for (; i < len; ++i) dest[i] = '\0';
}

int ul_oct(unsigned long val, char* str, int len, int term, int sep) { return PutOctal(val, str, len, term, sep); }
int off_oct(uint64_t val, char* str, int len, int term, int sep) { return PutOctal(val, str, len, term, sep); }
int ul_asc(unsigned long val, char* str, int len, int base) { return PutDigits(val, str, len, base); }
int off_asc(uint64_t val, char* str, int len, int base) { return PutDigits(val, str, len, base); }
unsigned long asc_ul(const char* str, int len, int base) { return (unsigned long)GetDigits(str, len, base); }
uint64_t asc_off(const char* str, int len, int base) { return GetDigits(str, len, base); }

const char* name_split(const char* name, int len) {
  if (len <= tar_field::name.size) return name;
  if (len > TAR_NAME_MAX) return nullptr;
  // Resets mblen's conversion state, so that an earlier scan cannot affect this one.
  mblen(nullptr, 0);
  int k = -1;
  for (int i = 0; i < len;) {
    // Steps by whole characters of the current locale, because in some encodings the second byte
    // of a character can equal '/'. Bytes that form no valid character are passed one at a time.
    int n = mblen(name + i, size_t(len - i < 5 ? len - i : 5));
    if (n <= 0) n = 1;
    // The first slash far enough to the right is taken, as a later one would only lengthen the
    // prefix. In a 150-byte name with a slash at 60, the prefix gets 60 bytes and the name 89; the
    // slash itself is not stored.
    if (n == 1 && name[i] == '/' && i >= len - tar_field::name.size) {
      k = i;
      break;
    }
    i += n;
  }
  if (k <= 0 || k > tar_field::prefix.size) return nullptr;
  return name + k + 1;
}

unsigned tar_chksm(const unsigned char* blk, int len) {
  // The checksum field counts as eight spaces, 8 * 32 = 256, whatever it holds. The same sum thus
  // comes out before the field is filled and when a reader checks it.
  unsigned sum = 8 * ' ';
  for (int i = 0; i < len && i < tar_field::chksum.offset; ++i) sum += blk[i];
  for (int i = tar_field::chksum.offset + tar_field::chksum.size; i < len; ++i) sum += blk[i];
  return sum;
}

const char* name_uid(uid_t uid, int frc) {
  if (!uidtb) uidtb = MakeTable<UIDC>(UID_BUCKETS, &uidFail);
  return CachedName(uidtb, &UIDC::uid, UID_BUCKETS, &uidFail, &pwopn, uid, frc, [](uid_t id) -> const char* {
    // getpwuid returns storage that its next call may overwrite; CachedName copies the name at
    // once.
    struct passwd* pw = getpwuid(id);
    return pw ? pw->pw_name : nullptr;
  });
}

const char* name_gid(gid_t gid, int frc) {
  if (!gidtb) gidtb = MakeTable<GIDC>(GID_BUCKETS, &gidFail);
  return CachedName(gidtb, &GIDC::gid, GID_BUCKETS, &gidFail, &gropn, gid, frc,
                    [](gid_t id) -> const char* {
                      struct group* gr = getgrgid(id);
                      return gr ? gr->gr_name : nullptr;
                    });
}

// ---- Tables of a session -----------------------------------------------------------------------------

int chk_lnk(struct stat* ss, int* type, int* nlen, char* ln_name, const char* fname) {
  // Directories have several links by nature, through "." and their subdirectories, and are not
  // hard-linked names.
  if (S_ISDIR(ss->st_mode) || ss->st_nlink < 2) return 0;
  if (!ltab) return -1;
  HRDLNK** link = &ltab[ss->st_ino % LINK_BUCKETS];
  // link trails e and points at the pointer that leads to it, so an entry can be unhooked at the
  // head or in the middle of a chain alike. Inode numbers repeat across devices, so both must
  // match.
  for (HRDLNK* e = *link; e; link = &e->fow, e = e->fow) {
    if (e->ino != ss->st_ino || e->dev != ss->st_dev) continue;
    *nlen = l_UAG_strncpy(ln_name, e->name, TARCPIO_TEXT_MAX + 1);
    ln_name[*nlen <= TARCPIO_TEXT_MAX ? *nlen : TARCPIO_TEXT_MAX] = '\0';
    *type = *type == 4 ? 9 : 8;
    // nlink counts the names still expected, the first included. A file with 3 links starts at 3,
    // drops to 2 at its second name, and at the third reaches 1 and is freed. Entries whose other
    // names are never met stay in the table.
    if (--e->nlink <= 1) {
      *link = e->fow;
      free(e->name);
      delete e;
    }
    return 1;
  }
  HRDLNK* e = new (std::nothrow) HRDLNK{};
  if (!e) return -1;
  // The record needs its own copy of the name, since the caller's buffer may be gone when a later
  // name arrives. It comes from strdup and is released with free, while the record itself uses new
  // and delete.
  e->name = strdup(fname);
  if (!e->name) {
    delete e;
    return -1;
  }
  e->dev = ss->st_dev;
  e->ino = ss->st_ino;
  e->nlink = ss->st_nlink;
  e->fow = ltab[ss->st_ino % LINK_BUCKETS];
  ltab[ss->st_ino % LINK_BUCKETS] = e;
  return 0;
}

namespace {

// dtab must exist, which map_dev checks before it calls here or AddDev.
DEVT* FindDev(dev_t dev) {
  for (DEVT* d = dtab[dev % DEV_BUCKETS]; d; d = d->fow)
    if (d->dev == dev) return d;
  return nullptr;
}

DEVT* AddDev(dev_t dev) {
  DEVT* d = new (std::nothrow) DEVT{dev, nullptr, nullptr};
  if (!d) return nullptr;
  d->fow = dtab[dev % DEV_BUCKETS];
  dtab[dev % DEV_BUCKETS] = d;
  return d;
}

// Records that inodes of device d with these high bits are written under the number dev.
bool AddList(DEVT* d, unsigned long bits, dev_t dev) {
  DLIST* l = new (std::nothrow) DLIST{bits, dev, d->list};
  if (!l) return false;
  d->list = l;
  return true;
}

}  // namespace

// Moves the high inode bits that do not fit into the choice of device number, so that cut inodes
// stay apart. If inode 0x40001 on device 5 comes first, its high bits 0x40000 get device 1 and the
// inode becomes 1, while inode 7 of device 5 keeps both numbers. When no number or memory is left,
// the status stays unchanged and the overflow shows when the header fields are written.
int map_dev(struct stat* ss, const char* /*fname*/, unsigned long dev_mask, unsigned long ino_mask) {
  if (!dtab) return 0;
  const unsigned long bits = (unsigned long)(ss->st_ino & ~ino_mask);
  DEVT* d = FindDev(ss->st_dev);
  if (d) {
    // High bits seen before on this device must get the same number again, or two names of one
    // file would look like different files.
    for (DLIST* l = d->list; l; l = l->fow) {
      if (l->trunc_bits == bits) {
        ss->st_dev = l->dev;
        ss->st_ino &= ino_mask;
        return 0;
      }
    }
  } else {
    const bool devCut = (ss->st_dev & ~dev_t(dev_mask)) != 0;
    const bool inoCut = bits != 0;
    // Both values fit and the device has no record, so nothing needs renumbering.
    if (!devCut && !inoCut) return 0;
    d = AddDev(ss->st_dev);
    if (!d) return 0;
    // Only the inode is cut: this device's inodes without high bits keep
    // its real number.
    if (!devCut && !AddList(d, 0, ss->st_dev)) return 0;
  }
  // A new number for this device and these inode bits.
  for (;;) {
    // The search goes on from the last number handed out and skips numbers that have a record. It
    // gives up at 0 or above the mask.
    ++lastdev;
    if (lastdev == 0 || (lastdev & ~dev_t(dev_mask)) != 0) return 0;
    if (!FindDev(lastdev)) break;
  }
  // The new number is entered as a device too. If a real device with that number turns up later,
  // it is found with an empty list and is renumbered itself.
  if (!AddDev(lastdev) || !AddList(d, bits, lastdev)) return 0;
  ss->st_dev = lastdev;
  ss->st_ino &= ino_mask;
  return 0;
}

// ---- Building --------------------------------------------------------------------------------------

int UagBuildTarHeader(unsigned char* tarhd, struct stat* ss, const char* fname, int* pad) {
  using namespace tar_field;
  *pad = 0;
  int kind = KindOf(ss->st_mode);
  // ustar has no type flag for sockets, and a mode of unknown type is refused in the same way.
  if (kind == 6 || kind == 0) return 17;
  char link[TARCPIO_TEXT_MAX + 2];
  link[0] = '\0';
  int linkLen = 0;
  if (kind == 5) {
    linkLen = ReadLinkText(fname, link);
    if (linkLen < 0) return 18;
  }
  char member[TARCPIO_TEXT_MAX + 2];
  // A name over the limit is cut here, but what remains is still far above TAR_NAME_MAX, so
  // name_split refuses it and no cut name is stored.
  int len = l_UAG_strncpy(member, fname, TARCPIO_TEXT_MAX + 1);
  member[len] = '\0';
  // This can turn kind into 8 or 9 and replace the link text with the first name. A symbolic link
  // that is itself hard-linked thus becomes a hard-link entry, so the length check has to come
  // afterwards.
  if (chk_lnk(ss, &kind, &linkLen, link, member) < 0) return -1;
  if ((kind == 5 || kind == 8 || kind == 9) && linkLen > TAR_LINK_MAX) return 19;

  const char* start = name_split(member, len);
  if (!start) return 20;
  // start - 1 is the slash at the split, so the prefix is stored without it and the reader puts it
  // back.
  if (start != member) zf_UAG_strncpy(Field(tarhd, prefix), member, int(start - 1 - member));
  zf_UAG_strncpy(Field(tarhd, name), start, tar_field::name.size);

  // Collects overflow from the fields below, so that one test at the end can reject the header. A
  // file size that is too large returns separately as 21.
  bool over = false;
  switch (kind) {
    case 1:
      tarhd[typeflag.offset] = '5';
      over |= Oct(tarhd, size, 0, 5) != 0;
      break;
    case 2:
    case 3:
      tarhd[typeflag.offset] = kind == 2 ? '3' : '4';
      // The header keeps 8 bits of each: a larger number is refused rather
      // than stored as another device.
      if (major(ss->st_rdev) > 0xFF || minor(ss->st_rdev) > 0xFF) return 22;
      // With both parts at most 255, the device number is major << 8 | minor: 0x801 gives major 8
      // and minor 1.
      over |= Oct(tarhd, devmajor, (ss->st_rdev >> 8) & 0xFF, 3) != 0;
      over |= Oct(tarhd, devminor, ss->st_rdev & 0xFF, 3) != 0;
      over |= Oct(tarhd, size, 0, 5) != 0;
      break;
    case 5:
    case 8:
    case 9:
      tarhd[typeflag.offset] = kind == 5 ? '2' : '1';
      // A text of exactly 100 bytes fills the field without a terminator, which the format allows
      // and takeLink copes with.
      zf_UAG_strncpy(Field(tarhd, linkname), link, linkname.size);
      over |= Oct(tarhd, size, 0, 5) != 0;
      break;
    case 7:
      tarhd[typeflag.offset] = '6';
      over |= Oct(tarhd, size, 0, 5) != 0;
      break;
    default:  // 4
      tarhd[typeflag.offset] = '0';
      *pad = int((TAR_BLOCK - uint64_t(ss->st_size) % TAR_BLOCK) % TAR_BLOCK);
      // The padding set above fills the last block: 1000 bytes leave 488 in the second block and
      // need 24 more, while 1024 need none.
      if (Oct(tarhd, size, uint64_t(ss->st_size), 5) != 0) return 21;
      break;
  }
  if (kind != 2 && kind != 3) {
    over |= Oct(tarhd, devmajor, 0, 1) != 0;
    over |= Oct(tarhd, devminor, 0, 1) != 0;
  }
  over |= Oct(tarhd, mode, ss->st_mode, 1) != 0;
  over |= Oct(tarhd, uid, ss->st_uid, 1) != 0;
  over |= Oct(tarhd, gid, ss->st_gid, 1) != 0;
  // The field has no sign, so a time before 1970 counts as an overflow.
  over |= ss->st_mtime < 0 || Oct(tarhd, mtime, uint64_t(ss->st_mtime), 5) != 0;
  // Six bytes take the terminating NUL along, while the version's two digits have none.
  memcpy(Field(tarhd, magic), "ustar", 6);
  memcpy(Field(tarhd, version), "00", 2);
  zf_UAG_strncpy(Field(tarhd, uname), name_uid(ss->st_uid, 0), uname.size);
  zf_UAG_strncpy(Field(tarhd, gname), name_gid(ss->st_gid, 0), gname.size);
  // Has to stay the last field written, since the sum covers all the others. Form 3 gives six
  // digits, a NUL and a space.
  over |= Oct(tarhd, chksum, tar_chksm(tarhd, TAR_HEADER_USED), 3) != 0;
  if (over) return 22;
  // A later name of a regular file has kind 9 by now, so it too returns 1 and its data are not
  // written again.
  return kind == 4 ? 0 : 1;
}

int UagBuildCpioHeader(unsigned char* cpiohd, struct stat* ss, const char* fname, char* lnkname, int* type) {
  using namespace cpio_field;
  *type = 0;
  lnkname[0] = '\0';
  const int kind = KindOf(ss->st_mode);
  int linkLen = 0;
  if (kind == 5) {
    linkLen = ReadLinkText(fname, lnkname);
    if (linkLen < 0) return 17;
  }
  *type = kind;
  // This changes the caller's status, as does clearing st_rdev below. Code that needs the real
  // device and inode must save them first.
  map_dev(ss, fname, CPIO_FIELD_MASK, CPIO_FIELD_MASK);
  // Name and terminator are rounded up to a multiple of 4: "abc" takes 4 bytes, "abcd" 8. The
  // stored size includes this padding, and link texts are sized the same way.
  const uint64_t nameSize = (strlen(fname) + 1 + 3) / 4 * 4;
  if (kind != 2 && kind != 3) ss->st_rdev = 0;
  uint64_t fileSize = 0;
  if (kind == 5) fileSize = (uint64_t(linkLen) + 1 + 3) / 4 * 4;
  if (kind == 4) {
    fileSize = uint64_t(ss->st_size);
    // Tried here ahead of the common check, so that a file too large gives 18 and not 19. Eleven
    // octal digits hold up to 8 GiB - 1.
    if (off_asc(fileSize, Field(cpiohd, filesize), filesize.size, 8) != 0) return 18;
  }
  auto put = [&](F f, uint64_t v) { return off_asc(v, Field(cpiohd, f), f.size, 8) != 0; };
  memcpy(Field(cpiohd, magic), "070707", 6);
  // A wrong name or data size would make a reader lose the start of the next entry, so these end
  // the build. The fields below only set a bit and keep their low digits.
  if (put(nlink, ss->st_nlink) || put(namesize, nameSize) || put(filesize, fileSize)) return 19;
  int bits = 0;
  if (put(dev, ss->st_dev)) bits |= 0x1;
  if (put(ino, ss->st_ino)) bits |= 0x10;
  if (put(mode, ss->st_mode)) bits |= 0x100;
  if (put(uid, ss->st_uid)) bits |= 0x1000;
  if (put(gid, ss->st_gid)) bits |= 0x10000;
  if (put(rdev, ss->st_rdev)) bits |= 0x100000;
  if (ss->st_mtime < 0 || put(mtime, uint64_t(ss->st_mtime))) bits |= 0x1000000;
  return bits;
}

int BuildCpioTrailer(unsigned char out[88]) {
  using namespace cpio_field;
  // The zeros also supply the name's terminator and padding: 10 letters, 1 NUL and 1 more byte
  // make the 12 stored as namesize, and 76 + 12 = 88.
  memset(out, 0, 88);
  memcpy(out, "070707", 6);
  for (F f : {dev, ino, mode, uid, gid, nlink, rdev, mtime, filesize})
    off_asc(0, Field(out, f), f.size, 8);
  off_asc(12, Field(out, namesize), namesize.size, 8);
  memcpy(out + CPIO_HDR, "TRAILER!!!", 10);
  return 88;
}

// ---- Reading -------------------------------------------------------------------------------------

int ustar_id(const unsigned char* blk, int size) {
  if (!blk || size < TAR_HEADER_USED) return -1;
  // A block that begins with a zero byte is either wholly zero or not a header, so an entry with
  // an empty name field is refused.
  if (blk[0] == 0) {
    for (int i = 0; i < size; ++i)
      if (blk[i]) return -1;
    return 10;
  }
  // Compares five bytes only, so headers with something other than a NUL after "ustar" pass as
  // well. The checksum decides then.
  if (memcmp(blk + tar_field::magic.offset, "ustar", 5) != 0) return -1;
  return Num(blk, tar_field::chksum) == tar_chksm(blk, TAR_HEADER_USED) ? 0 : -1;
}

int UagReadTarHeader(const unsigned char* tarhd, struct stat* sbuf, char* fname, char* lnkname, int* pad,
                     uint64_t* skip, int* type) {
  using namespace tar_field;
  // Nothing is stored until the block has passed as a header; for 10 or -1 the out-values keep
  // their old contents.
  int r = ustar_id(tarhd, TAR_BLOCK);
  if (r != 0) return r;
  *pad = 0;
  *skip = 0;
  lnkname[0] = '\0';
  // Both fields may lack a terminator. At most 155 + 1 + 100 bytes and the final NUL are written,
  // the 257 that fname must hold.
  int n = l_UAG_strncpy(fname, Field(tarhd, prefix), prefix.size);
  if (n > 0) fname[n++] = '/';
  n += l_UAG_strncpy(fname + n, Field(tarhd, name), tar_field::name.size);
  fname[n] = '\0';

  memset(sbuf, 0, sizeof *sbuf);
  // Keeps the permission, set-id and sticky bits. The file type comes from the type flag below,
  // not from the stored mode.
  sbuf->st_mode = mode_t(Num(tarhd, mode) & 0xFFF);
  sbuf->st_size = off_t(Num(tarhd, size) & INT64_MAX);
  sbuf->st_mtime = sbuf->st_atime = sbuf->st_ctime = time_t(Num(tarhd, mtime) & INT64_MAX);
  sbuf->st_uid = uid_t(Num(tarhd, uid));
  sbuf->st_gid = gid_t(Num(tarhd, gid));
  sbuf->st_nlink = 1;
  auto takeLink = [&] {
    int k = l_UAG_strncpy(lnkname, Field(tarhd, linkname), linkname.size);
    lnkname[k] = '\0';
  };
  switch (tarhd[typeflag.offset]) {
    // The flag does not tell what the first name was, so kinds 8 and 9 of the builder both come
    // back as 8. Skip and padding stay 0, whatever size the header states.
    case '1':
      *type = 8;
      sbuf->st_mode |= S_IFREG;
      sbuf->st_nlink = 2;
      takeLink();
      break;
    case '2':
      *type = 5;
      sbuf->st_mode |= S_IFLNK;
      takeLink();
      break;
    case '3':
    case '4':
      *type = tarhd[typeflag.offset] == '3' ? 2 : 3;
      sbuf->st_mode |= *type == 2 ? S_IFCHR : S_IFBLK;
      // The same number as major << 8 | minor for the 8-bit values we write,
      // and the right device for the larger ones other writers store.
      sbuf->st_rdev = makedev((unsigned)Num(tarhd, devmajor), (unsigned)Num(tarhd, devminor));
      break;
    case '5':
      *type = 1;
      sbuf->st_mode |= S_IFDIR;
      sbuf->st_nlink = 2;
      // Directory names often end in a slash, which is removed here; a lone "/" is kept.
      if (n > 1 && fname[n - 1] == '/') fname[n - 1] = '\0';
      break;
    case '6':
      *type = 7;
      sbuf->st_mode |= S_IFIFO;
      break;
    // Flag '0', the NUL of older archives and flags not listed above all count as a regular file,
    // so their data are skipped by the stored size.
    default:
      *type = 4;
      sbuf->st_mode |= S_IFREG;
      *skip = uint64_t(sbuf->st_size);
      *pad = int((TAR_BLOCK - *skip % TAR_BLOCK) % TAR_BLOCK);
      break;
  }
  return 0;
}

int cpio_id(const unsigned char* blk, int size) {
  // The size is tested before the bytes are compared, so a short block is not read past its end.
  return blk != nullptr && size >= CPIO_HDR && memcmp(blk, "070707", 6) == 0 ? 0 : -1;
}

// Does not look at the magic, so cpio_id has to accept the block first. The name size is passed on
// unchecked, and the caller has to limit it before reading the name.
int UagReadCpioHeader(const unsigned char* cpiohd, struct stat* sbuf, int* n_nlen, int* ln_nlen, int* type) {
  using namespace cpio_field;
  memset(sbuf, 0, sizeof *sbuf);
  sbuf->st_dev = dev_t(Num(cpiohd, dev));
  sbuf->st_ino = ino_t(Num(cpiohd, ino));
  sbuf->st_mode = mode_t(Num(cpiohd, mode));
  sbuf->st_uid = uid_t(Num(cpiohd, uid));
  sbuf->st_gid = gid_t(Num(cpiohd, gid));
  sbuf->st_nlink = nlink_t(Num(cpiohd, nlink));
  sbuf->st_rdev = dev_t(Num(cpiohd, rdev));
  sbuf->st_mtime = sbuf->st_atime = sbuf->st_ctime = time_t(Num(cpiohd, mtime));
  sbuf->st_size = off_t(Num(cpiohd, filesize));
  *n_nlen = int(Num(cpiohd, namesize));
  const mode_t m = sbuf->st_mode;
  // A size past what an int holds is passed on as INT_MAX, which no caller accepts.
  *ln_nlen = S_ISLNK(m) && sbuf->st_size ? int(sbuf->st_size > INT_MAX ? INT_MAX : sbuf->st_size) : 0;
  if (S_ISDIR(m)) *type = 1;
  else if (S_ISLNK(m)) *type = 5;
  else if (S_ISSOCK(m)) *type = 6;
  else if (S_ISBLK(m)) *type = 3;
  else if (S_ISFIFO(m)) *type = 7;
  else if (S_ISCHR(m)) *type = 2;
  else {
    // Regular files and modes of unknown type both end up here; the type bits are replaced, so
    // that status and kind agree.
    sbuf->st_mode = (m & 0xFFF) | S_IFREG;
    *type = 4;
  }
  return 0;
}
