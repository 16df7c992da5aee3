/*
 * Takes the agent process from its environment and command line to a state in which a job can
 * start, and holds the common way out. DavodoInitVar finds the directories and the server socket,
 * opens the message catalogue and the log, and then parses the command line followed by the
 * configuration file with the same parser, so for a setting with a single value the file's word
 * wins. The identity of this host (ICA) is filled before the options, because the version option
 * prints it, and that of the server (IAS) after them. The results are process-wide variables that
 * the pipelines read later, so all of this must come before the first job. cleanup() serves as
 * signal handler and as exit: it runs the release hooks, closes the log, the catalogue and the
 * socket, and ends the process.
 */
#include "agent/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/job_commands.h"
#include "agent/job_links.h"
#include "backup/read_ahead.h"
#include "fs/attr_stream.h"
#include "common/text.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"
#include "net/shm_ring.h"
#include "tape/session_api.h"
#include "transform/compress_pool.h"

// ---- Small parsing helpers ---------------------------------------------------

namespace {

// False for null and for an empty word, so the result of NextWord() can be passed in unchecked. A
// sign or a blank fails as well.
bool AllDigits(const char* s) {
  if (!s || !*s) return false;
  for (; *s; ++s)
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

// Decimal value of a digit word, saturating instead of overflowing.
unsigned long long DigitValue(const char* s) {
  // Call only after AllDigits has accepted the word, since characters are not checked here.
  unsigned long long v = 0;
  for (; *s; ++s) {
    v = v * 10 + unsigned(*s - '0');
    // The cap is about 2.8e14. Ten times that plus a digit still fits in 64 bits, so the next step
    // cannot overflow however long the word is.
    if (v > 0xFFFFFFFFFFFFull) v = 0xFFFFFFFFFFFFull;
  }
  return v;
}

// Lets the second pass, the configuration file after the command line, add to the settings instead
// of starting again from the defaults.
bool g_defaults_applied = false;

// Options whose letter takes an argument (rest of the word, else the next word).
bool TakesArgument(char c) { return strchr("?AbCcdDEhmNPQqrsTY", c) != nullptr; }
// strchr also finds the terminating zero, so c must not be '\0'; proc_opt_pass stops at a bare "-"
// before it asks. Being known is not enough: A and D have no case in LetterOption and are refused
// there, and Y is refused in proc_opt_pass.
bool KnownLetter(char c) { return strchr("?AbCcdDEefhIlmNnPpQqrSsTtvY", c) != nullptr; }

// These words must be recognised before the letters are looked at: -QZUSER would otherwise be read
// as option Q with the argument ZUSER.
bool IsListWord(const char* w) {
  return strcmp(w, "-ALLOW") == 0 || strcmp(w, "-DENY") == 0 || strcmp(w, "-KVNUSER") == 0 ||
         strcmp(w, "-QZUSER") == 0;
}

// The reading position of one pass, shared by the option routines. i is the next unread word and
// starts at 1, past the program name, so a routine that takes extra words moves the main loop on
// as well.
struct OptionPass {
  int argc;
  char** argv;
  int i = 1;
  std::string* why;

  // Returns -1 so that a routine can report and leave in one statement. why may be null; then the
  // reason is dropped.
  int Invalid(const char* word, const char* reason) {
    if (why) *why = std::string(word ? word : "") + ": " + reason;
    return -1;
  }
  // Takes the next word even if it begins with '-', unlike NextValueWord, which leaves such a word
  // unread.
  const char* NextWord() { return i < argc ? argv[i++] : nullptr; }
  const char* PeekWord() const { return i < argc ? argv[i] : nullptr; }
  // The next word, which must exist and not begin with '-'.
  const char* NextValueWord() {
    const char* w = PeekWord();
    if (!w || w[0] == '-') return nullptr;
    ++i;
    return w;
  }
};

// Needs ICASetup to have run. DavodoInitVar sees to that before each parse, also when the
// environment is missing.
[[noreturn]] void PrintVersionAndExit() {
  printf("%s(Running on %s %s %s %s)", ICA.AGName, ICA.os.sysname, ICA.os.release, ICA.os.version,
         ICA.os.machine);
  printf("%s\n", ICA.StrBuildNum);
  fflush(stdout);
  exit(0);
}

// The words of -? (and of -s, -P, -N, -r) are told apart by name: a word
// added here goes into the help (agent/usage.cpp) and into the list of the
// test that holds the help to the parser.
int QuestionOption(OptionPass& p, const char* word, const char* arg) {
  // Whole words are compared before the switch on the first letter; otherwise -?logfilesize would
  // be taken for l and set LocalBackupOption.
  if (strcmp(arg, "logfilesize") == 0) {
    const char* n = p.NextWord();
    if (!AllDigits(n)) return p.Invalid(word, "needs a size in bytes");
    // Sizes beyond 32 bits are held at the largest value: 5000000000 becomes 4294967295.
    SetLogFileSize(uint32_t(DigitValue(n) > 0xFFFFFFFFull ? 0xFFFFFFFFull : DigitValue(n)));
    return 0;
  }
  if (strcmp(arg, "DEBUGLOCAL") == 0) {
    const char* n = p.NextWord();
    const char* name = p.NextWord();
    if (!AllDigits(n) || !name) return p.Invalid(word, "needs a level and a name");
    DEBUGLOCAL = char(DigitValue(n));
    // Level 1 sends the capture to /dev/null and takes no third word. Other levels need a file
    // name, which DavodoInitVar opens later through OpenDevNull.
    if (DEBUGLOCAL == 1) {
      dz::CopyCString(DEBUGout, sizeof DEBUGout, "/dev/null");
    } else {
      const char* file = p.NextWord();
      if (!file) return p.Invalid(word, "needs a capture file");
      dz::CopyCString(DEBUGout, sizeof DEBUGout, file);
    }
    return 0;
  }
  if (strcmp(arg, "DEBUG") == 0) {
    const char* n = p.NextWord();
    if (!AllDigits(n)) return p.Invalid(word, "needs a debug level");
    // The level wraps at 256: 255 stays, 256 gives 0 and 300 gives 44.
    SetLogDebugLevel(int(DigitValue(n) % 256));
    return 0;
  }
  if (strcmp(arg, "minute") == 0) {
    const char* n = p.NextWord();
    if (!AllDigits(n) || DigitValue(n) < 1 || DigitValue(n) > 60) return p.Invalid(word, "needs 1..60 seconds");
    PrePostMinuteSeconds = int(DigitValue(n));
    return 0;
  }
  if (strcmp(arg, "compressworkers") == 0) {
    const char* n = p.NextWord();
    if (!AllDigits(n) || DigitValue(n) < 1 || DigitValue(n) > (unsigned long long)kMaxCompressWorkers)
      return p.Invalid(word, "needs 1..64 threads");
    api_compressWorkers = int(DigitValue(n));
    return 0;
  }
  if (strcmp(arg, "readthreads") == 0) {
    const char* n = p.NextWord();
    // Unlike the compress workers, 0 is accepted here.
    if (!AllDigits(n) || DigitValue(n) > (unsigned long long)kMaxReadAheadThreads)
      return p.Invalid(word, "needs 0..16 threads");
    api_readAheadThreads = int(DigitValue(n));
    return 0;
  }
  if (strcmp(arg, "excludecaches") == 0) {
    ExcludeCaches = 1;
    return 0;
  }
  if (strcmp(arg, "excludeifpresent") == 0) {
    const char* name = p.NextWord();
    // The name must be that of an entry within a directory, so a slash is refused. "." and ".."
    // are in every directory and would match everywhere.
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
      return p.Invalid(word, "needs a file name without '/'");
    // Each use of the option adds one more name; earlier ones stay.
    ExcludeIfPresent.push_back(name);
    return 0;
  }
  if (strcmp(arg, "noxattrs") == 0) {
    g_ea_no_capture = 1;
    g_ea_backup_flag = 0;
    return 0;
  }
  if (strcmp(arg, "SCREEN") == 0) {
    SetLogToScreen(1);
    return 0;
  }
  if (strcmp(arg, "?&%kd") == 0) {
    AC5F0012 = 1;
    return 0;
  }
  // Only the first letter counts from here on, so -?crc acts like -?c.
  switch (arg[0]) {
    case 'l':
      LocalBackupOption = 1;
      return 0;
    case 'O':
      Old3xVersionTape = 1;
      return 0;
    case 's': {
      const char* n = p.NextWord();
      if (!AllDigits(n)) return p.Invalid(word, "needs a number");
      // A non-zero value holds node_restore in its sleep loop at the start, until something sets
      // it back to 0.
      BreakPoint = char(DigitValue(n));
      return 0;
    }
    case 'c':
      FTCRCFlag = 1;
      SetFTCRCFlag(1);
      return 0;
    case 'v':
      // This call does not return, so nothing falls through to the default case.
      PrintVersionAndExit();
    default:
      return p.Invalid(word, "unknown option");
  }
}

// The P is the option letter, so the words arrive without it: -Prebackup comes in as rebackup. A
// number sets the time limit, a word names a command to run. PrePostFlag is set in either case,
// and log_parameters fills in default names for commands that were not given.
int PrePostOption(OptionPass& p, const char* word, const char* arg) {
  UagFlagSet(PrePostFlag);
  if (AllDigits(arg)) {
    PrescriptTimeOut = int(DigitValue(arg) > 0x7FFFFFFF ? 0x7FFFFFFF : DigitValue(arg));
    // -P0 asks for a wait without limit. pWaitForever carries that, while the time itself still
    // gets 10.
    if (PrescriptTimeOut == 0) {
      PrescriptTimeOut = 10;
      pWaitForever = 1;
    }
    return 0;
  }
  struct Slot {
    const char* word;
    char* cmd;
    char* marker;
  } slots[] = {{"rebackup", PreBackUp, &PrB},
               {"ostbackup", PostBackUp, &PoB},
               {"rerestore", PreRestore, &PrR},
               {"ostrestore", PostRestore, &PoR}};
  for (auto& s : slots) {
    if (strcmp(arg, s.word) != 0) continue;
    const char* cmd = p.NextValueWord();
    if (!cmd) return p.Invalid(word, "needs a command");
    // s.cmd is a bare pointer, so sizeof cannot give the array's size. The 64 must not exceed the
    // size of any of the four command arrays in the table.
    dz::CopyCString(s.cmd, 64, cmd);
    *s.marker = 1;
    // A command given without a time gets 10. A limit set earlier is kept, and a later -P30
    // replaces the 10.
    if (PrescriptTimeOut == 0) PrescriptTimeOut = 10;
    return 0;
  }
  return p.Invalid(word, "unknown option");
}

// The words arrive without their s, so -sparse comes in as parse and -smax as max; -s async as two
// words works too.
int SOption(const char* arg) {
  if (strcmp(arg, "parse") == 0) {
    SpN = 1;  // a following "all" is looked at by the sparse code, never consumed here
  } else if (strcmp(arg, "max") == 0) {
    Socket_BufSize = -1;
    UagFlagSet(SockBufSizeFlag);
  } else if (strcmp(arg, "async") == 0) {
    UagFlagSet(AsyncAbortFlag);
  } else if (strcmp(arg, "nonblocking") == 0) {
    UagFlagClear(BlockingSocketFlag);
  } else if (strcmp(arg, "SocketMode") == 0) {
    LocalBackupOption = 0;
  } else if (AllDigits(arg)) {
    unsigned long long n = DigitValue(arg);
    // -s 8192 sets the buffer size and its flag. A number outside 4096 to 65536 stores the same -1
    // as max does, but leaves the flag alone.
    if (n >= 4096 && n <= 65536) {
      Socket_BufSize = int(n);
      UagFlagSet(SockBufSizeFlag);
    } else {
      Socket_BufSize = -1;
    }
  }
  return 0;  // any other -s word is ignored
}

// Numbers out of range are mostly brought into range here, not refused: -h 200 gives 80 and -q 9
// gives 3. Where digits are required, anything else ends the pass with -1 and a reason in p.why.
int LetterOption(OptionPass& p, const char* word, char letter, const char* arg) {
  auto digits = [&](const char* what) -> bool {
    if (AllDigits(arg)) return true;
    p.Invalid(word, what);
    return false;
  };
  switch (letter) {
    case '?':
      return QuestionOption(p, word, arg);
    case 'b': {
      if (!digits("needs a slot size")) return -1;
      unsigned long long n = DigitValue(arg);
      // The size is rounded up to whole units of 16384: 20000 gives (20000 + 16383) / 16384 = 2
      // units, so 32768. Anything smaller than one unit becomes one, and the upper limit is
      // 1048576.
      if (n <= 16383)
        SHMSlotSize = 16384;
      else if (n > 1048576)
        SHMSlotSize = 1048576;
      else
        SHMSlotSize = int((n + 16383) / 16384 * 16384);
      return 0;
    }
    case 'C': {
      int type = (arg[0] == 'p' || arg[0] == 'P') ? 1 : (arg[0] == 'g' || arg[0] == 'G') ? 2 : 0;
      if (!type) return p.Invalid(word, "unknown compression");
      // One more word must follow and is skipped; the level is 1 whatever it says.
      if (!p.NextValueWord()) return p.Invalid(word, "needs one more word");
      ZipType = char(type);
      ZipLevel = 1;
      SetCompressionVar(ZipLevel, ZipType);
      return 0;
    }
    case 'c': {
      if (!digits("needs a pause in milliseconds")) return -1;
      // The value wraps at 65536 before the range test, so 65546 counts as 10. Zero and anything
      // above 1000 set no pause and leave PollPauseFlag as it was.
      unsigned v = unsigned(DigitValue(arg) % 65536);
      if (v == 0 || v > 1000) {
        nMsecs = 0;
      } else {
        nMsecs = uint16_t(v);
        UagFlagSet(PollPauseFlag);
      }
      return 0;
    }
    case 'd':
      dz::CopyCString(RawDevName, sizeof RawDevName, arg);
      RawDevice = 1;
      CurrentTapeFormat = 5;
      SetTapeFormat(CurrentTapeFormat);
      return 0;
    case 'E':
      // The value 2 records that the key came from this option. node_restore and node_compare
      // decrypt with it when the session header has no encryption flag.
      CRYPTFlag = 2;
      dz::CopyCString(encryptpasswd, sizeof encryptpasswd, arg);
      return 0;
    case 'e':
      UagFlagSet(OneFileSystemFlag);
      return 0;
    case 'f':
      UagFlagSet(FollowLinkFlag);
      return 0;
    case 'h': {
      if (!digits("needs a count")) return -1;
      unsigned long long n = DigitValue(arg);
      CompHashNum = n < 1 ? 1 : n > 80 ? 80 : int(n);
      return 0;
    }
    case 'I':
      pIrrCompletTime = 1;
      return 0;
    case 'l':
      UagFlagSet(CheckLockFlag);
      return 0;
    case 'm': {
      if (!digits("needs a slot count")) return -1;
      unsigned v = unsigned(DigitValue(arg) % 65536);
      // Keeps the ring between 2 and 1024 slots; the wrap at 65536 comes first, so 65537 counts as
      // 1 and gives 2. cleanup() stops at the same 1024 when it lists countstats.
      Max_Packet = uint16_t(v <= 1 ? 2 : v > 1024 ? 1024 : v);
      return 0;
    }
    case 'N':
      // The full word is -NOPASSWORD and has the same effect as -S. Any other word after N is
      // accepted and ignored, and the r option treats words other than -regex in the same way.
      if (strcmp(arg, "OPASSWORD") == 0) UagFlagSet(NoUserSwitchFlag);
      return 0;
    case 'n':
      UagFlagClear(SkipNfsFlag);
      return 0;
    case 'P':
      return PrePostOption(p, word, arg);
    case 'p':
      PointAndTimeFlag = 1;
      return 0;
    case 'Q':
      dz::CopyCString(WhereSnapshot, sizeof WhereSnapshot, "/opt/plc/bin");
      dz::CopyCString(TmpSnapshot, sizeof TmpSnapshot, arg);
      return 0;
    case 'q': {
      if (!digits("needs a snapshot level")) return -1;
      unsigned long long n = DigitValue(arg);
      SnapShotLevel = BKSnapShotLevel = static_cast<signed char>(n > 3 ? 3 : n);
      return 0;
    }
    case 'r':
      if (strcmp(arg, "egex") == 0) ReF = 1;
      return 0;
    case 'S':
      UagFlagSet(NoUserSwitchFlag);
      return 0;
    case 's':
      return SOption(arg);
    case 'T':
      // An unknown word gives 1, the same as uff. For a restore or compare the format derived from
      // the session header replaces this choice.
      CurrentTapeFormat = strcmp(arg, "uff") == 0     ? 1
                          : strcmp(arg, "tar") == 0   ? 2
                          : strcmp(arg, "cpio") == 0  ? 3
                          : strcmp(arg, "image") == 0 ? 4
                          : strcmp(arg, "old") == 0   ? 0
                                                      : 1;
      SetTapeFormat(CurrentTapeFormat);
      return 0;
    case 't':
      UagFlagClear(RestoreAtimeFlag);
      return 0;
    case 'v':
      SetLogDebugLevel(2);
      return 0;
    default:
      return p.Invalid(word, "unknown option");
  }
}

}  // namespace

// Makes the next proc_opt_pass begin with the defaults again. Without this call a further pass
// builds on what earlier ones have set.
void ResetOptionPasses() { g_defaults_applied = false; }

// Parses one argument vector from left to right and stops with -1 at the first bad word. The
// settings made by the words before it stay in force.
int proc_opt_pass(int argc, char** argv, std::string* why) {
  if (!g_defaults_applied) {
    DavodoSetDefaults();
    g_defaults_applied = true;
  }
  // Each pass starts from 1; -s SocketMode clears it within the pass.
  LocalBackupOption = 1;
  OptionPass p{argc, argv, 1, why};
  while (p.i < argc) {
    const char* word = argv[p.i++];
    if (word[0] != '-' || word[1] == '\0') break;  // options end at the first plain word
    if (IsListWord(word)) {
      // The listener's own lists: skip every word up to the next option.
      const char* first = p.PeekWord();
      // A list without a single name is an error; without this test the word would pass unnoticed.
      if (!first || first[0] == '-') return p.Invalid(word, "needs at least one name");
      while (p.PeekWord() && p.PeekWord()[0] != '-') ++p.i;
      continue;
    }
    char letter = word[1];
    if (!KnownLetter(letter) || letter == 'Y') return p.Invalid(word, "unknown option");
    const char* arg = word + 2;
    // -b65536 and -b 65536 mean the same: the rest of the word is the argument, or the next word
    // if nothing is left. That next word is taken even when it begins with '-'.
    if (TakesArgument(letter)) {
      if (*arg == '\0') {
        arg = p.NextWord();
        if (!arg) {
          if (letter == 's' || letter == 'r') continue;  // nothing usable: ignored
          return p.Invalid(word, "needs an argument");
        }
      }
    } else if (*arg != '\0') {
      // Letters cannot be run together: -ef is refused and must be written -e -f.
      return p.Invalid(word, "takes no argument");
    }
    if (LetterOption(p, word, letter, arg) != 0) return -1;
  }
  return 0;
}

// A bad option ends the process here, so callers have no result to check. That holds for words
// from the configuration file too.
void proc_opt(int argc, char** argv) {
  std::string why;
  if (proc_opt_pass(argc, argv, &why) != 0) exit(EXIT_BAD_OPTION);
}

// ---- Configuration file ---------------------------------------------------------

int ReadCfgWords(const char* path, char** argv, int max_argv, char* buffer, int buffer_size,
                 bool* truncated) {
  *truncated = false;
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  int argc = 0;
  int used = 0;
  // The program name takes entry 0, so the result looks like a real command line and proc_opt_pass
  // can start at 1.
  argv[argc++] = ICA.ProgName;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    // A line longer than the buffer continues on the next read; keep reading it
    // as words but never past the end of this chunk.
    char* s = line;
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '#' || *s == '\n' || *s == '\0') continue;
    bool line_done = false;
    while (!line_done && *s) {
      while (*s == ' ' || *s == '\t') ++s;
      if (*s == '\0' || *s == '#' || *s == '\n') break;
      char* start = s;
      while (*s && *s != ' ' && *s != '\t' && *s != '#' && *s != '\n') ++s;
      // Must be noted before s moves on, because the step below passes the character that ended
      // the word. In "-e#note" the word is -e and the rest of the line is dropped.
      if (*s == '#' || *s == '\n') line_done = true;
      int len = int(s - start);
      if (*s) ++s;
      // One entry of argv stays free for the closing null pointer, and each word uses its length
      // plus 2 bytes of the buffer: -e takes 4. A word that does not fit is left out whole, never
      // cut.
      if (argc >= max_argv - 1 || argc > CFG_MAX_WORDS || used + len + 2 > buffer_size) {
        *truncated = true;
        continue;
      }
      memcpy(buffer + used, start, size_t(len));
      buffer[used + len] = '\0';
      argv[argc++] = buffer + used;
      used += len + 2;
    }
  }
  fclose(f);
  argv[argc] = nullptr;
  return argc;
}

