// Small regular files read ahead of the walk. While the walk sends one object,
// a few threads open, read, stat and list the attributes of the files that
// follow it in the same directory; the walk then takes each from memory at its
// turn, in walk order. Nothing is logged from those threads: what went wrong
// with a file is kept with it and reported at its turn, as the walk would have.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/attr_stream.h"

// Threads reading ahead: 0 for today's one-at-a-time reads, -1 (the default)
// for a number from the cores this process may use.
extern int api_readAheadThreads;
constexpr int kMaxReadAheadThreads = 16;
int ReadAheadThreads();

// Files of at most this size are read ahead (a larger one is read at its turn,
// in pieces, as it is sent).
constexpr off_t kReadAheadFileMax = 256 * 1024;

// One file read ahead.
struct AheadFile {
  // What the walk found.
  std::string name;  // relative to the directory being walked
  struct stat walked {};
  bool follow = false;  // links are followed: any regular file at the name will do
  // The thread makes the walk's look itself (the directory said a regular
  // file; links are not followed): walked is its status of the open file.
  bool look = false;
  int onNFS = 0;
  bool lookFailed = false;  // not opened, or not a regular file: the walk looks again
  bool wasRead = false;     // with look: false when the file is not read ahead (too large, a lock test)

  // What the read found, valid once done.
  int openErr = 0;  // the open failed (errno), or ESTALE: not the file the walk saw
  int fd = -1;      // still open only when the file grew past what was read
  std::unique_ptr<char[]> data;  // walked size + 1 bytes, and 4 more
  // The data deflated as one block, when the queue was asked to (deflateAt).
  bool deflated = false;
  std::vector<unsigned char> deflateOut;
  unsigned csize = 0;
  int deflateRc = 0;
  int deflateLevel = 0;
  long got = 0;                 // bytes read (then readErr, when not 0)
  int readErr = 0;
  bool eof = true;              // that read reached the end of the file
  bool changed = false;         // size or times moved since the walk looked
  bool flagsKnown = false;      // the file flags came with the status
  uint32_t flags = 0;
  bool flagsFromIoctl = false;  // asked separately; flagsKnown says whether it worked
  bool easTaken = false;
  int easResult = 0;
  EaList eas;
};

// Reads one file as the threads do: open the name below dirFd without
// following a link (unless f->follow), with f->look take its status as the
// walk's look, read up to its walk size plus one byte, stat it once after the
// read, take its flags and attributes when wanted.
// deflateAt > 0: a file read whole with at most deflateMax bytes is also
// deflated at that level (the block the writer would deflate).
struct DeflateAhead {
  int level = 0;
  size_t max = 0;
};
void ReadAheadOne(int dirFd, AheadFile* f, bool wantFlags, bool wantEas, DeflateAhead deflate = {});

// The files of one directory pass, read ahead in the order they were added.
// At most a bounded number of files and bytes are ahead of the one taken.
// Destroying the queue waits for its files in flight and closes and frees
// everything not taken (an abort in the middle of a directory).
class ReadAheadQueue {
 public:
  ReadAheadQueue(int dirFd, bool wantFlags, bool wantEas, DeflateAhead deflate = {});
  ~ReadAheadQueue();
  ReadAheadQueue(const ReadAheadQueue&) = delete;
  ReadAheadQueue& operator=(const ReadAheadQueue&) = delete;

  // Adds a file; it is read when the bounds allow.
  void Add(std::unique_ptr<AheadFile> f);
  // The oldest file not yet taken, once read (the caller owns it and closes
  // its fd), or null when none is left.
  std::unique_ptr<AheadFile> Take();
  size_t Pending() const;

  struct State;  // shared with the threads

 private:
  std::shared_ptr<State> st_;
};

// Ends the threads (between source items, before the process ends).
void StopReadAhead();
