// Name patterns: the pattern language of the selection filters, how one pattern
// is compared with a path, and the small name utilities that backup and
// restore share (exact list membership, file times, the rename rule for
// colliding restored files).
//
// A pattern is either a plain path, a shell-like wildcard text ("*" any run of
// characters, "/" included; "?" any one character), or, with the user's
// regular-expression option (ReF), an extended regular expression used as it
// is. Wildcard texts become anchored extended expressions; square brackets
// have no wildcard meaning and are taken literally, while "(", ")", "{" and
// "}" keep their expression meaning.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// Pattern types.
constexpr uint8_t PAT_ABSOLUTE = 0;      // text begins with "/" or "^/"
constexpr uint8_t PAT_RELATIVE = 1;
constexpr uint8_t PAT_ABS_DIRPART = 2;   // directory of an absolute file inclusion

// One stored pattern of a filter list.
struct NEWFILEPATTERN {
  uint8_t type;             // PAT_ABSOLUTE, PAT_RELATIVE or PAT_ABS_DIRPART
  uint16_t slashes;         // "/" characters in cptr (multibyte characters stepped over whole)
  char* cptr;               // the pattern text (owned by the filter set's text store)
  char* reg;                // not read; the same text as cptr
  NEWFILEPATTERN* next;     // next pattern of the same list
};

// One stored time condition.
struct TIMEPATTERN {
  uint8_t type;             // 0 status change, 1 modification, 2 access time
  uint8_t method;           // 0 on or before, 1 on or after, 2 between, 3 within the last
  uint32_t starttime;
  uint32_t endtime;
  TIMEPATTERN* next;
};

// One stored size condition.
struct SIZEPATTERN {
  uint8_t type;             // the record's unit code; kept, not applied
  uint8_t method;           // 0 equal, 1 at most, 2 at least, 3 between
  uint64_t size1;           // bytes
  uint64_t size2;
  SIZEPATTERN* next;
};

// Room PreparePattern needs for a text of len bytes, terminator included.
constexpr std::size_t PreparePatternSize(std::size_t len) { return 2 * len + 3; }

// Converts a pattern text into the regular expression matched against paths,
// in out (outsize bytes). With ReF set the text is copied unchanged; otherwise
// it becomes "^" + the converted characters + "$". The directory and anchor
// flags do not change the result. An empty text leaves out untouched.
// Returns 0, or -1 (out untouched) when out is too small.
int PreparePattern(int dir, int anchor, char* out, std::size_t outsize, const char* text);

// Compares target with one pattern. The in-values of *start and *end select
// the mode, and both are set to 0 before the comparison:
//   *start 1, *end 0  component mode: each component of target, last first;
//   *start 0, *end 1  whole mode: target as a whole; on a match *end becomes
//                     strlen(target) when target is longer than the pattern
//                     text, else -1;
//   *start 0, *end 0  plain mode: target as a whole, only the result counts.
// Returns 1 on a match, else 0 (also when the expression does not compile and
// for an empty pattern text).
int UagFilterComp(const char* target, const NEWFILEPATTERN* pat, int* start, int* end);

// 1 when text has a "*" or "?" outside square brackets that is not escaped by
// an odd number of backslashes, else 0.
int IsRelPat(const char* text);

// 1 when name equals one of the count names of list exactly (byte for byte),
// else 0. list holds its names one after another, each ended by a zero byte;
// an empty name ends it early. A null list holds nothing.
int fileInList1(const char* name, int count, const char* list);

// Sets the access and modification times of path: the result of utime.
int set_time(const char* path, time_t atime, time_t mtime);

// Gives a restored file another name, in place: a name ending in ".KV" and
// digits gets the number plus one, any other name gets ".KV1" appended. path
// must have room for 12 more characters. Returns 0.
int rename_file(char* path);

// Free a pattern list (the nodes; their texts belong to the filter set's
// store) and a time-pattern list. Both return 0.
int free_pattern(NEWFILEPATTERN* list);
int oldfree_pattern(TIMEPATTERN* list);
// Frees a size-pattern list.
void free_size_pattern(SIZEPATTERN* list);