int DavodoGetCfg() {
  char path[2048];
  snprintf(path, sizeof path, "%s/%s", PKGDIR, AGENT_CONFIG_FILE);
  // Static, so that the words stay in place after the return and the large arrays are not on the
  // stack. argv has one entry more than the limit passed to ReadCfgWords.
  static char words[CFG_BUFFER_BYTES];
  static char* argv[CFG_MAX_WORDS + 2];
  bool truncated = false;
  int argc = ReadCfgWords(path, argv, CFG_MAX_WORDS + 1, words, sizeof words, &truncated);
  if (argc < 0) {
    PAGLogMsg(1, 523, 300008, "(DavodoGetCfg) ", path, strerror(errno));
    return -1;
  }
  if (truncated)
    PAGLogMsg(1, 523, 0, "(DavodoGetCfg) %s: too many words; only the first %d were used", path,
              argc - 1);
  // A count of 1 is the program name alone: the file held only blanks and comments.
  if (argc > 1) proc_opt(argc, argv);
  return 0;
}

// ---- Identity blocks --------------------------------------------------------------

int ParseVerBuf(const char* text) {
  // "... r17.5 (Build 8021.0)": release major.minor[.rev], then the build number.
  for (const char* p = text; *p; ++p) {
    // Takes the first r that is directly followed by a digit, so other letters r in the banner do
    // no harm. For r17.5 the major number is 17, the minor 5 and the revision 0, as no second
    // point follows.
    if (*p == 'r' && isdigit(static_cast<unsigned char>(p[1]))) {
      char* end = nullptr;
      long maj = strtol(p + 1, &end, 10);
      long min = 0, rev = 0;
      if (*end == '.') min = strtol(end + 1, &end, 10);
      if (*end == '.') rev = strtol(end + 1, &end, 10);
      ICA.VER_MAJ = char(maj);
      ICA.VER_MIN = char(min);
      ICA.VER_REV = char(rev);
      break;
    }
  }
  const char* b = strstr(text, "(Build ");
  // Without a build number the version fields found above stay set. The 0 makes ICASetup compose
  // another build text.
  if (!b) return 0;
  // The 7 skips "(Build ". atoi stops at the point, so 8021.0 gives 8021.
  ICA.BuildNum = atoi(b + 7);
  return 1;
}

