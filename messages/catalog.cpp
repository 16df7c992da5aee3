// Message catalogues: the texts of the agent's sets are read once at start-up
// from the compiled catalogue of the agent's language, with their severities
// from the severity files beside it; the catalogue is closed afterwards.
#include "messages/catalog.h"

#include <nl_types.h>
#include <strings.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages/agent_log.h"

// Finds the agent's message texts and severities by set and index, and writes dates and times in
// the agent's language. UagGNLSInitializeSetName picks language and locale, fills max_index, then
// copies the texts of set 30 and of the caller's set into Items while the catalogue is open. Later
// lookups read those copies, so the order inside start-up matters. SGetStr and SGetSvr take one
// number that packs both parts as set * 10000 + index. Failed lookups and the date functions
// answer from shared static buffers, so such a result lasts until the next call of that kind.
char locale_name[64] = "C";
char GNLSPath[2048];
// Highest message index of each set. It is 0 before start-up and stays 0 for sets missing from
// kSets, which makes lookups there fail with a text, not a crash.
int max_index[GNLS_MAX_SETS];
char caterrstr[256];
char IsSingleByte = 1;

// The value -1 is what catopen returns on failure, and it also marks the catalogue as closed.
static nl_catd catd = reinterpret_cast<nl_catd>(-1);
// Each array has count + 1 slots because message indexes start at 1; slot 0 stays null. The
// strings are strdup copies owned here.
static char** Items[GNLS_MAX_SETS];
// Unlike Items this is zero-based: the severity of message 1 is in element 0.
static signed char* CurSevArray[GNLS_MAX_SETS];
static int ItemsCount[GNLS_MAX_SETS];  // entries allocated in Items[set], less one

namespace {

constexpr const char* kCatErr = "catgetsErr";

struct SetInfo {
  int set;
  const char* sevname;
  int count;
};
constexpr SetInfo kSets[] = {
    {28, "davodomsg", 339},
    {29, "mergemsg", 33},
    {30, "commonmsg", 311},
    {32, "oesagentmsg", 249},
};

bool CatalogOpen() { return catd != reinterpret_cast<nl_catd>(-1) && catd != nullptr; }

void FreeSetTexts(int set) {
  if (!Items[set]) return;
  // The bound is the size at allocation, not max_index, which may have changed since the array was
  // built.
  for (int i = 0; i <= ItemsCount[set]; ++i) free(Items[set][i]);
  free(Items[set]);
  Items[set] = nullptr;
  ItemsCount[set] = 0;
}

// Reads nls/nls.cfg: the first line whose first word is QZ_NLS_LANG names the
// language directory and (third word, else the same word) the locale.
void ReadNlsConfig(char* langdir, size_t langdir_size) {
  // The defaults are set first, so a missing variable, file or entry leaves an empty directory
  // name and the "C" locale.
  langdir[0] = '\0';
  snprintf(locale_name, sizeof locale_name, "C");
  const char* home = getenv("QZAGENT_HOME");
  if (!home) return;
  char path[2048];
  snprintf(path, sizeof path, "%s/nls/nls.cfg", home);
  FILE* f = fopen(path, "r");
  if (!f) return;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    // Line ends become blanks too, or the last word would keep its newline and end up in a path or
    // locale name.
    for (char* p = line; *p; ++p)
      if (*p == '\t' || *p == '\n' || *p == '\r') *p = ' ';
    char* words[3] = {};
    int n = 0;
    char* save = nullptr;
    for (char* w = strtok_r(line, " ", &save); w && n < 3; w = strtok_r(nullptr, " ", &save))
      words[n++] = w;
    if (n == 0 || words[0][0] == '#') continue;
    if (strcmp(words[0], "QZ_NLS_LANG") != 0) continue;
    if (n >= 2) {
      snprintf(langdir, langdir_size, "%s", words[1]);
      const char* loc = n >= 3 ? words[2] : words[1];
      if (*loc) snprintf(locale_name, sizeof locale_name, "%s", loc);
    }
    break;
  }
  fclose(f);
}

