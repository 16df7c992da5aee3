// The directory walk and the file senders of a backup session, as the session
// driver calls them. The walk visits one source tree depth first (in each
// directory its own record, then its non-directory entries, then its
// subdirectories) and hands every selected object to the senders, which turn
// it into the session's records.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "tape/records.h"

// ---- Walk state ------------------------------------------------------------------
// The source item's file list: plain names of entries of the source root.
struct FILE_LIST {
  uint32_t nFiles;
  uint32_t size;
};
extern FILE_LIST flist;
extern char** flist_tbl;  // nFiles name pointers, or null

// Device of the source item, set by the session driver before each walk.
extern dev_t PreferFS;

// Protected directories from the control file "uag.cntl".
struct dir_list {
  char* name;
  dir_list* next;
};
extern dir_list* bk_head;

// Walks the directory whose path is in fullpath (its stat in st). 0 to go on;
// 100 when the data stream failed; -1 on cancel or when the inode stack cannot
// grow; or a sender's result.
int push_ws_backup(struct stat* st, int staleNfs);

// Reads "<home>/uag.cntl" into *list when it changed since the last load. 0,
// or -1 when it exists and cannot be read or an entry cannot be stored.
int dir_cntl(const char* home, dir_list** list);
// Releases the list dir_cntl built.
void FreeDirCntlList(dir_list** list);

// 104 when path (without one trailing "/") equals an entry of list, else 0.
int dir_cmp(const char* path, dir_list* list);
// Full path of the control file, for messages.
const char* GetUagDirCntlFileName();

// Depth of the walk: 0 while the source root is examined.
extern uint16_t curLevel;

// The stack of directories entered (loop detection), alive across one walk:
// innermost first, above a zeroed bottom node.
struct ino_stack {
  dev_t dev;
  ino_t ino;
  ino_stack* next;
};
extern ino_stack* stack_top;
int init_stack();
int free_stack();
// 0; -2 when the pair is already on the stack (only searched while symbolic
// links are followed); -1 when no memory is left.
int push_ino(dev_t dev, ino_t ino);
// Removes the top node; its pair goes to the optional outputs.
void pop_ino(dev_t* dev, ino_t* ino);

// 1 when cpPath is empty, or path equals it or continues it with "/"; else 0.
int IsCheckPointPath(const char* path, const char* cpPath);
// 1 when the directory part of dirpath (up to its last "/") joined with name
// is a directory (by lstat), else 0; with report set a directory is logged.
int isDirectory(const char* dirpath, const char* name, int count, int report);

// The directory filters' verdict for path: node set, then disk set; 100 when
// neither set has a directory filter. 0 leaves the directory out, 1 only walks
// through it, 2..5 and 100 take it.
int DirectoryVerdict(const char* path);
inline bool VerdictBelongs(int v) { return (v >= 2 && v <= 5) || v == 100; }
// The file filters of both sets: true when the file is taken.
bool FileSelected(const char* path, const struct stat* st);
// Warns that the directory filters leave the source root out, naming the
// exclusion that does.
void RootLeftOut(const char* root);
// What marks the directory as one to leave out (-?excludecaches,
// -?excludeifpresent): "CACHEDIR.TAG" when it holds a valid cache directory
// tag (*cacheTag set), else the first of the names it holds; null when
// nothing does.
const char* ExclusionMark(const char* dir, bool* cacheTag = nullptr);

// ---- File sending ----------------------------------------------------------------
// The entry of the object in hand.
struct unixDIR {
  uint32_t d_attr;   // 0x10 directory, 1 device or FIFO, 0 regular file or link
  uint32_t st_mode;
  uint16_t d_time;   // DOS time of the modification
  uint16_t d_date;   // DOS date of the modification
  uint32_t d_size;
  uint32_t d_uid;
  char d_name[256];
  uint32_t d_h_size;
};
extern unixDIR dirInfo;

// 1 for the first detail record of a source item.
extern int ParseItFlag;
// Zero bytes that follow a tar member's data.
extern int raw_pad;

// Descriptor the read callbacks read from.
extern int CurrentFd;
// Size of a raw device in the session: blocks and block size.
extern uint64_t RawTotalBlks;
extern uint32_t BlkSize;
extern double TotalCompressedKBytes;

// One object found by the walk, by name relative to the working directory
// (fullpath holds its absolute path): 0, 100 when the data stream failed, or
// -1 / a writer's error when the session cannot go on.
// ahead, when given, is that regular file already read (ReadAheadWanted said so).
struct AheadFile;
int push_bkup_file(const char* name, struct stat* st, int onNFS, AheadFile* ahead = nullptr);
// Whether the regular file the walk found may be read ahead of its turn, and
// whether the session's settings let any be (the format, the device link,
// snapshots, lock tests). Safe to call from the read-ahead threads.
bool ReadAheadWanted(const struct stat& st, int onNFS);
bool ReadAheadPossible();
// The data, attribute streams and trailer of an object whose header records
// push_send_stat wrote. fd is the open descriptor, or for a symbolic link the
// length of text. 0, 100 when the data write failed, or -1 / a writer's error.
int push_send_file(int fd, struct stat* st, const char* text, const char* name);
// Fills the session's FILE_HEADER for the entry (us may be null).
void Unix_PrepareFileHeader(unixDIR* entry, u_stat* us);
// Marks the shared environment's IsCompressFile for already compressed names.
void CheckCompressFileName(const char* name);

// Read callbacks of the data writers, reading CurrentFd: straight, or through
// the 256 KiB read-ahead cache. Bytes delivered, 0 at end of file, -1 on error.
constexpr int READ_CACHE_SIZE = 262144;
int PutDataToBuffer(char* buffer, int length);
int PutCacheToBuffer(char* buffer, int length);
// Empties the cache before a new file.
void ResetReadCache();
// Starts a new file with bytes already read from it: got bytes at data, all
// of the file when eof, then the error readErr when not 0. data must stay
// valid until the file is sent.
void PreloadReadCache(char* data, long got, bool eof, int readErr);

// Locked files kept for a second attempt after the walk of the item.
int AddRetryFileList(const char* name, const char* path);

// A directory record (header, streams, trailer): 0 or -1.
int Unix_SendDir(unixDIR* entry, u_stat* us, const char* relativePath);
// The object's catalogue detail record: 0 or the writer's error.
int UagSendDBDetail(unixDIR* entry, const char* fullPath);
// The header records of one object; kind 16 directory, 1 device or FIFO, 0
// other. 0..16 success, 17..22 or -1 failure.
int push_send_stat(struct stat* st, const char* name, int kind, int* tarPad);
// Reports and counts one missed object. Always 0.
int pbk_fail(int reason, const char* path);
// Retries the files that were locked during the session.
void CallRetryFiles();
int FreeRetryFileList();