// Despite its name this reads no file: the agent's name is the banner compiled in.
int GetVerFromFile() {
  dz::CopyCString(ICA.AGName, sizeof ICA.AGName, AGENT_BANNER);
  return 0;
}

// Fills ICA in steps in which later ones replace earlier values. It needs the message catalogue
// only if uname fails, and homedir may be empty.
void ICASetup(const char* argv0, const char* homedir) {
  dz::CopyCString(ICA.HomeDir, sizeof ICA.HomeDir, homedir);
  dz::CopyCString(ICA.BuildPlatForm, sizeof ICA.BuildPlatForm, "FreeBSD 4.x-RELEASE");
  dz::CopyCString(ICA.ProgName, sizeof ICA.ProgName, KVN_basename(argv0 ? argv0 : "didaziv"));
  char prog[2048];
  snprintf(prog, sizeof prog, "%s/%s", homedir, ICA.ProgName);
  struct stat st;
  // The group is taken from the program file in the home directory. If there is none, ProgGid
  // keeps its value.
  if (stat(prog, &st) == 0) ICA.ProgGid = st.st_gid;
  if (uname(&ICA.os) != 0) {
    printf(SGetStr(300058), "", strerror(errno));
    fflush(stdout);
  }
  // The address of zeros stays if the node's name does not resolve. The hints allow IPv4 only,
  // which the cast to sockaddr_in relies on, and the first result is used.
  dz::CopyCString(ICA.IPaddr, sizeof ICA.IPaddr, "0.0.0.0");
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(ICA.os.nodename, nullptr, &hints, &res) == 0 && res) {
    auto* sin = reinterpret_cast<struct sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, ICA.IPaddr, sizeof ICA.IPaddr);
    freeaddrinfo(res);
  }
  ICA.KorvaneVer = '5';
  // Fallback figures. ParseVerBuf below replaces the version if the banner has one and the build
  // number if it finds "(Build ", so this must come before it.
  ICA.VER_MAJ = 6;
  ICA.VER_MIN = 7;
  ICA.VER_REV = '0';
  ICA.BuildNum = 801;
  ICA.IsType = 0;
  GetVerFromFile();
  bool has_build = ParseVerBuf(ICA.AGName) != 0;
  if (has_build) {
    snprintf(ICA.StrBuildNum, sizeof ICA.StrBuildNum, "(Build %d) ", ICA.BuildNum);
  } else {
    // IsType was set to 0 a few lines up, so the letter chosen here is E.
    const char* letter = ICA.IsType == 1 ? "a" : ICA.IsType == 2 ? "T" : ICA.IsType == 3 ? "A" : "E";
    snprintf(ICA.StrBuildNum, sizeof ICA.StrBuildNum, "%s6.%u", letter, 1009011918u);
  }
}

