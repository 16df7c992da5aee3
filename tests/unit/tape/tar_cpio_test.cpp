// The tar and cpio member codec, byte for byte: numeric fields and their
// terminators, name splitting, checksums, the builders' results and layouts,
// hard-link and device tables, and the readers on good and damaged headers.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/test_support.h"
#include "tape/tar_cpio.h"

namespace {

// Takes a fixed width instead of stopping at a NUL, so terminators and padding take part in the
// comparison.
std::string At(const unsigned char* h, int off, int n) { return std::string(reinterpret_cast<const char*>(h) + off, n); }

// The time is written in octal so that its digits can be read straight off the header field. Owner
// 0 gives the name root, and a link count of 1 keeps the file out of hard-link tracking unless a
// test raises it.
struct stat Regular(off_t size, ino_t ino = 1000) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_nlink = 1;
  st.st_uid = 0;
  st.st_gid = 0;
  st.st_size = size;
  st.st_mtime = 01234567;
  st.st_ino = ino;
  st.st_dev = 0x801;
  return st;
}

class TarCpio : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs on tables that
  // were not set up.
  void SetUp() override { ASSERT_EQ(InitialCpio(), 0); }
};

TEST_F(TarCpio, OctalFieldsFollowTheirTerminatorForms) {
  struct Case { int term; const char* want; };
  // Forms 1 to 4 leave six digits and two closing bytes in a field of eight, forms 5 to 7 seven
  // digits and one closing byte. In form 4 the escape takes three octal digits, so the literal
  // ends in a NUL and then the character 0.
  const Case cases[] = {{1, "000644 \0"}, {2, "0006440\0"}, {3, "000644\0 "}, {4, "000644\0000"},
                        {5, "0000644 "},  {6, "00006440"},  {7, "0000644\0"}};
  for (const Case& c : cases) {
    char f[8];
    ASSERT_EQ(ul_oct(0644, f, 8, c.term, 0), 0) << c.term;
    EXPECT_EQ(std::string(f, 8), std::string(c.want, 8)) << "term " << c.term;
  }
  char f[8];
  EXPECT_EQ(ul_oct(01000000, f, 8, 1, 0), -1);  // seven digits into six
  EXPECT_EQ(ul_oct(0777777, f, 8, 1, 0), 0);
  EXPECT_EQ(std::string(f, 6), "777777");
  char s[12];
  // 2^33 - 1 is eleven octal sevens, which with one closing byte just fills twelve. One more needs
  // a twelfth digit and fails.
  EXPECT_EQ(off_oct((uint64_t(1) << 33) - 1, s, 12, 5, 0), 0);
  EXPECT_EQ(std::string(s, 12), "77777777777 ");
  EXPECT_EQ(off_oct(uint64_t(1) << 33, s, 12, 5, 0), -1);

  char a[6];
  EXPECT_EQ(ul_asc(0x1ab, a, 6, 16), 0);
  EXPECT_EQ(std::string(a, 6), "0001ab");
  // Overflow is reported, but the field is still filled. The cpio builder's handling of wide
  // owners, tested further down, shows the same low digits.
  EXPECT_EQ(ul_asc(01000000, a, 6, 8), -1);
  EXPECT_EQ(std::string(a, 6), "000000");  // the low digits stay
  // Leading blanks are skipped and the x ends the number.
  EXPECT_EQ(asc_ul("  0017x", 7, 8), 017u);
  EXPECT_EQ(asc_ul("00Ff", 4, 16), 0xffu);
  EXPECT_EQ(asc_ul("0019", 4, 8), 01u);  // stops at the first non-octal digit
  EXPECT_EQ(asc_off("77777777777", 11, 8), (uint64_t(1) << 33) - 1);
}