// One severity per line: skip the first word, read the second as decimal.
int LoadSeverities(int set, const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) {
    printf("Failed to get severity file: %s(%s)\n", path, strerror(errno));
    return -1;
  }
  // max_index must already be filled. A file with fewer lines leaves the remaining severities at
  // 0, because the array comes from calloc.
  int count = max_index[set];
  free(CurSevArray[set]);
  CurSevArray[set] = static_cast<signed char*>(calloc(size_t(count) + 1, 1));
  if (!CurSevArray[set]) {
    fclose(f);
    printf("Failed to process severity file: %s\n", path);
    return -1;
  }
  char line[1024];
  for (int i = 0; i < count && fgets(line, sizeof line, f); ++i) {
    const char* p = line;
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    while (*p == ' ' || *p == '\t') ++p;
    CurSevArray[set][i] = static_cast<signed char>(strtol(p, nullptr, 10));
  }
  bool bad = ferror(f);
  fclose(f);
  if (bad) {
    printf("Failed to process severity file: %s\n", path);
    return -1;
  }
  return 0;
}

}  // namespace

// Compares just the start of the name, ignoring case: "ja_JP" gives 4 and "de_DE" gives 3. A name
// matching no prefix, such as "en_US", gives 1 like "C".
int GNLSGetLangType() {
  const char* n = locale_name;
  if (strncasecmp(n, "C", 1) == 0) return 1;
  if (strncasecmp(n, "ja", 2) == 0) return 4;
  if (strncasecmp(n, "fr", 2) == 0) return 2;
  if (strncasecmp(n, "de", 2) == 0 || strncasecmp(n, "ge", 2) == 0) return 3;
  if (strncasecmp(n, "ko", 2) == 0) return 6;
  if (strncasecmp(n, "zh", 2) == 0) return 5;
  return 1;
}

int AgentGNLSGetLangType() { return GNLSGetLangType(); }

int UagGNLSInitializeSetName(int set, const char* home) {
  char langdir[256];
  ReadNlsConfig(langdir, sizeof langdir);

  if (!setlocale(LC_ALL, locale_name)) setlocale(LC_ALL, "C");
  // putenv keeps the pointer it is given and does not copy the text, so the buffer must outlive
  // this call.
  static char langenv[80];
  snprintf(langenv, sizeof langenv, "LANG=%s", locale_name);
  putenv(langenv);

  int type = GNLSGetLangType();
  IsSingleByte = (type == 4 || type == 5 || type == 6) ? 0 : 1;

  const char* dir = langdir[0] ? langdir : "C";
  snprintf(GNLSPath, sizeof GNLSPath, "%s/%s/%s", home, "nls", dir);

  // This has to precede the GNLSGetStr calls below, which take the number of texts to read from
  // max_index.
  for (auto& s : kSets) max_index[s.set] = s.count;

  char path[4096];
  snprintf(path, sizeof path, "%s/%s.cat", GNLSPath, "agent");
  bool fallback = false;
  catd = catopen(path, 0);
  if (!CatalogOpen()) {
    snprintf(path, sizeof path, "%s/nls/C/agent.cat", home);
    catd = catopen(path, 0);
    fallback = true;
    if (!CatalogOpen()) {
      int e = errno;
      printf("catopen failed : %s, %s(%d)\n", path, strerror(e), e);
      return -1;
    }
  }

  // Called for their side effect: the first lookup in a set copies its texts. After catclose a set
  // not yet built would be filled with the marker "catgetsErr".
  GNLSGetStr(30, 1);
  GNLSGetStr(set, 1);
  catclose(catd);
  catd = reinterpret_cast<nl_catd>(-1);

  // Severities come from the directory whose catalogue was opened, so both belong to the same
  // language.
  const char* sevdir = (fallback || !langdir[0]) ? "C" : langdir;
  snprintf(path, sizeof path, "%s/nls/%s/commonmsg.sev", home, sevdir);
  if (LoadSeverities(30, path) != 0) return -1;
  const char* sevname = set == 28 ? "davodomsg" : set == 32 ? "oesagentmsg" : "mergemsg";
  snprintf(path, sizeof path, "%s/nls/%s/%s.sev", home, sevdir, sevname);
  if (set >= 0 && set < GNLS_MAX_SETS && LoadSeverities(set, path) != 0) return -1;
  return 0;
}