// Keeps the node type and the flag derived from it together: types 1 to 99 turn IsKVNOpen on, 0
// and 100 upwards turn it off. Set the type through this function, because the pipelines choose
// the streamed session read by that flag.
void SetIASNodeType(uint16_t type) {
  IAS.NodeType = type;
  IAS.IsKVNOpen = (type >= 1 && type <= 99) ? 1 : 0;
}

char IsKVNOpen() { return IAS.IsKVNOpen; }

// Takes the server's type and version from envstr and its address from the connected socket. For
// "1:10:6.6.1" NewENCType is 1, the node type 10 and the version 6, 6 and '1'. A missing or empty
// string gives the same version with node type 0.
void IASSetup(const char* envstr, int fd) {
  if (envstr && *envstr) {
    char buf[256];
    dz::CopyCString(buf, sizeof buf, envstr);
    char* save = nullptr;
    // strtok_r treats neighbouring colons as one, so a field must not be left empty: the ones
    // after it would move up a place.
    char* f1 = strtok_r(buf, ":", &save);
    char* f2 = f1 ? strtok_r(nullptr, ":", &save) : nullptr;
    char* f3 = f2 ? strtok_r(nullptr, ":", &save) : nullptr;
    NewENCType = f1 ? atoi(f1) : 0;
    if (f2) SetIASNodeType(uint16_t(atoi(f2)));
    if (f3) {
      size_t n = strlen(f3);
      // The version is read by position, characters 0, 2 and 4, so each part is a single
      // character. A string too short for a part gives 0 for it.
      char c0 = f3[0], c2 = n > 2 ? f3[2] : 0, c4 = n > 4 ? f3[4] : 0;
      if (isdigit(static_cast<unsigned char>(c0))) {
        IAS.VER_MAJ = char(c0 - '0');
        IAS.VER_MIN = isdigit(static_cast<unsigned char>(c2)) ? char(c2 - '0') : c2;
        IAS.VER_REV = c4;
      } else {
        IAS.VER_MAJ = c0;
        IAS.VER_MIN = c2;
        IAS.VER_REV = c4;
      }
    }
  } else {
    NewENCType = 0;
    IAS.VER_MAJ = 6;
    IAS.VER_MIN = 6;
    IAS.VER_REV = '1';
    SetIASNodeType(0);
  }
  // Passed on before the address is looked up, because the early returns below would otherwise
  // skip it.
  SetKvnOpenVer(IAS.VER_MAJ, IAS.VER_MIN, IAS.VER_REV, IAS.NodeType);

  struct sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  if (fd < 0 || getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
    PAGLogMsg(1, 0, 0, "%s:Failed in getpeername(%d), %s", "IASSetup", fd, strerror(errno));
    // With an empty name the pipelines' start messages show the address instead.
    IAS.KVServerName[0] = '\0';
    dz::CopyCString(IAS.IPaddr, sizeof IAS.IPaddr, "0.0.0.0");
    return;
  }
  if (ss.ss_family == AF_UNIX) {
    // A listener on this very host hands us one end of a local socket pair.
    dz::CopyCString(IAS.IPaddr, sizeof IAS.IPaddr, "127.0.0.1");
    dz::CopyCString(IAS.KVServerName, sizeof IAS.KVServerName, ICA.os.nodename);
    validHost = 1;
    return;
  }
  char host[NI_MAXHOST];
  // The first lookup only formats the number and needs no name service. host is used again for the
  // name, so the address is copied out at once.
  if (getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) == 0)
    dz::CopyCString(IAS.IPaddr, sizeof IAS.IPaddr, host);
  // NI_NAMEREQD makes the lookup fail when there is no name, where it would otherwise return the
  // number as text. validHost is therefore set only for a name that was found.
  if (getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) == 0) {
    validHost = 1;
    dz::CopyCString(IAS.KVServerName, sizeof IAS.KVServerName, host);
  } else {
    dz::CopyCString(IAS.KVServerName, sizeof IAS.KVServerName, " ");
  }
}