// The result points into the caller's string, at the part meant for the name field, so the
// pointers themselves are compared. Null means the name cannot be split.
TEST_F(TarCpio, NamesSplitAtTheirFirstSlashThatLeavesAHundredCharacters) {
  const std::string d100(100, 'n');
  EXPECT_EQ(name_split(d100.c_str(), 100), d100.c_str());
  const std::string n101 = "a/" + std::string(99, 'b');
  EXPECT_EQ(name_split(n101.c_str(), 101), n101.c_str() + 2);
  const std::string lead = "/" + std::string(100, 'b');  // split at 0: nothing for the prefix
  EXPECT_EQ(name_split(lead.c_str(), 101), nullptr);
  // 155 characters go to the prefix, the slash is dropped and 99 remain for the name: 255 in all,
  // with the name part at 156.
  const std::string n255 = std::string(155, 'p') + "/" + std::string(99, 'q');
  EXPECT_EQ(name_split(n255.c_str(), 255), n255.c_str() + 156);
  const std::string n256 = std::string(155, 'p') + "/" + std::string(100, 'q');  // its slash is too far left
  EXPECT_EQ(name_split(n256.c_str(), 256), nullptr);
  const std::string deep = std::string(156, 'p') + "/" + std::string(99, 'q');  // prefix of 156
  EXPECT_EQ(name_split(deep.c_str(), 256), nullptr);
  const std::string n257 = std::string(155, 'p') + "/" + std::string(101, 'q');
  EXPECT_EQ(name_split(n257.c_str(), 257), nullptr);
  const std::string noSlash(150, 'x');
  EXPECT_EQ(name_split(noSlash.c_str(), 150), nullptr);
}