// Returns a text in every case, not null. A pointer into Items is valid until the set is rebuilt
// or GNLSExit runs.
const char* GNLSGetStr(int set, int index) {
  if (set >= 0 && set < GNLS_MAX_SETS) {
    int count = max_index[set];
    // A set's texts are (re)built when missing, when entry 1 is missing, or when
    // the set's count changed since they were built (a lookup before start-up).
    if (!Items[set] || ItemsCount[set] != count || (count >= 1 && !Items[set][1])) {
      // Example: a lookup in set 28 before start-up builds it for count 0; once max_index is 328
      // the sizes differ and the set is built anew.
      FreeSetTexts(set);
      Items[set] = static_cast<char**>(calloc(size_t(count) + 1, sizeof(char*)));
      if (!Items[set]) {
        snprintf(caterrstr, sizeof caterrstr, "%s: Failed to allocate memory for section <%d,%d> ",
                 kCatErr, set, index);
        return caterrstr;
      }
      ItemsCount[set] = count;
      for (int i = 1; i <= count; ++i) {
        const char* t = CatalogOpen() ? catgets(catd, set, i, kCatErr) : kCatErr;
        // The text returned by catgets belongs to the open catalogue, so it is copied to survive
        // catclose.
        Items[set][i] = strdup(t ? t : kCatErr);
      }
    }
    // Index 0 passes this test but has a null slot, so it ends in the "Invalid or Undefined" text.
    if (index >= 0 && index <= count) {
      if (Items[set][index]) return Items[set][index];
      snprintf(caterrstr, sizeof caterrstr, "%s: Invalid or Undefined section <%d,%d> ", kCatErr,
               set, index);
      return caterrstr;
    }
  }
  snprintf(caterrstr, sizeof caterrstr, "%s<%d,%d> index error", kCatErr, set, index);
  return caterrstr;
}

bool GNLSReady() { return CurSevArray[30] != nullptr; }

// For example, 300062 is message 62 of set 30.
const char* SGetStr(int number) { return GNLSGetStr(number / 10000, number % 10000); }

int SGetSvr(int number) {
  int set = number / 10000, index = number % 10000;
  // Besides rejecting unknown sets, this keeps the array accesses below within bounds.
  if (set != 28 && set != 29 && set != 30 && set != 32) return 0;
  if (index < 1 || index > max_index[set]) {
    fprintf(stderr, "%s<%d> index error\n", kCatErr, number);
    return 0;
  }
  if (!CurSevArray[set]) {
    fprintf(stderr, "%s: Undefined Message index <%d>\n", kCatErr, number);
    return 0;
  }
  return CurSevArray[set][index - 1];
}

// Texts handed out earlier become invalid here.
void GNLSExit() {
  if (CatalogOpen()) catclose(catd);
  catd = reinterpret_cast<nl_catd>(-1);
  for (int s = 0; s < GNLS_MAX_SETS; ++s) {
    FreeSetTexts(s);
    free(CurSevArray[s]);
    CurSevArray[s] = nullptr;
  }
}

// ---- Dates and times in the conventions of the agent's language ------------