uint16_t getAgentPlatform() { return 92; }

// Compares the size with the space in use, in blocks of 512 bytes, and allows one block of slack.
// With 8 blocks the limit is 4608: a size of 10000 counts as sparse, 4600 does not.
int S_ISSPARSE(long long size, long long blocks) { return size > blocks * 512 + 512 ? 1 : 0; }

// ---- Environment ------------------------------------------------------------------

namespace {

// A reason printed without its line end: the catalogue's closing text, or a
// plain line end when there is no catalogue, finishes it.
bool g_reason_line_open = false;

// Without its environment the agent starts no job, but its command line still
// answers: the version option prints the version, a wrong option gets its
// status. Nothing is logged or kept: the process ends right after.
void OptionsWithoutEnvironment(int argc, char** argv) {
  // With no options there is nothing to answer, and the caller goes on to print its reason.
  if (argc < 2) return;
  // The version option prints fields of ICA, so they must be filled before the parse. proc_opt may
  // end the process, and then the caller's reason is not printed.
  ICASetup(argv[0], "");
  proc_opt(argc, argv);
}

}  // namespace

// True after DavodoInitVar has failed on one of the three missing home variables.
bool StartFailureLineOpen() { return g_reason_line_open; }

// Returns 0 only when a server socket was passed in. Without one it still opens the log and
// handles all options before it returns -1, so a wrong option is noticed first. Some paths do not
// return at all: the version option, a bad option and a capture file that cannot be opened.
int DavodoInitVar(int argc, char** argv) {
  tcpfd2 = -1;
  // Both flags must be on before the options are parsed, because options can only clear them: -t
  // the first, -s nonblocking the second.
  memset(uagFlg, 0, sizeof uagFlg);
  UagFlagSet(RestoreAtimeFlag);
  UagFlagSet(BlockingSocketFlag);

  const char* msgdir = getenv("QZAGENT_HOME");
  if (!msgdir) {
    OptionsWithoutEnvironment(argc, argv);
    const char* t = "Environment variable [QZAGENT_HOME] is not defined";
    printf("%s", t);
    g_reason_line_open = true;
    PAGLogMsg(3, 0, 0, "%s\n", t);
    return -1;
  }
  dz::CopyCString(MSGDIR, sizeof MSGDIR, msgdir);

  const char* fd = getenv("QZ_ENV_SOCKET_FD");
  // Only a plain number below 65536 is taken. Anything else leaves -1, which means no server
  // connection in all that follows.
  if (fd && AllDigits(fd) && DigitValue(fd) < 65536) tcpfd2 = int(DigitValue(fd));

  const char* home;
  // The socket decides which variable names the home directory: QZ_ENV_OBJECT_HOME with a
  // connection, DAVODO_HOME without one.
  if (tcpfd2 >= 0) {
    home = getenv("QZ_ENV_OBJECT_HOME");
    if (!home) {
      OptionsWithoutEnvironment(argc, argv);
      const char* t = "Environment variable: [QZ_ENV_OBJECT_HOME] not defined";
      printf("%s", t);
      g_reason_line_open = true;
      PAGLogMsg(3, 0, 0, "%s", t);
      return -1;
    }
  } else {
    home = getenv("DAVODO_HOME");
    if (!home) {
      OptionsWithoutEnvironment(argc, argv);
      const char* t = "Environment variable [DAVODO_HOME] is not defined";
      printf("%s", t);
      g_reason_line_open = true;
      PAGLogMsg(3, 0, 0, "%s\n", t);
      return -1;
    }
  }
  dz::CopyCString(PKGDIR, sizeof PKGDIR, home);

  // The catalogue comes first because ICASetup may print a text from it. ICASetup in turn must
  // precede the options.
  if (UagGNLSInitializeSetName(AGENT_MSG_SET, MSGDIR) != 0) return -1;
  ICASetup(argv[0], PKGDIR);
  AgentLogInit(PKGDIR, AGENT_LOG_FILE, AgentLogForwardHook());
  LoadSharedSettings();

  if (argc > 1) proc_opt(argc, argv);
  // The result is not needed: an unreadable file has been logged by then, and the agent goes on
  // with the command line and the defaults.
  DavodoGetCfg();

  // Tested after both passes, since either may set DEBUGLOCAL.
  if (DEBUGLOCAL && OpenDevNull() != 0) exit(0);

  const char* srv = getenv("QZ_ENV_SERVER_INFO");
  if (!srv) PAGLogMsg(1, 523, 0, "Environment variable: [QZ_ENV_SERVER_INFO] not defined -- use default");
  if (tcpfd2 < 0) {
    PAGLogMsg(5, 523, 0, "Environment variable: [QZ_ENV_SOCKET_FD] not defined\n");
    return -1;
  }
  IASSetup(srv ? srv : "", tcpfd2);

  const char* plat = getenv("SRV_PLATFORM");
  if (!plat) {
    PAGLogMsg(1, 0, 0, "Server Platform: Not set.");
    SrvPlatform = 0;
  } else if (strcmp(plat, "NETWARE") == 0) {
    PAGLogMsg(1, 0, 0, "Server Platform: Netware.");
    SrvPlatform = 3;
  } else {
    PAGLogMsg(1, 0, 0, "Server Platform: Don't care.");
    SrvPlatform = 0;
  }

  // Copied only now, because -v and -?DEBUG may have changed the level during the two passes.
  debugLevel = DebugLevel(GetLogDebugLevel());

  if (const char* op = getenv("QZ_ENV_OBJECT_OP")) {
    // A value of "3:1" gives SingleMode 3, as atoi stops at the colon, and doing_db_backup 1 from
    // the part behind it. Without a colon doing_db_backup is left alone.
    ICA.SingleMode = char(atoi(op));
    if (const char* colon = strchr(op, ':')) {
      doing_db_backup = atoi(colon + 1);
      if (debugLevel > 4) PAGLogMsg(1, 0, 0, "OP_MODE=%d", doing_db_backup);
    }
  } else if (debugLevel > 2) {
    PAGLogMsg(1, 0, 0, "NO OP_MODE Enviroment");
  }
  return 0;
}

