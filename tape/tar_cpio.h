// The tar (POSIX ustar) and cpio (portable ASCII, magic "070707") member
// codec: headers built from a file status, headers read back into one, and
// the tables a session keeps across its members (hard links, owner names,
// device renumbering for cpio's 18-bit fields).
//
// Entry kinds (the `type` out-values of builders and readers): 1 directory,
// 2 character device, 3 block device, 4 regular file, 5 symbolic link,
// 6 socket, 7 FIFO, 8 a later name of a hard-linked object that is not a
// regular file, 9 a later name of a hard-linked regular file.
//
// The tables live until the process ends; InitialTar and InitialCpio create
// those that do not exist yet and keep those that do.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// ---- Layout -------------------------------------------------------------------------------------

constexpr int TAR_BLOCK = 512;
constexpr int TAR_HEADER_USED = 500;  // HD_USTAR; the block's last 12 bytes stay zero
namespace tar_field {
struct F { int offset, size; };
constexpr F name{0, 100}, mode{100, 8}, uid{108, 8}, gid{116, 8}, size{124, 12}, mtime{136, 12},
    chksum{148, 8}, typeflag{156, 1}, linkname{157, 100}, magic{257, 6}, version{263, 2}, uname{265, 32},
    gname{297, 32}, devmajor{329, 8}, devminor{337, 8}, prefix{345, 155};
static_assert(prefix.offset + prefix.size == TAR_HEADER_USED);
}  // namespace tar_field

constexpr int CPIO_HDR = 76;  // HD_CPIO
namespace cpio_field {
struct F { int offset, size; };
constexpr F magic{0, 6}, dev{6, 6}, ino{12, 6}, mode{18, 6}, uid{24, 6}, gid{30, 6}, nlink{36, 6}, rdev{42, 6},
    mtime{48, 11}, namesize{59, 6}, filesize{65, 11};
static_assert(filesize.offset + filesize.size == CPIO_HDR);
}  // namespace cpio_field

constexpr int TAR_NAME_MAX = 256;       // prefix, "/", name
constexpr int TAR_LINK_MAX = 100;
constexpr int TARCPIO_TEXT_MAX = 3072;  // link texts and member names the builders take
constexpr unsigned long CPIO_FIELD_MASK = 0x3FFFF;  // 6 octal digits
// Longest cpio name or link text a restore reads, terminator and padding included.
constexpr std::size_t CPIO_NAME_LIMIT = 2048;

// ---- Tables ------------------------------------------------------------------------------------

struct UIDC { int valid; char name[32]; uid_t uid; };  // valid: 0 empty, 1 name found, 2 no such id
struct GIDC { int valid; char name[32]; gid_t gid; };
struct HRDLNK { char* name; dev_t dev; ino_t ino; unsigned long nlink; HRDLNK* fow; };
struct DLIST { unsigned long trunc_bits; dev_t dev; DLIST* fow; };
struct DEVT { dev_t dev; DEVT* fow; DLIST* list; };

constexpr int UID_BUCKETS = 317, GID_BUCKETS = 251, LINK_BUCKETS = 2503, DEV_BUCKETS = 317;
extern UIDC** uidtb;
extern GIDC** gidtb;
extern HRDLNK** ltab;
extern DEVT** dtab;
extern unsigned long pwopn, gropn;  // lookups that reached the account databases
extern dev_t lastdev;               // last device number handed out by map_dev

// 0, or -1 with the reason in TmpMesg.
int InitialTar();
int InitialCpio();

// ---- Text and numbers ----------------------------------------------------------------------------

// At most len characters, up to the source's end; a terminator only when fewer
// than len were copied. The number copied.
int l_UAG_strncpy(char* dest, const char* src, int len);
// At most len characters, the rest of the len bytes zero.
void zf_UAG_strncpy(char* dest, const char* src, int len);

// val right-aligned in octal into str[0..len) after the terminator form term
// (1..7); 0, or -1 when digits are left over (the field holds the low ones).
int ul_oct(unsigned long val, char* str, int len, int term, int sep);
int off_oct(uint64_t val, char* str, int len, int term, int sep);
// All len bytes digits of base 8 or 16, "0"-filled; -1 when the value does not fit.
int ul_asc(unsigned long val, char* str, int len, int base);
int off_asc(uint64_t val, char* str, int len, int base);
// Leading spaces and "0"s skipped, then digits up to the first other byte.
unsigned long asc_ul(const char* str, int len, int base);
uint64_t asc_off(const char* str, int len, int base);

// Where the ustar name field starts in name (name itself when it fits whole;
// the byte after the split "/" otherwise), or nullptr when it cannot be stored.
const char* name_split(const char* name, int len);
// 256 plus the bytes of blk[0..len) outside the checksum field.
unsigned tar_chksm(const unsigned char* blk, int len);

// Owner and group names for headers: empty for an id without a name unless frc.
const char* name_uid(uid_t uid, int frc);
const char* name_gid(gid_t gid, int frc);

// ---- Building --------------------------------------------------------------------------------------

// Later names of a hard-linked object: 0 first (or untracked) name, 1 a later
// name (kind 8 or 9, ln_name the first name, *nlen its length), -1 no table or
// no memory.
int chk_lnk(struct stat* ss, int* type, int* nlen, char* ln_name, const char* fname);
// Renumbers device and inode so that both fit the masks (cpio's 18 bits). 0.
int map_dev(struct stat* ss, const char* fname, unsigned long dev_mask, unsigned long ino_mask);

// A ustar header into tarhd (512 zeroed bytes). 0 data follow (*pad zero bytes
// after them), 1 no data, 17 socket, 18 link unreadable, 19 link text over 100,
// 20 name cannot be split, 21 size of 8 GiB or more, 22 another field too
// large, -1 no hard-link table or no memory.
int UagBuildTarHeader(unsigned char* tarhd, struct stat* ss, const char* fname, int* pad);
// A 76-byte cpio header; lnkname (3073 bytes) gets a symbolic link's text.
// 0, 17 link unreadable, 18 size too large, 19 nlink or name size too large,
// or overflow bits: dev 0x1, ino 0x10, mode 0x100, uid 0x1000, gid 0x10000,
// rdev 0x100000, mtime 0x1000000 (the entry is still usable).
int UagBuildCpioHeader(unsigned char* cpiohd, struct stat* ss, const char* fname, char* lnkname, int* type);
// The 88-byte "TRAILER!!!" entry. Its size.
int BuildCpioTrailer(unsigned char out[88]);

// ---- Reading -------------------------------------------------------------------------------------

// 0 a ustar header, 10 an all-zero block, -1 anything else.
int ustar_id(const unsigned char* blk, int size);
// A 512-byte block into a status, the member name (257 bytes), the link text
// (101), the padding after the data and the data length. 0, 10 or -1.
int UagReadTarHeader(const unsigned char* tarhd, struct stat* sbuf, char* fname, char* lnkname, int* pad,
                     uint64_t* skip, int* type);
// 0 when at least 76 bytes start with "070707", else -1.
int cpio_id(const unsigned char* blk, int size);
// A 76-byte header into a status, the name size as stored, the link-text
// size (a symbolic link's file size) and the kind. 0.
int UagReadCpioHeader(const unsigned char* cpiohd, struct stat* sbuf, int* n_nlen, int* ln_nlen, int* type);
