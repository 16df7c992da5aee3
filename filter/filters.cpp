/*
 * Keeps the filter sets as linked lists in globals, fills them from job records and answers
 * whether a directory or file is selected. An Init function empties its set, StoreRecords sends
 * each record to the pattern, time or size lists, and SiftAbsFilter then thins the absolute file
 * inclusions. View maps a set number to its lists, so the same building and matching code serves
 * the node and disk globals. The Select functions read that shared state, so a set must be built
 * before its answers mean anything. Exclusions are tested before inclusions, for directories and
 * for files.
 */
#include "filter/filters.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "filter/char_step.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"
#include "messages/mbstring.h"
#include "net/jobscript.h"

// These heads have static storage and so start out null. That lets the first Init call run
// DeInitFilter on a set that was never filled.
NEWFILEPATTERN *NodeFileAbsIncPat, *NodeFileRelIncPat, *NodeFileAbsExcPat, *NodeFileRelExcPat;
NEWFILEPATTERN *NodeDirAbsIncPat, *NodeDirRelIncPat, *NodeDirAbsExcPat, *NodeDirRelExcPat;
NEWFILEPATTERN *DiskFileAbsIncPat, *DiskFileRelIncPat, *DiskFileAbsExcPat, *DiskFileRelExcPat;
NEWFILEPATTERN *DiskDirAbsIncPat, *DiskDirRelIncPat, *DiskDirAbsExcPat, *DiskDirRelExcPat;

// Each counter must move together with its list. The evaluators look at the counter, not the head,
// to decide whether a list is in use.
int NFileAbsInc, NFileRelInc, NFileAbsExc, NFileRelExc;
int NDirAbsInc, NDirRelInc, NDirAbsExc, NDirRelExc;
int DFileAbsInc, DFileRelInc, DFileAbsExc, DFileRelExc;
int DDirAbsInc, DDirRelInc, DDirAbsExc, DDirRelExc;

TIMEPATTERN *NodeTimeIncPat, *NodeTimeExcPat, *DiskTimeIncPat, *DiskTimeExcPat;
SIZEPATTERN *NodeSizeIncPat, *NodeSizeExcPat, *DiskSizeIncPat, *DiskSizeExcPat;
// View does not reach these two lists. Code that handles the tape set has to name them itself, as
// InitTapeFilter, DeInitFilter and SelectUnixFile do.
SIZEPATTERN *TapeSizeIncPat, *TapeSizeExcPat;

// These arrays own the strdup copies that the pattern entries point to. A text therefore has to
// stay here for as long as an entry uses it.
char* NodeFilterNameList[FILTER_NAME_MAX];
char* DiskFilterNameList[FILTER_NAME_MAX];
int NodeFilterNameIndex, DiskFilterNameIndex;

char NodeSrcStr[FILTER_SRC_MAX];
char DiskSrcStr[FILTER_SRC_MAX];
int NodeSrcLen, DiskSrcLen;

namespace {

// Catalogue words of the filter listing.
constexpr int kWordInclude = 280098;
constexpr int kWordExclude = 280099;
constexpr int kWordChangeTime = 280100;
constexpr int kWordModifyTime = 280101;
constexpr int kWordAccessTime = 280102;

constexpr uint32_t kDayRest = 86399;  // from 00:00:00 to 23:59:59 of a day

// __VA_OPT__ drops the comma when a call passes no values after the format. __LINE__ and __FILE__
// name the place where the macro is used.
#define FILTER_DEBUG(flags, fmt, ...) \
  PAGLogMsg(flags, 0, 0, "%4d:%-20s " fmt, __LINE__, KVN_basename(__FILE__) __VA_OPT__(, ) __VA_ARGS__)

// One pattern list with its counter.
struct PatList {
  // Head and counter are held by address, so a copied PatList still changes the global list. This
  // is why ClearList can take its argument by value.
  NEWFILEPATTERN** head;
  int* count;
  bool used() const { return *count > 0; }
};

// The lists of one set, by role.
struct SetView {
  PatList fileAbsInc, fileRelInc, fileAbsExc, fileRelExc;
  PatList dirAbsInc, dirRelInc, dirAbsExc, dirRelExc;
  TIMEPATTERN** timeInc;
  TIMEPATTERN** timeExc;
  SIZEPATTERN** sizeInc;
  SIZEPATTERN** sizeExc;
  char** names;
  int* nameIndex;