// Raises the limits to at least 1024 and lowers neither: a soft limit of 256 under a hard limit of
// 4096 becomes 1024 under 4096. Raising the hard limit takes privilege; if setrlimit refuses, the
// old limits stay.
void RaiseOpenFileLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur >= 1024 && rl.rlim_max >= 1024) return;
  if (rl.rlim_max < 1024) rl.rlim_max = 1024;
  if (rl.rlim_cur < 1024) rl.rlim_cur = 1024;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// ---- Effective settings -------------------------------------------------------------

int log_parameters(int kind) {
  // kind is 0 for a backup, 1 for a restore and 2 for a compare. This does more than log: for a
  // backup it runs the hook for non-blocking sockets, and it fills in default script names, so it
  // must run before those are used.
  if (kind == 0) {
    PAGLogMsg(1, 0, UagFlagIsSet(SkipNfsFlag) ? 300247 : 300248);
    PAGLogMsg(1, 0, UagFlagIsSet(FollowLinkFlag) ? 300249 : 300250);
    PAGLogMsg(1, 0, UagFlagIsSet(CheckLockFlag) ? 300251 : 300252);
    PAGLogMsg(1, 0, UagFlagIsSet(RestoreAtimeFlag) ? 300254 : 300253);
    PAGLogMsg(1, 0, UagFlagIsSet(OneFileSystemFlag) ? 300255 : 300256);
    if (UagFlagIsSet(AsyncAbortFlag)) PAGLogMsg(1, 0, 300181);
    if (IsLocalBackupJob()) {
      PAGLogMsg(1, 0, 0, "* Local Backup");
      PAGLogMsg(1, 0, 0, LocalBackupOption ? "* Local Backup Option enabled: Using Shared Memory Interface"
                                           : "* Local Backup Option Disabled: Using Socket Interface");
    } else {
      PAGLogMsg(1, 0, 0, "* Remote Backup");
    }
    if (!UagFlagIsSet(BlockingSocketFlag)) {
      RunNonBlockingSocketHook();
      PAGLogMsg(1, 0, 300103);
    }
  }
  PAGLogMsg(1, 11, 300053, SHMSlotSize);
  PAGLogMsg(1, 11, 300054, int(Max_Packet));
  if (UagFlagIsSet(PollPauseFlag)) PAGLogMsg(1, 0, 300097, int(nMsecs));
  if (UagFlagIsSet(NoUserSwitchFlag)) PAGLogMsg(1, 0, 300106);
  if (UagFlagIsSet(SockBufSizeFlag)) PAGLogMsg(1, 0, 300101, Socket_BufSize);
  PAGLogMsg(1, 0, 0, ReF ? "* User supplied Regular Expression Enabled."
                         : "* User supplied Regular Expression Disabled..");

  if (UagFlagIsSet(PrePostFlag)) {
    if (kind == 0) {
      // Reached without a name when -P gave only a time or a restore command. A name given by an
      // option is kept.
      if (!PreBackUp[0]) dz::CopyCString(PreBackUp, sizeof PreBackUp, "uag_pre_backup");
      if (!PostBackUp[0]) dz::CopyCString(PostBackUp, sizeof PostBackUp, "uag_post_backup");
      PAGLogMsg(1, 0, 300258, PreBackUp, PrescriptTimeOut, PostBackUp);
    } else if (kind == 1) {
      if (!PreRestore[0]) dz::CopyCString(PreRestore, sizeof PreRestore, "uag_pre_restore");
      if (!PostRestore[0]) dz::CopyCString(PostRestore, sizeof PostRestore, "uag_post_restore");
      PAGLogMsg(1, 0, 300259, PreRestore, PrescriptTimeOut, PostRestore);
    }
  } else if (kind == 1 || kind == 2) {
    PAGLogMsg(1, 0, 300257);
  }
  return 0;
}