TEST_F(TarCpio, RegularFileHeaderIsByteExact) {
  unsigned char h[1024] = {};
  struct stat st = Regular(1000);
  int pad = -1;
  ASSERT_EQ(UagBuildTarHeader(h, &st, "tmp/dir/file", &pad), 0);
  // 1000 bytes fill one block of 512 and 488 bytes of a second, so 24 bytes of padding complete
  // it.
  EXPECT_EQ(pad, 24);
  EXPECT_EQ(At(h, 0, 13), std::string("tmp/dir/file\0", 13));
  // The mode field holds the file type bits too: 100644 and not just 0644.
  EXPECT_EQ(At(h, 100, 8), std::string("100644 \0", 8));
  EXPECT_EQ(At(h, 108, 8), std::string("000000 \0", 8));
  // 1000 is 1750 in octal, padded to eleven digits.
  EXPECT_EQ(At(h, 124, 12), "00000001750 ");
  EXPECT_EQ(At(h, 136, 12), "00001234567 ");
  EXPECT_EQ(h[156], '0');
  EXPECT_EQ(At(h, 157, 100), std::string(100, '\0'));
  // The literal is in two parts because the escape would otherwise swallow the two zeros of the
  // version.
  EXPECT_EQ(At(h, 257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(At(h, 265, 5), std::string("root\0", 5));
  EXPECT_EQ(At(h, 329, 8), std::string("000000 \0", 8));
  EXPECT_EQ(At(h, 345, 155), std::string(155, '\0'));
  EXPECT_EQ(At(h, 500, 12), std::string(12, '\0'));
  char sum[8];
  // The sum is taken again over the finished header and must equal the stored one, so it may not
  // depend on the digits already in the checksum field. Terminator form 3 puts a NUL at 154 and a
  // blank at 155.
  ul_oct(tar_chksm(h, 500), sum, 8, 3, 0);
  EXPECT_EQ(At(h, 148, 8), std::string(sum, 8));
  EXPECT_EQ(h[154], '\0');
  EXPECT_EQ(h[155], ' ');

  struct stat even = Regular(1024, 1001);
  unsigned char h2[512] = {};
  ASSERT_EQ(UagBuildTarHeader(h2, &even, "x", &pad), 0);
  // A size that is an exact multiple of 512 gets no padding, not a whole extra block.
  EXPECT_EQ(pad, 0);
}

// Results of 17 and up are refusals, each with its own cause. 0 is a regular file, and 1, seen in
// the tests below, is a link or device that has a header but no data.
TEST_F(TarCpio, TarBuilderRefusesWhatUstarCannotHold) {
  struct Case { const char* what; struct stat st; std::string name; int want; };
  struct stat sock = Regular(0, 1100);
  sock.st_mode = S_IFSOCK | 0755;
  // 2^33 is a one followed by eleven zeros in octal, one digit more than the size field holds.
  struct stat big = Regular(off_t(1) << 33, 1101);
  struct stat fits = Regular((off_t(1) << 33) - 1, 1102);
  struct stat bigUid = Regular(1, 1103);
  bigUid.st_uid = 01000000;
  const Case cases[] = {
      {"socket", sock, "s", 17},
      {"8 GiB", big, "big", 21},
      {"8 GiB less a byte", fits, "fits", 0},
      {"uid over six digits", bigUid, "u", 22},
      {"name of 257", Regular(1, 1104), std::string(155, 'p') + "/" + std::string(101, 'q'), 20},
      {"name of 100", Regular(1, 1105), std::string(100, 'n'), 0},
  };
  for (const Case& c : cases) {
    unsigned char h[512] = {};
    // The builder takes a writable stat while the table is const, so each case works on a copy.
    struct stat st = c.st;
    int pad = 0;
    EXPECT_EQ(UagBuildTarHeader(h, &st, c.name.c_str(), &pad), c.want) << c.what;
  }
  unsigned char h[512] = {};
  struct stat st = Regular(1, 1106);
  int pad = 0;
  const std::string n100(100, 'n');
  ASSERT_EQ(UagBuildTarHeader(h, &st, n100.c_str(), &pad), 0);
  EXPECT_EQ(At(h, 0, 100), n100);  // no terminator when the name fills the field
  // A name of exactly 100 characters is not split, so the prefix stays empty.
  EXPECT_EQ(h[345], 0);
}

TEST_F(TarCpio, SymbolicLinkTargetsOfAHundredFitAndLongerAreRefused) {
  dztest::TempDir dir;
  const std::string t100(100, 't'), t101(101, 't');
  const std::string l100 = dir.path() + "/l100", l101 = dir.path() + "/l101";
  ASSERT_EQ(symlink(t100.c_str(), l100.c_str()), 0);
  ASSERT_EQ(symlink(t101.c_str(), l101.c_str()), 0);
  struct stat st;
  ASSERT_EQ(lstat(l100.c_str(), &st), 0);
  unsigned char h[512] = {};
  int pad = 0;
  ASSERT_EQ(UagBuildTarHeader(h, &st, l100.c_str() + 1, &pad), 1);
  EXPECT_EQ(h[156], '2');
  EXPECT_EQ(At(h, 157, 100), t100);
  // lstat reports the target's length as the link's size, but the target travels in the header, so
  // the size field must say that no data follows.
  EXPECT_EQ(At(h, 124, 12), "00000000000 ");
  ASSERT_EQ(lstat(l101.c_str(), &st), 0);
  unsigned char h2[512] = {};
  EXPECT_EQ(UagBuildTarHeader(h2, &st, l101.c_str() + 1, &pad), 19);
  // The stat still describes a symbolic link, but nothing exists under the name, so reading the
  // target fails. That gives 18, apart from the 19 for a target that is too long.
  struct stat gone = st;
  unsigned char h3[512] = {};
  EXPECT_EQ(UagBuildTarHeader(h3, &gone, (dir.path() + "/missing").c_str() + 1, &pad), 18);
}

TEST_F(TarCpio, LaterNamesOfAFileAreHardLinksToTheFirstUntilAllCame) {
  struct stat st = Regular(10, 2000);
  // The link count decides how many names are expected before the entry is dropped.
  st.st_nlink = 3;
  const char* names[] = {"d/one", "d/two", "d/three"};
  for (int i = 0; i < 3; ++i) {
    unsigned char h[512] = {};
    struct stat s = st;
    int pad = 0;
    EXPECT_EQ(UagBuildTarHeader(h, &s, names[i], &pad), i == 0 ? 0 : 1) << names[i];
    EXPECT_EQ(h[156], i == 0 ? '0' : '1');
    // The first name carries the 10 bytes, 12 in octal. Later names carry none and store the first
    // name as their link target.
    EXPECT_EQ(At(h, 124, 12), i == 0 ? "00000000012 " : "00000000000 ");
    EXPECT_EQ(At(h, 157, 6), i == 0 ? std::string(6, '\0') : std::string("d/one\0", 6));
  }
  // The entry is gone after the third name: a fourth is a first name again.
  struct stat s = st;
  int type = 4, n = 0;
  char first[TARCPIO_TEXT_MAX + 2];
  // A first name returns 0 and leaves type as the caller set it.
  EXPECT_EQ(chk_lnk(&s, &type, &n, first, "d/four"), 0);
  EXPECT_EQ(type, 4);
  // A directory or a single name is never tracked.
  struct stat dir = Regular(0, 2001);
  dir.st_mode = S_IFDIR | 0755;
  dir.st_nlink = 5;
  EXPECT_EQ(chk_lnk(&dir, &type, &n, first, "d"), 0);
  // The second call repeats the same inode; a tracked file would return 1 here.
  EXPECT_EQ(chk_lnk(&dir, &type, &n, first, "d"), 0);
  // A later name of a FIFO is kind 8.
  struct stat fifo = Regular(0, 2002);
  fifo.st_mode = S_IFIFO | 0600;
  fifo.st_nlink = 2;
  type = 7;
  EXPECT_EQ(chk_lnk(&fifo, &type, &n, first, "p1"), 0);
  // For a later name the call returns 1, changes the kind from 7 to 8 and hands back the first
  // name with its length.
  EXPECT_EQ(chk_lnk(&fifo, &type, &n, first, "p2"), 1);
  EXPECT_EQ(type, 8);
  EXPECT_STREQ(first, "p1");
  EXPECT_EQ(n, 2);
}

TEST_F(TarCpio, UidWithoutANameLeavesUnameEmpty) {
  // No fixed number is sure to be free on every machine, so the search goes up until the password
  // database has no entry.
  uid_t unnamed = 54321;
  while (getpwuid(unnamed)) ++unnamed;
  struct stat st = Regular(0, 2100);
  st.st_uid = unnamed;
  unsigned char h[512] = {};
  int pad = 0;
  ASSERT_EQ(UagBuildTarHeader(h, &st, "f", &pad), 0);
  char want[8];
  ul_oct(unnamed, want, 8, 1, 0);
  EXPECT_EQ(At(h, 108, 8), std::string(want, 8));
  EXPECT_EQ(At(h, 265, 32), std::string(32, '\0'));
  // With 1 as second argument an unknown user becomes its number in decimal; with 0 it becomes an
  // empty string.
  EXPECT_STREQ(name_uid(unnamed, 1), std::to_string(unnamed).c_str());
  EXPECT_STREQ(name_uid(unnamed, 0), "");
  EXPECT_STREQ(name_uid(0, 0), "root");
}

TEST_F(TarCpio, DeviceHeadersCarryMajorAndMinor) {
  struct stat st = Regular(0, 2200);
  st.st_mode = S_IFBLK | 0660;
  st.st_rdev = makedev(8, 17);
  unsigned char h[512] = {};
  int pad = 0;
  ASSERT_EQ(UagBuildTarHeader(h, &st, "dev/sdb1", &pad), 1);
  EXPECT_EQ(h[156], '4');
  // Major 8 and minor 17 are 10 and 21 in octal, written in terminator form 3, unlike the mode and
  // owner fields.
  EXPECT_EQ(At(h, 329, 8), std::string("000010\0 ", 8));
  EXPECT_EQ(At(h, 337, 8), std::string("000021\0 ", 8));
  struct stat back;
  char name[300], link[120];
  // Starts at 1 so that the check below shows the reader really sets it to 0 for a device.
  uint64_t skip = 1;
  int type = 0;
  ASSERT_EQ(UagReadTarHeader(h, &back, name, link, &pad, &skip, &type), 0);
  EXPECT_EQ(type, 3);
  EXPECT_TRUE(S_ISBLK(back.st_mode));
  EXPECT_EQ(back.st_rdev, makedev(8, 17));
  EXPECT_EQ(skip, 0u);
  // A minor number past 8 bits is not stored as another device.
  struct stat wide = st;
  // 259 would fit six octal digits, so this refusal is about the device number's range of 8 bits
  // and not about the field's width. The same holds for minor 300 below.
  wide.st_rdev = makedev(259, 1);
  unsigned char h2[512] = {};
  EXPECT_EQ(UagBuildTarHeader(h2, &wide, "dev/nvme", &pad), 22);
  wide.st_rdev = makedev(8, 300);
  EXPECT_EQ(UagBuildTarHeader(h2, &wide, "dev/sdt", &pad), 22);
}

TEST_F(TarCpio, TarReaderDecodesAndRejects) {
  // A split name comes back whole.
  const std::string longName = std::string(120, 'p') + "/" + std::string(60, 'q');
  struct stat st = Regular(700, 2300);
  st.st_mode = S_IFREG | 04755;
  unsigned char h[512] = {};
  int pad = 0;
  ASSERT_EQ(UagBuildTarHeader(h, &st, longName.c_str(), &pad), 0);
  struct stat back;
  char name[300], link[120];
  uint64_t skip = 0;
  int type = 0;
  ASSERT_EQ(UagReadTarHeader(h, &back, name, link, &pad, &skip, &type), 0);
  EXPECT_EQ(name, longName);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(back.st_mode, mode_t(S_IFREG | 04755));
  EXPECT_EQ(skip, 700u);
  // 700 bytes reach into the second block, which leaves 1024 - 700 = 324.
  EXPECT_EQ(pad, 324);
  EXPECT_EQ(back.st_mtime, st.st_mtime);

  // A checksum off by one is refused.
  unsigned char bad[512];
  memcpy(bad, h, 512);
  // The last checksum digit is changed to another octal digit, so the field still parses and only
  // its value is wrong.
  bad[153] = char(bad[153] == '7' ? '6' : bad[153] + 1);
  EXPECT_EQ(UagReadTarHeader(bad, &back, name, link, &pad, &skip, &type), -1);
  // So is a changed byte under an unchanged checksum, and a missing magic.
  memcpy(bad, h, 512);
  bad[0] ^= 1;
  EXPECT_EQ(ustar_id(bad, 512), -1);
  memcpy(bad, h, 512);
  bad[257] = 'x';
  EXPECT_EQ(ustar_id(bad, 512), -1);
  unsigned char zeros[512] = {};
  // A block of zeros has a result of its own, 10, which sets it apart from a damaged header. One
  // nonzero byte is enough to turn it into -1.
  EXPECT_EQ(ustar_id(zeros, 500), 10);
  zeros[400] = 1;
  EXPECT_EQ(ustar_id(zeros, 500), -1);
  // Even a good header is refused when fewer than 500 bytes are at hand.
  EXPECT_EQ(ustar_id(h, 499), -1);

  // A directory named with a trailing "/" and a type "7" member.
  auto retype = [&](char flag, const char* nm) {
    // The prefix is cleared along with the name, since the reader would otherwise put the old 120
    // characters in front of the new one.
    memset(h + 0, 0, 100);
    memcpy(h, nm, strlen(nm));
    memset(h + 345, 0, 155);
    h[156] = uint8_t(flag);
    char sum[8];
    // The reader verifies the sum, so it has to be renewed after the edits.
    ul_oct(tar_chksm(h, 500), sum, 8, 3, 0);
    memcpy(h + 148, sum, 8);
  };
  retype('5', "some/dir/");
  ASSERT_EQ(UagReadTarHeader(h, &back, name, link, &pad, &skip, &type), 0);
  EXPECT_STREQ(name, "some/dir");
  EXPECT_EQ(type, 1);
  EXPECT_TRUE(S_ISDIR(back.st_mode));
  retype('7', "contig");
  ASSERT_EQ(UagReadTarHeader(h, &back, name, link, &pad, &skip, &type), 0);
  EXPECT_EQ(type, 4);
  EXPECT_TRUE(S_ISREG(back.st_mode));
  // The size left from the first header still counts, as type 7 is read like a regular file.
  EXPECT_EQ(skip, 700u);
}

TEST_F(TarCpio, CpioHeaderIsByteExact) {
  struct stat st = Regular(5, 0123);
  st.st_dev = 0100;
  st.st_uid = 1000;
  st.st_gid = 100;
  unsigned char h[CPIO_HDR];
  char link[TARCPIO_TEXT_MAX + 2];
  int type = 0;
  ASSERT_EQ(UagBuildCpioHeader(h, &st, "a", link, &type), 0);
  EXPECT_EQ(type, 4);
  // 1000 and 100 are 1750 and 144 in octal. The name length counts the NUL and is rounded up to a
  // multiple of four, so "a" takes 2 bytes and is stored as 4. The file size stays exact.
  EXPECT_EQ(At(h, 0, CPIO_HDR),
            "070707" "000100" "000123" "100644" "001750" "000144" "000001" "000000" "00001234567" "000004"
            "00000000005");

  dztest::TempDir dir;
  const std::string l = dir.path() + "/l";
  ASSERT_EQ(symlink("xy", l.c_str()), 0);
  struct stat ls;
  ASSERT_EQ(lstat(l.c_str(), &ls), 0);
  // The link lies on a real file system, so its device and inode differ from run to run. Result
  // bits 0x11 are therefore tolerated here, while any other bit fails the test.
  ASSERT_EQ(UagBuildCpioHeader(h, &ls, l.c_str() + 1, link, &type) & ~0x11, 0);
  EXPECT_EQ(type, 5);
  EXPECT_STREQ(link, "xy");
  // The target is rounded like a name: two characters and a NUL make 3, stored as 4.
  EXPECT_EQ(At(h, 65, 11), "00000000004");

  struct stat big = Regular(off_t(1) << 33, 0124);
  big.st_dev = 0100;
  // The same oversized file gives 18 here but 21 from the tar builder, so the two sets of codes
  // must not be mixed.
  EXPECT_EQ(UagBuildCpioHeader(h, &big, "big", link, &type), 18);
  struct stat fits = Regular((off_t(1) << 33) - 1, 0125);
  fits.st_dev = 0100;
  EXPECT_EQ(UagBuildCpioHeader(h, &fits, "fits", link, &type), 0);
  struct stat wide = Regular(1, 0126);
  wide.st_dev = 0100;
  wide.st_uid = 01000000;
  wide.st_gid = 01000001;
  // Unlike a size that does not fit, wide owner and group numbers do not stop the builder. It
  // reports them as bits in the result and still fills in the header.
  EXPECT_EQ(UagBuildCpioHeader(h, &wide, "w", link, &type), 0x11000);
  EXPECT_EQ(At(h, 24, 12), "000000000001");  // the low digits

  unsigned char t[88];
  // The trailer name with its NUL takes 11 bytes, rounded to 12 (14 in octal), and 76 + 12 = 88.
  ASSERT_EQ(BuildCpioTrailer(t), 88);
  EXPECT_EQ(At(t, 0, 88), "070707" + std::string(59 - 6, '0') + "000014" + std::string(11, '0') +
                              std::string("TRAILER!!!\0\0", 12));
}

TEST_F(TarCpio, CpioReaderDecodesKinds) {
  struct Case { mode_t mode; int kind; mode_t wantMode; };
  // The last row has type bits that match no known kind; the reader treats it as a regular file
  // and replaces those bits.
  const Case cases[] = {{S_IFDIR | 0755, 1, S_IFDIR | 0755}, {S_IFLNK | 0777, 5, S_IFLNK | 0777},
                        {S_IFSOCK | 0755, 6, S_IFSOCK | 0755}, {S_IFBLK | 0600, 3, S_IFBLK | 0600},
                        {S_IFIFO | 0600, 7, S_IFIFO | 0600},  {S_IFCHR | 0600, 2, S_IFCHR | 0600},
                        {S_IFREG | 0640, 4, S_IFREG | 0640},  {0170644, 4, S_IFREG | 0644}};
  for (const Case& c : cases) {
    unsigned char h[CPIO_HDR];
    memcpy(h, "070707000001000002", 18);
    ul_asc(c.mode, reinterpret_cast<char*>(h + 18), 6, 8);
    // Owner 5, group 6, two links, no device, time 77, name length 10 and size 4, all in octal.
    // Together they fill the 52 bytes after the mode.
    memcpy(h + 24, "000005000006000002000000" "00000000077" "000010" "00000000004", 76 - 24);
    struct stat st;
    int nlen = 0, lnlen = 0, type = 0;
    ASSERT_EQ(UagReadCpioHeader(h, &st, &nlen, &lnlen, &type), 0);
    EXPECT_EQ(type, c.kind) << std::oct << c.mode;
    EXPECT_EQ(st.st_mode, c.wantMode);
    EXPECT_EQ(nlen, 8);
    // Only for a symbolic link is the size the length of its target.
    EXPECT_EQ(lnlen, c.kind == 5 ? 4 : 0);
    EXPECT_EQ(st.st_uid, 5u);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(st.st_mtime, 077);
    // The header has a single time, so the access time is filled from it too.
    EXPECT_EQ(st.st_atime, 077);
  }
  unsigned char junk[CPIO_HDR] = {'0', '7', '0', '7', '0', '8'};
  EXPECT_EQ(cpio_id(junk, CPIO_HDR), -1);
  memcpy(junk, "070707", 6);
  // The magic is right here, but one byte is lacking.
  EXPECT_EQ(cpio_id(junk, CPIO_HDR - 1), -1);
  EXPECT_EQ(cpio_id(junk, CPIO_HDR), 0);
}

// One device whose numbers fit but whose inodes do not: each set of high
// inode bits gets a number of its own, the same every time; inodes without
// high bits keep the real device.
TEST_F(TarCpio, CpioRenumbersDevicesOfWideInodes) {
  // Read at run time because the counter is shared and earlier calls may have moved it.
  const dev_t taken = lastdev + 1;  // a number already in use by a device of its own
  struct stat pre = Regular(0, 0x40000 | 5);
  pre.st_dev = 0x3FFF0;
  map_dev(&pre, "pre", CPIO_FIELD_MASK, CPIO_FIELD_MASK);  // 0x3FFF0 gets a list; takes lastdev + 1
  ASSERT_EQ(pre.st_dev, taken);
  struct Case { ino_t ino; dev_t dev; ino_t ino_out; };
  const dev_t real = 0x1234;
  // A field holds 18 bits, so 0x40000 is the first inode bit lost. The rows' order matters:
  // numbers go out as new high bits appear, 0x40000 first and 0x80000 next, and the later rows
  // must find the same ones again.
  const Case cases[] = {
      {7, real, 7},  // first entry, nothing truncated: unchanged, no table entry
      {0x40000 | 9, taken + 1, 9},
      {0x80000 | 9, taken + 2, 9},
      {0x40000 | 3, taken + 1, 3},
      {11, real, 11},
      {0x80000 | 1, taken + 2, 1},
  };
  for (const Case& c : cases) {
    struct stat st = Regular(0, c.ino);
    st.st_dev = real;
    map_dev(&st, "x", CPIO_FIELD_MASK, CPIO_FIELD_MASK);
    EXPECT_EQ(st.st_dev, c.dev) << std::hex << c.ino;
    EXPECT_EQ(st.st_ino, c.ino_out) << std::hex << c.ino;
  }
  // A number handed out is never handed out again, even for a real device of that number.
  struct stat clash = Regular(0, 0x40000 | 2);
  // This device's real number was already given to the 0x40000 inodes above, and its own inode is
  // too wide as well, so it needs a number beyond the last one given out, taken + 2.
  clash.st_dev = taken + 1;
  map_dev(&clash, "c", CPIO_FIELD_MASK, CPIO_FIELD_MASK);
  EXPECT_GT(clash.st_dev, taken + 2);
}

}  // namespace