char* UAGGNLSGetDateStringTM(const struct tm* tm, int style) {
  static char buf[100];
  buf[0] = '\0';
  const char* fmt = "%b %d";
  switch (GNLSGetLangType()) {
    case 1:
      fmt = style == 1 || style == 2 ? "%m/%d/%Y" : style == 3 ? "%b %d  %Y" : style == 4 ? "%b-%d" : "%b %d";
      break;
    case 2:
      fmt = style == 1 ? "%x" : style == 2 ? "%d/%m/%Y" : style == 3 ? "%d %b  %Y" : style == 4 ? "%e %b" : "%b %d";
      break;
    case 3:
      fmt = style == 1 ? "%x" : style == 2 ? "%d.%m.%Y" : style == 3 ? "%d. %b  %Y" : style == 4 ? "%e. %b" : "%b %d";
      break;
    case 4:
      if (style == 1) {
        // Two-digit year: tm_year 124 (2024) prints as 24, and 99 prints as 99.
        int year = tm->tm_year > 99 ? tm->tm_year - 100 : tm->tm_year;
        snprintf(buf, sizeof buf, "%02d/%02d/%02d", year, tm->tm_mon + 1, tm->tm_mday);
        return buf;
      }
      if (style == 4) {
        char m[10] = "", d[10] = "";
        size_t mn = strftime(m, sizeof m, "%m%b", tm);
        size_t dn = strftime(d, sizeof d, "%e%A", tm);
        char first[8] = "", second[8] = "";
        // Joins the two month digits with the last two bytes of the month name. A strftime that
        // did not fit returns 0 and leaves this part empty.
        if (mn >= 2) snprintf(first, sizeof first, "%.2s%.2s", m, mn >= 4 ? m + mn - 2 : "");
        if (dn >= 2) snprintf(second, sizeof second, "%.2s%.2s", d, dn >= 8 ? d + 6 : "");
        snprintf(buf, sizeof buf, "%s%s", first, second);
        return buf;
      }
      fmt = style == 2 ? "%m/%d/%Y" : style == 3 ? "%x" : "%b %d";
      break;
    default:
      return buf;  // Chinese and Korean reports carry no date text
  }
  if (strftime(buf, sizeof buf, fmt, tm) == 0) buf[0] = '\0';
  return buf;
}

char* UAGGNLSGetTimeStringTM(const struct tm* tm, int style) {
  static char buf[100];
  buf[0] = '\0';
  const char* fmt = style == 1 ? "%H:%M" : style == 2 ? "%T" : style == 3 ? "%I:%M %p" : nullptr;
  if (fmt && strftime(buf, sizeof buf, fmt, tm) == 0) buf[0] = '\0';
  return buf;
}

// out carries no size: two texts of up to 99 bytes, a blank and the terminator need 200 bytes.
char* ReportFileDateTime(uint32_t flag, uint32_t date, uint32_t time_, char* out) {
  time_t now = time(nullptr);
  struct tm cur;
  localtime_r(&now, &cur);

  struct tm t {};
  t.tm_isdst = cur.tm_isdst;
  int day, month, year, hours, minutes;
  if (flag != 0xFFFFFFFFu) {
    // Example: date 0x5861 gives day 1, month 3 and year 44, that is 1 March 2024; time 0x6B40
    // gives 13:26.
    day = date & 0x1F;
    month = (date >> 5) & 0x0F;
    year = (date >> 9) & 0x7F;
    minutes = (time_ >> 5) & 0x3F;
    hours = (time_ >> 11) & 0x1F;
  } else {
    // Here date holds both halves, the day in the upper 16 bits and the time in the lower, and
    // time_ is not read.
    month = (date >> 21) & 0x0F;
    day = (date >> 16) & 0x1F;
    hours = (date >> 11) & 0x1F;
    minutes = (date >> 5) & 0x3F;
    year = (date >> 25) & 0x7F;
  }
  if (month) --month;
  // Seven bits count from 1980. 63 becomes tm_year 143 (2043), while 64 wraps to 16 (1916).
  if (year > 63) year -= 128;
  t.tm_mday = day;
  t.tm_mon = month;
  t.tm_year = year + 80;
  t.tm_hour = hours;
  t.tm_min = minutes;

  char date_text[100], time_text[100];
  // A non-zero flag prints a numeric date with the time. Flag 0 prints month, day and time for the
  // current year, and the date with its year but no time otherwise.
  if (flag != 0) {
    snprintf(date_text, sizeof date_text, "%s", UAGGNLSGetDateStringTM(&t, 2));
    snprintf(time_text, sizeof time_text, "%s", UAGGNLSGetTimeStringTM(&t, 1));
    sprintf(out, "%s %s", date_text, time_text);
  } else if (t.tm_year == cur.tm_year) {
    snprintf(date_text, sizeof date_text, "%s", UAGGNLSGetDateStringTM(&t, 0));
    snprintf(time_text, sizeof time_text, "%s", UAGGNLSGetTimeStringTM(&t, 1));
    sprintf(out, "%s %s", date_text, time_text);
  } else {
    sprintf(out, "%s", UAGGNLSGetDateStringTM(&t, 3));
  }
  return out;
}