// ---- Resource usage and debug capture ------------------------------------------------

void reportResourceUsage() {
  // RUSAGE_SELF covers this process only, so the work of a forked child does not show in the
  // figures.
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) {
    PAGLogMsg(1, 0, 0, "Failed in getting resource usage information (%d:%s)", errno, strerror(errno));
    return;
  }
  PAGLogMsg(1, 0, 0, "User Time Used               : %d seconds and %d usec", int(ru.ru_utime.tv_sec),
            int(ru.ru_utime.tv_usec));
  PAGLogMsg(1, 0, 0, "System Time Used             : %d seconds and %d usec", int(ru.ru_stime.tv_sec),
            int(ru.ru_stime.tv_usec));
  PAGLogMsg(1, 0, 0, "Maximum resident set size    : %d pages", int(ru.ru_maxrss));
  PAGLogMsg(1, 0, 0, "Page Size is                 : %d bytes", int(getpagesize()));
  PAGLogMsg(1, 0, 0, "Integral resident set size   : %d", int(ru.ru_idrss));
  PAGLogMsg(1, 0, 0, "Minor Faults (No I/O req)    : %d", int(ru.ru_minflt));
  PAGLogMsg(1, 0, 0, "Major Faults                 : %d", int(ru.ru_majflt));
  PAGLogMsg(1, 0, 0, "Swaps                        : %d", int(ru.ru_nswap));
  PAGLogMsg(1, 0, 0, "Block Input Operation        : %d", int(ru.ru_inblock));
  PAGLogMsg(1, 0, 0, "Block Output Operation       : %d", int(ru.ru_oublock));
  PAGLogMsg(1, 0, 0, "Messages Sent                : %d", int(ru.ru_msgsnd));
  PAGLogMsg(1, 0, 0, "Messages Received            : %d", int(ru.ru_msgrcv));
  PAGLogMsg(1, 0, 0, "Signals Received             : %d", int(ru.ru_nsignals));
  PAGLogMsg(1, 0, 0, "Voluntary Context Switches   : %d", int(ru.ru_nvcsw));
  PAGLogMsg(1, 0, 0, "Involuntary Context Switches : %d", int(ru.ru_nivcsw));
}