  // Time and size lists are not counted here. SelectUnixFile tests those separately.
  bool anyFile() const { return fileAbsInc.used() || fileRelInc.used() || fileAbsExc.used() || fileRelExc.used(); }
  bool anyDir() const { return dirAbsInc.used() || dirRelInc.used() || dirAbsExc.used() || dirRelExc.used(); }
};

// The tape set shares the disk set's pattern and time lists.
SetView View(int set) {
  // Any number other than FILTER_NODE yields the disk lists, and with them the disk size lists,
  // also for FILTER_TAPE.
  if (set == FILTER_NODE)
    return {{&NodeFileAbsIncPat, &NFileAbsInc}, {&NodeFileRelIncPat, &NFileRelInc},
            {&NodeFileAbsExcPat, &NFileAbsExc}, {&NodeFileRelExcPat, &NFileRelExc},
            {&NodeDirAbsIncPat, &NDirAbsInc},   {&NodeDirRelIncPat, &NDirRelInc},
            {&NodeDirAbsExcPat, &NDirAbsExc},   {&NodeDirRelExcPat, &NDirRelExc},
            &NodeTimeIncPat, &NodeTimeExcPat, &NodeSizeIncPat, &NodeSizeExcPat,
            NodeFilterNameList, &NodeFilterNameIndex};
  return {{&DiskFileAbsIncPat, &DFileAbsInc}, {&DiskFileRelIncPat, &DFileRelInc},
          {&DiskFileAbsExcPat, &DFileAbsExc}, {&DiskFileRelExcPat, &DFileRelExc},
          {&DiskDirAbsIncPat, &DDirAbsInc},   {&DiskDirRelIncPat, &DDirRelInc},
          {&DiskDirAbsExcPat, &DDirAbsExc},   {&DiskDirRelExcPat, &DDirRelExc},
          &DiskTimeIncPat, &DiskTimeExcPat, &DiskSizeIncPat, &DiskSizeExcPat,
          DiskFilterNameList, &DiskFilterNameIndex};
}

// Set while StorePattern stores the directory of an absolute file inclusion.
bool storing_dir_part = false;

// A leading "^" does not make a text relative: "/home" and "^/home" are absolute, "home" and
// "^home" are relative.
bool IsAbsText(const char* t) { return t[0] == '/' || (t[0] == '^' && t[1] == '/'); }
const char* WithoutCaret(const char* t) { return t[0] == '^' ? t + 1 : t; }

const char* Word(bool inc) { return SGetStr(inc ? kWordInclude : kWordExclude); }

void ClearList(PatList l) {
  free_pattern(*l.head);
  *l.head = nullptr;
  *l.count = 0;
}

// Path without one trailing "/" ("/" itself stays).
std::string TrimSlash(const char* path) {
  std::string p(path);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Whole, Component and Plain differ just in the two start values given to UagFilterComp. Whole
// serves absolute patterns, Component relative directory patterns and Plain relative file
// patterns. The values go by address, so each call sets up its own pair, and a result other than 1
// counts as no match.
bool Whole(const char* target, const NEWFILEPATTERN* p) {
  int s = 0, e = 1;
  return UagFilterComp(target, p, &s, &e) == 1;
}
bool Component(const char* target, const NEWFILEPATTERN* p) {
  int s = 1, e = 0;
  return UagFilterComp(target, p, &s, &e) == 1;
}
bool Plain(const char* target, const NEWFILEPATTERN* p) {
  int s = 0, e = 0;
  return UagFilterComp(target, p, &s, &e) == 1;
}

// ---- Time conversion ------------------------------------------------------------

bool IsLeapYear(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(long long year, int mon0) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return mon0 == 1 && IsLeapYear(year) ? 29 : kDays[mon0];
}

// Saturates instead of wrapping, so a sum past the 32-bit range stays the latest possible time and
// does not turn into an early one.
uint32_t ClampTime(long long t) {
  if (t < 0) return 0;
  if (t > static_cast<long long>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(t);
}

// The sum is formed in 64 bits before clamping. A day starting at 86400 ends at 172799.
uint32_t AddDayRest(uint32_t t) { return ClampTime(static_cast<long long>(t) + kDayRest); }

// Local midnight N days, months or years before the day of now. Moments
// before the epoch become 0.
uint32_t WithinLastStart(time_t now, uint32_t n, uint16_t unit) {
  struct tm tm;
  localtime_r(&now, &tm);
  long long year = tm.tm_year + 1900LL;
  long long mon0 = tm.tm_mon;
  long long mday = tm.tm_mday;
  // Unit 1 counts months, unit 2 years and other units days. Months are counted from year 0: 31
  // March 2023 less one month is 2023 * 12 + 2 - 1 = 24277, which gives year 2023 and month index
  // 1, and the day then drops from 31 to 28.
  if (unit == 1 || unit == 2) {
    long long months = year * 12 + mon0 - (unit == 1 ? static_cast<long long>(n) : 12LL * n);
    year = months / 12;
    mon0 = months % 12;
    // Division truncates toward zero, so a negative month total leaves a negative remainder. A
    // total of -1 becomes month 11 of year -1, which the year check below turns into 0.
    if (mon0 < 0) {
      mon0 += 12;
      --year;
    }
    // A day the month does not have becomes the month's last day.
    if (mday > DaysInMonth(year, int(mon0))) mday = DaysInMonth(year, int(mon0));
  } else {
    // Days: subtracted through the calendar so that DST changes are respected.
    if (n > 200000) return 0;  // more than five centuries back
    // The day may become zero or negative, and mktime carries it into earlier months: 3 March less
    // 5 days is day -2, which is 26 February in a common year. The limit above also keeps the
    // value within int for the cast below.
    mday -= n;
  }
  if (year < 1970) return 0;
  // Keeps the tm_year cast below from overflowing.
  if (year > 1900LL + INT32_MAX) return UINT32_MAX;
  struct tm start{};
  start.tm_year = int(year - 1900);
  start.tm_mon = int(mon0);
  start.tm_mday = int(mday);
  // With -1 mktime works out itself whether daylight saving time applies on that date. The flag of
  // today could shift the result by an hour.
  start.tm_isdst = -1;
  time_t t = mktime(&start);
  // A mktime failure yields 0 as well, which as a range start means no lower limit.
  return t == time_t(-1) ? 0 : ClampTime(t);
}

uint32_t TodayEnd(time_t now) {
  struct tm tm;
  localtime_r(&now, &tm);
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  // The flag from localtime_r belongs to the current hour. On a day when the clocks change it may
  // not hold for 23:59:59, so mktime decides again.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  return t == time_t(-1) ? 0 : ClampTime(t);
}

struct Converted {
  uint32_t start = 0, end = 0;
};

// The meaning of start depends on the method. For method 0 it is the last second that still
// matches, for method 1 the first one, and end stays 0 for both. Methods 2 and 3 fill both ends of
// an inclusive range.
Converted Convert(KVFILTER* rec, time_t now) {
  Converted c;
  switch (rec->nTRType) {
    case 0:
      c.start = AddDayRest(rec->ulStartTime);
      break;
    case 1:
      c.start = rec->ulStartTime;
      break;
    case 2:
      // Swaps inside the caller's record, so the range is ordered before the day's rest is added
      // to the later date. A caller that must keep its record unchanged has to pass a copy.
      if (rec->ulEndTime < rec->ulStartTime) std::swap(rec->ulStartTime, rec->ulEndTime);
      c.start = rec->ulStartTime;
      c.end = AddDayRest(rec->ulEndTime);
      break;
    case 3:
      // For this method ulStartTime is not a time but a number of days, months or years counted
      // back from now.
      c.start = WithinLastStart(now, rec->ulStartTime, rec->nTimeUnit);
      c.end = TodayEnd(now);
      break;
    default:
      c.start = rec->ulStartTime;
      c.end = rec->ulEndTime;
      break;
  }
  return c;
}

// ---- Listing the filters in the job log -------------------------------------------

std::string FormatTime(uint32_t t) {
  time_t tt = t;
  struct tm tm;
  if (localtime_r(&tt, &tm) == nullptr) return "?";
  char buf[64];
  snprintf(buf, sizeof buf, "%02d/%02d/%4d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void ShowTimeFilter(const KVFILTER* rec) {
  // A range type without a message gives 0 and is not listed.
  int msg = rec->nTRType == 1 ? 280096 : rec->nTRType == 0 ? 300241
          : rec->nTRType == 2 || rec->nTRType == 3 ? 280097 : 0;
  if (msg == 0) return;
  // Convert may swap the two times of the record. Working on a copy keeps the listing free of side
  // effects on the job's data.
  KVFILTER copy = *rec;
  Converted c = Convert(&copy, time(nullptr));
  const char* word = Word(rec->nInclExcl == 0);
  const char* field = rec->nFSFields == 0 ? SGetStr(kWordChangeTime)
                    : rec->nFSFields == 1 ? SGetStr(kWordModifyTime)
                    : rec->nFSFields == 2 ? SGetStr(kWordAccessTime) : "";
  std::string start = FormatTime(c.start), end = FormatTime(c.end);
  // The field word goes after the times for language type 4 and before them otherwise. A change to
  // one of these calls needs the matching change in its twin.
  bool times_first = GNLSGetLangType() == 4;
  if (msg == 280097) {
    if (times_first)
      PAGLogMsg(3, 11, msg, word, start.c_str(), end.c_str(), field);
    else
      PAGLogMsg(3, 11, msg, word, field, start.c_str(), end.c_str());
  } else if (times_first) {
    PAGLogMsg(3, 11, msg, word, start.c_str(), field);
  } else {
    PAGLogMsg(3, 11, msg, word, field, start.c_str());
  }
}

void ShowSizeFilter(const KVFILTER* rec) {
  // An nInclExcl of 0 means inclusion, here as in StoreRecords. The sizes are passed as separate
  // low and high 32-bit halves, low half first.
  const char* word = Word(rec->nInclExcl == 0);
  switch (rec->nSizeType) {
    case 0: PAGLogMsg(3, 11, 300288, word, rec->ulLowSize, rec->ulHighSize); break;
    case 1: PAGLogMsg(3, 11, 300290, word, rec->ulLowSize, rec->ulHighSize); break;
    case 2: PAGLogMsg(3, 11, 300289, word, rec->ulLowSize, rec->ulHighSize); break;
    case 3:
      PAGLogMsg(3, 11, 300291, word, rec->ulLowSize, rec->ulHighSize, rec->ulLowSize2, rec->ulHighSize2);
      break;
    default: break;
  }
}

// ---- Building a set ---------------------------------------------------------------

// The names of a name-list record; the list ends after nItems names or at an
// empty one, whichever comes first.
std::vector<const char*> Names(const KVFILTER& f) {
  // The names lie one after another, each with its own terminator. The returned pointers lead into
  // the record's buffer, so they last no longer than the record; StorePattern makes the copies
  // that stay.
  std::vector<const char*> out;
  if (f.pszNameList == nullptr) return out;
  const char* p = f.pszNameList;
  // The count is tested before *p is read, so nothing is read behind the last counted name.
  for (uint32_t i = 0; i < f.nItems && *p != '\0'; ++i, p += strlen(p) + 1) out.push_back(p);
  return out;
}

// The directory that an absolute file inclusion lives in: the text before its
// last "/" (after an optional "^"), or "/" for a file in the root.
std::string DirPart(const char* name) {
  // The search skips the caret but the result keeps it: "^/home/a.txt" gives "^/home". For a file
  // in the root the caret is lost and "/" is returned.
  const char* body = WithoutCaret(name);
  const char* last = UAG_strrchr(body, '/');
  if (last == nullptr || last == body) return "/";
  return std::string(name, size_t(last - name));
}

int StoreFileNames(int set, const KVFILTER& f, bool inc, int display) {
  int sum = 0;
  for (const char* name : Names(f)) {
    if (display) PAGLogMsg(3, 11, 280093, Word(inc), name);
    int r = StorePattern(set, 0, inc, name, display);
    sum += r;
    // An absolute file can only be found if the walk reaches its directory, so that directory is
    // stored as an inclusion too. This is skipped when the file pattern itself was refused, as the
    // directory would then serve nothing.
    if (inc && r == 0 && IsAbsText(name) && (!IsRelPat(name) || name[0] == '^')) {
      std::string dir = DirPart(name);
      if (display) PAGLogMsg(3, 11, 280094, Word(true), dir.c_str());
      // StorePattern reads this flag to mark the entry PAT_ABS_DIRPART. It must be cleared right
      // after the call, or later directory inclusions would be marked the same way and answered
      // with 3 instead of 1.
      storing_dir_part = true;
      sum += StorePattern(set, 1, 1, dir.c_str(), display);
      storing_dir_part = false;
    }
  }
  return sum;
}

int StoreDirNames(int set, const KVFILTER& f, bool inc, int display) {
  int sum = 0;
  bool listed = f.usFilterType == KVFILTER_TYPE_DIR;
  for (const char* name : Names(f)) {
    if (display && listed) PAGLogMsg(3, 11, 280094, Word(inc), name);
    if (!inc) {
      sum += StorePattern(set, 1, 0, name, display);
      continue;
    }
    std::string dir(name);
    if (listed && dir[0] == '/' && dir.size() >= 4 && dir.compare(dir.size() - 2, 2, "/*") == 0)
      dir.resize(dir.size() - 2);
    sum += StorePattern(set, 1, 1, dir.c_str(), display);
    // Everything below it: "<dir>/*". A trailing "/" of the name is not
    // doubled, so that "/" and "/home/" cover what they name.
    std::string below = dir;
    if (below.size() > 1 && below.back() == '/' && IsAbsText(below.c_str())) below.pop_back();
    below += below.back() == '/' ? "*" : "/*";
    sum += StorePattern(set, 1, 1, below.c_str(), display);
  }
  return sum;
}

void Unsupported(int text) { PAGLogMsg(3, 523, 280265, SGetStr(text)); }

// The size lists come in as parameters because a tape set is built as FILTER_DISK and differs only
// there. The result is the sum of the zeros and -1 values of the store functions; record types
// that are merely logged do not change it.
int StoreRecords(int set, uint32_t n, KVFILTER* list, int display, SIZEPATTERN** sizeInc,
                 SIZEPATTERN** sizeExc) {
  if (list == nullptr) return 0;
  SetView v = View(set);
  int sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    KVFILTER& f = list[i];
    bool inc = f.nInclExcl == 0;
    switch (f.usFilterType) {
      case KVFILTER_TYPE_FILE:
        sum += StoreFileNames(set, f, inc, display);
        break;
      case KVFILTER_TYPE_DIR:
      case KVFILTER_TYPE_DIRNAME:
        sum += StoreDirNames(set, f, inc, display);
        break;
      case KVFILTER_TYPE_TIMERANGE:
        if (display) ShowTimeFilter(&f);
        sum += StoreTime(&f, inc ? v.timeInc : v.timeExc);
        break;
      case KVFILTER_TYPE_SIZE:
      case KVFILTER_TYPE_SIZE_AS_SENT:
        if (display) ShowSizeFilter(&f);
        sum += StoreSize(&f, inc ? sizeInc : sizeExc);
        break;
      case KVFILTER_TYPE_VOLUME:
        Unsupported(280258);
        break;
      case KVFILTER_TYPE_ATTRIBUTE:
        Unsupported(280262);
        break;
      case 6:
        Unsupported(280263);
        break;
      default:
        PAGLogMsg(3, 523, 280095, int(f.usFilterType));
        break;
    }
  }
  return sum;
}

void SetSource(char* str, int* len, const char* source) {
  // A source that is too long is cut to FILTER_SRC_MAX - 1 bytes. The length is taken from the
  // stored text, so it always fits what the buffer holds.
  snprintf(str, FILTER_SRC_MAX, "%s", source ? source : "");
  *len = int(strlen(str));
}

}  // namespace

// ---- Construction -------------------------------------------------------------------

int InitNodeFilter(const KVNODE* node, const char* source, int display) {
  SetSource(NodeSrcStr, &NodeSrcLen, source);
  DeInitFilter(FILTER_NODE);
  int sum = 0;
  // This time condition comes from the job, not from the node record. It is stored after the set
  // was cleared and applies even when node is null.
  if ((job.apFlag == 2 || job.apFlag == 7) && job.ap_filter != nullptr) {
    KVFILTER* f = job.ap_filter;
    if (display) ShowTimeFilter(f);
    sum += StoreTime(f, f->nInclExcl == 0 ? &NodeTimeIncPat : &NodeTimeExcPat);
  }
  if (node != nullptr)
    sum += StoreRecords(FILTER_NODE, node->nFilterItems, node->pvFilterList, display,
                        &NodeSizeIncPat, &NodeSizeExcPat);
  // Sifting has to wait until all records are stored, since a directory inclusion may come after
  // the file inclusion it covers.
  SiftAbsFilter(FILTER_NODE);
  return sum;
}

int InitDiskFilter(const KVDDISK* disk, const char* source, int display) {
  SetSource(DiskSrcStr, &DiskSrcLen, source);
  DeInitFilter(FILTER_DISK);
  int sum = 0;
  if (disk != nullptr)
    sum += StoreRecords(FILTER_DISK, disk->nFilterItems, disk->pvFilterList, display,
                        &DiskSizeIncPat, &DiskSizeExcPat);
  SiftAbsFilter(FILTER_DISK);
  return sum;
}

int InitTapeFilter(const KVDTAPE* tape, const char* source, int display) {
  SetSource(DiskSrcStr, &DiskSrcLen, source);
  // Building a tape set clears the whole disk set, because both use the same pattern and time
  // lists. The two cannot be held at the same time.
  DeInitFilter(FILTER_DISK);
  int sum = 0;
  if (tape != nullptr)
    sum += StoreRecords(FILTER_DISK, tape->nFilterItems, tape->pvFilterList, display,
                        &TapeSizeIncPat, &TapeSizeExcPat);
  SiftAbsFilter(FILTER_DISK);
  return sum;
}

void DeInitFilter(int set) {
  SetView v = View(set);
  for (PatList l : {v.fileAbsInc, v.fileRelInc, v.fileAbsExc, v.fileRelExc, v.dirAbsInc,
                    v.dirRelInc, v.dirAbsExc, v.dirRelExc})
    ClearList(l);
  oldfree_pattern(*v.timeInc);
  oldfree_pattern(*v.timeExc);
  *v.timeInc = *v.timeExc = nullptr;
  // Size conditions belong to the set too: left in place they would carry one
  // disk's size filters over to the next disk.
  free_size_pattern(*v.sizeInc);
  free_size_pattern(*v.sizeExc);
  *v.sizeInc = *v.sizeExc = nullptr;
  // The view only knows the disk size lists, so the tape lists are freed here by name.
  if (set != FILTER_NODE) {
    free_size_pattern(TapeSizeIncPat);
    free_size_pattern(TapeSizeExcPat);
    TapeSizeIncPat = TapeSizeExcPat = nullptr;
  }
  // The texts go last because the entries freed above point to them through cptr and reg.
  for (int i = 0; i < *v.nameIndex; ++i) {
    free(v.names[i]);
    v.names[i] = nullptr;
  }
  *v.nameIndex = 0;
}

// Appends one entry whose text belongs to the set's name store. A refused pattern leaves both the
// lists and the name store as they were.
int StorePattern(int set, int dir, int inc, const char* text, int display) {
  (void)display;
  if (text == nullptr) return -1;
  SetView v = View(set);
  // The limit counts stored texts, not list entries. Entries dropped by SiftAbsFilter keep their
  // text until DeInitFilter, so dropping them makes no room.
  if (*v.nameIndex >= FILTER_NAME_MAX) {
    PAGLogMsg(3, 523, 280091, text);
    return -1;
  }
  auto* node = new (std::nothrow) NEWFILEPATTERN{};
  // A null copy stands for either allocation failing, and deleting a null node does nothing, so
  // one branch covers both cases.
  char* copy = node ? strdup(text) : nullptr;
  if (copy == nullptr) {
    PAGLogMsg(1, 523, 300029, "(StorePattern) ", strerror(ENOMEM));
    delete node;
    return -1;
  }
  v.names[(*v.nameIndex)++] = copy;

  bool abs = IsAbsText(copy);
  std::size_t len = strlen(copy);
  // The evaluators trim a directory path in the same way before comparing, so "/home/" and "/home"
  // meet as equals. A root of "/" is kept.
  if (abs && len > 1 && copy[len - 1] == '/') copy[len - 1] = '\0';
  node->type = abs ? (storing_dir_part ? PAT_ABS_DIRPART : PAT_ABSOLUTE) : PAT_RELATIVE;
  // FileFilterMatch uses this number to choose how many trailing components to compare. The cap
  // keeps a larger count from wrapping in 16 bits.
  node->slashes = static_cast<uint16_t>(std::min(dzfilter::CountSlashes(copy), 0xFFFFu));
  node->cptr = copy;
  node->reg = copy;
  node->next = nullptr;

  PatList l = dir ? (inc ? (abs ? v.dirAbsInc : v.dirRelInc) : (abs ? v.dirAbsExc : v.dirRelExc))
                  : (inc ? (abs ? v.fileAbsInc : v.fileRelInc) : (abs ? v.fileAbsExc : v.fileRelExc));
  // Appending keeps the order of the records. That order matters, because DirExcPattern and
  // DirIncFilter answer with the first entry that matches.
  NEWFILEPATTERN** tail = l.head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  ++*l.count;
  return 0;
}

int StoreTime(KVFILTER* rec, TIMEPATTERN** list) {
  auto* t = new (std::nothrow) TIMEPATTERN{};
  if (t == nullptr) {
    PAGLogMsg(3, 523, 280092, int(sizeof(TIMEPATTERN)));
    return -1;
  }
  t->type = static_cast<uint8_t>(rec->nFSFields);
  t->method = static_cast<uint8_t>(rec->nTRType);
  // May reorder the times inside rec. The times relative to now are fixed at this moment and do
  // not move while the job runs.
  ConvertTime(rec, &t->starttime, &t->endtime);
  TIMEPATTERN** tail = list;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = t;
  return 0;
}

int StoreSize(const KVFILTER* rec, SIZEPATTERN** list) {
  auto* s = new (std::nothrow) SIZEPATTERN{};
  if (s == nullptr) {
    PAGLogMsg(3, 523, 280092, int(sizeof(SIZEPATTERN)));
    return -1;
  }
  s->type = rec->nMultipleType;
  s->method = static_cast<uint8_t>(rec->nSizeType);
  // The cast must come before the shift, which would otherwise run in 32 bits. A high half of 1
  // and a low half of 0 give 4294967296.
  s->size1 = uint64_t(rec->ulHighSize) << 32 | rec->ulLowSize;
  s->size2 = uint64_t(rec->ulHighSize2) << 32 | rec->ulLowSize2;
  SIZEPATTERN** tail = list;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = s;
  return 0;
}

void SiftAbsFilter(int set) {
  SetView v = View(set);
  // link points at the pointer that leads to the current entry, so the head and later entries are
  // unlinked in the same way.
  NEWFILEPATTERN** link = v.fileAbsInc.head;
  while (*link != nullptr) {
    NEWFILEPATTERN* f = *link;
    bool first = link == v.fileAbsInc.head;
    const char* last = UAG_strrchr(f->cptr, '/');
    std::string d = last == nullptr || last == f->cptr ? std::string(f->cptr)
                                                       : std::string(f->cptr, size_t(last - f->cptr));
    bool drop = false;
    for (const NEWFILEPATTERN* p = *v.dirAbsInc.head; p != nullptr && !drop; p = p->next) {
      // These entries were added for the file inclusions themselves. If they counted here, a file
      // could be dropped because of its own directory.
      if (p->type == PAT_ABS_DIRPART) continue;
      std::size_t lp = strlen(p->cptr), ld = d.size(), m = std::min(lp, ld);
      if (strncmp(p->cptr, d.c_str(), m) != 0) continue;
      // Agreement must end where a name ends: /home/ab says nothing about /home/a.
      const char* longer = lp > ld ? p->cptr : d.c_str();
      // The last test serves patterns ending in "/": for "/" against "/home" m is 1, and the byte
      // before that position is the slash.
      bool boundary = lp == ld || longer[m] == '/' || (m > 0 && longer[m - 1] == '/');
      if (!boundary) continue;
      if (first && !(lp < ld)) continue;
      drop = true;
    }
    if (drop) {
      *link = f->next;
      // Cuts the entry off from its followers, so that free_pattern is handed this one entry and
      // not the rest of the list.
      f->next = nullptr;
      free_pattern(f);
      --*v.fileAbsInc.count;
    } else {
      link = &f->next;
    }
  }
}

void ConvertTimeAt(KVFILTER* rec, time_t now, uint32_t* start, uint32_t* end) {
  // Taken before Convert, which may swap the times, so the log shows the start time as the record
  // gave it.
  uint32_t given = rec->ulStartTime;
  Converted c = Convert(rec, now);
  *start = c.start;
  *end = c.end;
  int method = rec->nTRType;
  if (method == 0) {
    FILTER_DEBUG(0x41, "Time Filter [%d] [start time] [%u] [%d] [%u]", method, given, int(kDayRest), c.start);
  } else {
    FILTER_DEBUG(0x41, "Time Filter [%d] [start time] [%u] [0] [%u]", method, given, c.start);
  }
  if (method == 2 || method == 3)
    FILTER_DEBUG(0x41, "Time Filter [%d] [end time] [%u] [%d] [%u]", method,
                 method == 3 ? c.end - kDayRest : rec->ulEndTime, int(kDayRest), c.end);
}

void ConvertTime(KVFILTER* rec, uint32_t* start, uint32_t* end) { ConvertTimeAt(rec, time(nullptr), start, end); }

// ---- Evaluation ------------------------------------------------------------------------

const char* DirExcPattern(int set, const char* path) {
  SetView v = View(set);
  // Absolute patterns were stored without their closing slash, so the path has to lose its own.
  std::string p = TrimSlash(path);
  for (const NEWFILEPATTERN* e = *v.dirAbsExc.head; e != nullptr; e = e->next) {
    const char* t = WithoutCaret(e->cptr);
    // The pointer leads into the set's name store and is valid until the set is cleared.
    if ((strlen(t) <= p.size() || strchr(t, '*') != nullptr) && Whole(p.c_str(), e)) return e->cptr;
  }
  for (const NEWFILEPATTERN* e = *v.dirRelExc.head; e != nullptr; e = e->next)
    if (strlen(e->cptr) <= p.size() && Component(p.c_str(), e)) return e->cptr;
  return nullptr;
}

int DirExcFilter(int set, const char* path) { return DirExcPattern(set, path) ? 1 : 0; }

// A matching entry answers at once. Being on the way is only remembered, since a later entry may
// include the path outright.
int DirIncFilter(int set, const char* path) {
  SetView v = View(set);
  bool root = strcmp(path, "/") == 0;
  std::string p = TrimSlash(path);
  bool on_the_way = false;
  for (const NEWFILEPATTERN* i = *v.dirAbsInc.head; i != nullptr; i = i->next) {
    const char* t = WithoutCaret(i->cptr);
    std::size_t tl = strlen(t);
    if (tl > p.size() && strchr(t, '*') == nullptr) {
      if (root) {
        if (v.fileRelInc.used()) return 4;
        // Each absolute pattern lies below the root, so a longer one always makes the root a step
        // on the way.
        on_the_way = true;
      } else if (strncmp(t, p.c_str(), p.size()) == 0 && (t[p.size()] == '/' || t[p.size()] == '*')) {
        // For the pattern "/home/a/b" the path "/home/a" agrees over 7 bytes and the next one is
        // "/", so it is on the way. The path "/home/a/b" is not longer than the pattern and goes
        // on to the match below.
        on_the_way = true;
      }
      continue;
    }
    if (Whole(p.c_str(), i)) return i->type == PAT_ABS_DIRPART ? 3 : 1;
  }
  for (const NEWFILEPATTERN* i = *v.dirRelInc.head; i != nullptr; i = i->next)
    if (strlen(i->cptr) <= p.size() && Component(p.c_str(), i)) return 5;
  // The order matters only when both relative lists are in use. The node set then answers 2, which
  // SelectUnixDirectory turns into 1, while the disk set answers 4, which makes the directory part
  // of the job.
  if (set == FILTER_NODE) {
    if (v.dirRelInc.used()) return 2;
    if (v.fileRelInc.used()) return 4;
  } else {
    if (v.fileRelInc.used()) return 4;
    if (v.dirRelInc.used()) return 2;
  }
  return on_the_way ? 2 : 0;
}

int SelectUnixDirectory(int set, const char* path) {
  SetView v = View(set);
  if (!v.anyDir()) return 2;
  if ((v.dirAbsExc.used() || v.dirRelExc.used()) && DirExcFilter(set, path)) {
    FILTER_DEBUG(0x51, "Exclude [%s]", path);
    return 0;
  }
  if (v.dirAbsInc.used() || v.dirRelInc.used()) {
    // Results and verdicts number two cases the other way round: result 1, an absolute inclusion,
    // becomes verdict 2, and result 2, on the way, becomes verdict 1. The others stay as they are.
    static constexpr int kVerdict[6] = {0, 2, 1, 3, 4, 5};
    int r = DirIncFilter(set, path);
    return r >= 0 && r <= 5 ? kVerdict[r] : 0;
  }
  // Only exclusions are in use here and none matched, so the directory belongs to the job.
  return v.dirRelExc.used() ? 4 : 3;
}

// Absolute patterns are compared with the full path and win over relative ones. SelectUnixFile
// relies on the difference: an excluded file gets 0 for an absolute match and 3 for a relative
// one.
int FileFilterMatch(int set, int inc, const char* path) {
  SetView v = View(set);
  PatList abs = inc ? v.fileAbsInc : v.fileAbsExc;
  PatList rel = inc ? v.fileRelInc : v.fileRelExc;
  if (abs.used())
    for (const NEWFILEPATTERN* p = *abs.head; p != nullptr; p = p->next)
      if (Whole(path, p)) return 1;
  if (!rel.used()) return 0;

  // Where each "/" of the path is, so that the last k + 1 components can be
  // taken from the right one.
  std::vector<std::size_t> slashes;
  dzfilter::CharStep step;
  for (std::size_t i = 0;;) {
    std::size_t n = step.Next(path + i);
    if (n == 0) break;
    if (n == 1 && path[i] == '/') slashes.push_back(i);
    i += n;
  }
  for (const NEWFILEPATTERN* p = *rel.head; p != nullptr; p = p->next) {
    std::size_t k = p->slashes;
    const char* candidate = path;
    // A pattern with k slashes is compared with the last k + 1 components. For "a/b" and "/x/a/b"
    // the slashes are at 0, 2 and 4, so the candidate starts behind the one at 2 and reads "a/b".
    // A path with too few slashes is compared as a whole.
    if (k + 1 <= slashes.size()) candidate = path + slashes[slashes.size() - 1 - k] + 1;
    if (Plain(candidate, p)) return 2;
  }
  return 0;
}

bool FileFiltersUseStatus() {
  for (int set : {FILTER_NODE, FILTER_DISK}) {
    SetView v = View(set);
    if (*v.timeInc || *v.timeExc || *v.sizeInc || *v.sizeExc) return true;
  }
  return false;
}

// A file must escape every exclusion and then satisfy each kind of inclusion in use: name, size
// and time. Within one kind a single matching entry is enough. st is read only when the set has
// size or time conditions.
int SelectUnixFile(int set, const char* path, const struct stat* st) {
  if (doing_db_backup) return 1;
  // The tape set decides by size alone. Pattern and time lists are not consulted for files here,
  // although it shares them with the disk set.
  if (set == FILTER_TAPE) {
    if (TapeSizeIncPat == nullptr && TapeSizeExcPat == nullptr) return 4;
    if (TapeSizeExcPat != nullptr && SizeFilter(st, TapeSizeExcPat, 0)) return 0;
    return TapeSizeIncPat == nullptr || SizeFilter(st, TapeSizeIncPat, 1) ? 1 : 0;
  }
  SetView v = View(set);
  bool any_time = *v.timeInc || *v.timeExc;
  bool any_size = *v.sizeInc || *v.sizeExc;
  if (!v.anyFile() && !any_time && !any_size) return 4;
  if (v.fileAbsExc.used() || v.fileRelExc.used()) {
    int r = FileFilterMatch(set, 0, path);
    if (r == 1) return 0;
    if (r == 2) return 3;
  }
  if (*v.sizeExc && SizeFilter(st, *v.sizeExc, 0)) return 0;
  // A failed size or time inclusion is only noted here; the verdict falls at the end, after the
  // exclusions and name inclusions.
  bool size_ok = !*v.sizeInc || SizeFilter(st, *v.sizeInc, 1);
  if (*v.timeExc && TimeFilter(st, *v.timeExc, 0)) return 0;
  bool time_ok = !*v.timeInc || TimeFilter(st, *v.timeInc, 1);
  if ((v.fileAbsInc.used() || v.fileRelInc.used()) && FileFilterMatch(set, 1, path) == 0) return 0;
  return size_ok && time_ok ? 1 : 0;
}

int TimeFilter(const struct stat* st, const TIMEPATTERN* list, int inc) {
  for (const TIMEPATTERN* t = list; t != nullptr; t = t->next) {
    long long v;
    switch (t->type) {
      case 0: v = st->st_ctime; break;
      case 1: v = st->st_mtime; break;
      case 2: v = st->st_atime; break;
      default: continue;  // names no time of the file
    }
    // A zero time settles the whole list at once, whatever conditions follow.
    if (v == 0) return inc ? 1 : 0;
    long long s = t->starttime, e = t->endtime;
    bool match = false;
    switch (t->method) {
      // Limits are inclusive. For method 0 starttime already holds the end of the given day, so a
      // file changed during that day still matches.
      case 0: match = v <= s; break;
      case 1: match = v >= s; break;
      case 2:
      case 3: match = v >= s && v <= e; break;
      default: break;
    }
    if (match) return 1;
  }
  return 0;
}

int SizeFilter(const struct stat* st, const SIZEPATTERN* list, int inc) {
  (void)inc;
  uint64_t s = static_cast<uint64_t>(st->st_size);
  for (const SIZEPATTERN* p = list; p != nullptr; p = p->next) {
    bool match = false;
    switch (p->method) {
      case 0: match = s == p->size1; break;
      case 1: match = s <= p->size1; break;
      case 2: match = s >= p->size1; break;
      case 3: {
        // StoreSize keeps the two sizes in the order given, so they are sorted here. Sizes 500 and
        // 100 match a file of 100 to 500 bytes, both ends included.
        uint64_t lo = std::min(p->size1, p->size2), hi = std::max(p->size1, p->size2);
        match = s >= lo && s <= hi;
        break;
      }
      default: break;
    }
    if (match) return 1;
  }
  return 0;
}
