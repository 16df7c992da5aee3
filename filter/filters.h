// Selection filters: the node, disk and tape filter sets built from the filter
// records of the job script, and the questions the walk asks of them for every
// directory and every file.
//
// Sets: 0 node, 1 disk, 2 tape. The tape set (a restore) shares the disk set's
// pattern and time lists and has size lists of its own. A set lives from its
// Init...Filter to the next Init...Filter of the same set or DeInitFilter.
//
// Directory verdicts (SelectUnixDirectory):
//   0  leave the directory and everything below it out;
//   1  enter it only to reach included directories below (neither its record
//      nor its files belong to the job);
//   2, 3, 4, 5  the directory belongs to the job.
// File verdicts (SelectUnixFile):
//   0  leave out;  1  take;  3  left out by a relative exclusion;
//   4  no file, time or size filter in this set: take.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "filter/pattern.h"
#include "net/jobscript_records.h"

constexpr int FILTER_NODE = 0;
constexpr int FILTER_DISK = 1;
constexpr int FILTER_TAPE = 2;

// ---- The sets ------------------------------------------------------------------

extern NEWFILEPATTERN *NodeFileAbsIncPat, *NodeFileRelIncPat, *NodeFileAbsExcPat, *NodeFileRelExcPat;
extern NEWFILEPATTERN *NodeDirAbsIncPat, *NodeDirRelIncPat, *NodeDirAbsExcPat, *NodeDirRelExcPat;
extern NEWFILEPATTERN *DiskFileAbsIncPat, *DiskFileRelIncPat, *DiskFileAbsExcPat, *DiskFileRelExcPat;
extern NEWFILEPATTERN *DiskDirAbsIncPat, *DiskDirRelIncPat, *DiskDirAbsExcPat, *DiskDirRelExcPat;

// Entries of each pattern list; the evaluators test these to see which lists
// are in use.
extern int NFileAbsInc, NFileRelInc, NFileAbsExc, NFileRelExc;
extern int NDirAbsInc, NDirRelInc, NDirAbsExc, NDirRelExc;
extern int DFileAbsInc, DFileRelInc, DFileAbsExc, DFileRelExc;
extern int DDirAbsInc, DDirRelInc, DDirAbsExc, DDirRelExc;

extern TIMEPATTERN *NodeTimeIncPat, *NodeTimeExcPat, *DiskTimeIncPat, *DiskTimeExcPat;
extern SIZEPATTERN *NodeSizeIncPat, *NodeSizeExcPat, *DiskSizeIncPat, *DiskSizeExcPat;
extern SIZEPATTERN *TapeSizeIncPat, *TapeSizeExcPat;

// The pattern texts of a set; a set keeps at most FILTER_NAME_MAX of them and
// refuses the rest (message 280091 each).
constexpr int FILTER_NAME_MAX = 1000;
extern char* NodeFilterNameList[FILTER_NAME_MAX];
extern char* DiskFilterNameList[FILTER_NAME_MAX];
extern int NodeFilterNameIndex, DiskFilterNameIndex;

// The source path each set was built for. NodeSrcLen also tells the file
// sender where the relative part of a path begins.
constexpr std::size_t FILTER_SRC_MAX = 4096;
extern char NodeSrcStr[FILTER_SRC_MAX];
extern char DiskSrcStr[FILTER_SRC_MAX];
extern int NodeSrcLen, DiskSrcLen;

// ---- Construction --------------------------------------------------------------

// Build the node, disk or tape set from the record's filters (clearing the set
// first). With display set every filter is listed in the job log. Returns 0,
// or minus the number of patterns that could not be stored.
int InitNodeFilter(const KVNODE* node, const char* source, int display);
int InitDiskFilter(const KVDDISK* disk, const char* source, int display);
int InitTapeFilter(const KVDTAPE* tape, const char* source, int display);

// Frees set 0 (node) or 1 (disk, with the tape set's size lists) and clears its
// counters and text store.
void DeInitFilter(int set);

// Stores one pattern text in set 0 or 1 as a file or directory pattern,
// inclusion or exclusion. Returns 0, or -1 when it could not be stored.
int StorePattern(int set, int dir, int inc, const char* text, int display);

// Append one time or size condition from rec to *list. 0, or -1 when memory is
// short (message 280092).
int StoreTime(KVFILTER* rec, TIMEPATTERN** list);
int StoreSize(const KVFILTER* rec, SIZEPATTERN** list);

// Drops the absolute file inclusions of set 0 or 1 that an absolute directory
// inclusion of the set already covers.
void SiftAbsFilter(int set);

// The start and end times of a time-range record (a "between" record given
// end first is put right in rec). ConvertTimeAt takes "now" from the caller.
void ConvertTime(KVFILTER* rec, uint32_t* start, uint32_t* end);
void ConvertTimeAt(KVFILTER* rec, time_t now, uint32_t* start, uint32_t* end);

// ---- Evaluation ----------------------------------------------------------------

// 1 when a directory exclusion of the set matches path, else 0.
int DirExcFilter(int set, const char* path);
// The text of the first directory exclusion of the set that matches path, or
// null.
const char* DirExcPattern(int set, const char* path);
// How the set's directory inclusions see path: 0 not included; 1 an absolute
// inclusion; 2 on the way to an included directory (or below relative
// inclusions); 3 the directory of an absolute file inclusion; 4 the set has
// relative file inclusions; 5 a relative directory inclusion.
int DirIncFilter(int set, const char* path);
int SelectUnixDirectory(int set, const char* path);

// Whether the set's file inclusions (inc 1) or exclusions (inc 0) name path:
// 1 an absolute pattern, 2 a relative one, 0 none.
int FileFilterMatch(int set, int inc, const char* path);
// Whether a file's selection depends on its status (time or size filters of
// the node or disk set), not only on its path.
bool FileFiltersUseStatus();
int SelectUnixFile(int set, const char* path, const struct stat* st);

// 1 when st matches a condition of list, else 0. inc tells whether list is an
// inclusion list (a time of 0 passes it) or an exclusion list (a time of 0 is
// never excluded).
int TimeFilter(const struct stat* st, const TIMEPATTERN* list, int inc);
int SizeFilter(const struct stat* st, const SIZEPATTERN* list, int inc);