// Opens whatever DEBUGout names, which is /dev/null only at level 1. An earlier capture in the
// same file is emptied. The descriptor stays open and is handed to the debug dump.
int OpenDevNull() {
  int fd = open(DEBUGout, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    printf("failed in DEBUGLOCAL open [%s]\n", DEBUGout);
    return -1;
  }
  SetDebugDumpFd(fd);
  return 0;
}

// ---- The common exit ------------------------------------------------------------------

void cleanup(int sig) {
  // One path returns to the interrupted code: SIGCHLD from a child other than the expected one.
  // All others run through to the exit at the end.
  if (sig == SIGTERM && tcpfd2 < 0) PAGLogMsg(1, 0, 300138, "(cleanup) ");
  if (sig == SIGCHLD) {
    int st = 0;
    pid_t expected = ExpectedChildPid();
    // WNOHANG keeps the handler from blocking. If no ended child is found, the call is only logged
    // and the process still goes on to release and exit.
    pid_t pid = waitpid(-1, &st, WNOHANG);
    if (pid <= 0) {
      PAGLogMsg(1, 0, 300025, "(cleanup) ", int(expected), strerror(errno));
    } else if (pid != expected) {
      PAGLogMsg(0x21, 0, 0, "<cleanup> Got SIGCLD from %d. Was expecting from %d. Reinstating cleanup handler.",
                int(pid), int(expected));
      // Some systems put a signal back to its default after one delivery, so the handler is
      // installed again before the job goes on.
      signal(SIGCHLD, cleanup);
      return;
    } else {
      PAGLogMsg(1, 0, 300137, "(cleanup) ", int(pid));
      // waitpid has consumed the child's status and nobody can ask for it again, so it is noted
      // here for the release.
      NoteRingChildEnd(pid, st);
    }
  }
  // Children are reaped by the release below (ReleaseIPC), which looks at how
  // they ended: SIGCHLD must not reap them behind its back.
  signal(SIGCHLD, SIG_DFL);
  // A further SIGTERM must not start the release a second time while it is under way.
  signal(SIGTERM, SIG_IGN);
  if (GetLogDebugLevel() > 95) reportResourceUsage();
  PAGLogMsg(1, 0, 280001);
  if (debugLevel > 5)
    for (int i = 0; i < Max_Packet && i < 1024; ++i) PAGLogMsg(1, 0, 0, "COUNTSTATS: %d: %d", i, countstats[i]);
  // The hooks run first, while the log, the catalogue and the server socket are still open for
  // them.
  RunReleaseHooks();
  CloseLogFile();
  GNLSExit();
  CloseServerSocket();
  exit(EXIT_AGENT_DONE);
}
