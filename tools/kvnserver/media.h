// The media store: one file per session under <data>/media, holding the
// session's byte stream exactly as it would lie on tape in network mode (the
// packet payloads in the order received, each object record padded with zero
// bytes to a multiple of 512 from the session start before its trailer).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvn {

// The media file name of a session, relative to the data directory.
std::string MediaName(int64_t session);

// Creates the data directory and its media subdirectory (mode 0700) when
// missing. False with a message naming the path and the reason.
bool EnsureDataDir(const std::string& dir, std::string* error);

class MediaWriter {
 public:
  MediaWriter() = default;
  ~MediaWriter();
  MediaWriter(const MediaWriter&) = delete;
  MediaWriter& operator=(const MediaWriter&) = delete;

  // Creates the file (it must not exist yet; mode 0600).
  bool Open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  void Append(const void* data, size_t n);
  void AppendZeros(uint64_t n);
  // Zero bytes up to the next multiple of `unit` from the session start.
  void PadTo(uint64_t unit);
  // Session offset of the next byte written.
  uint64_t offset() const { return offset_; }
  // Writes what is buffered, syncs and closes. False when any write failed.
  bool Close();
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  void Flush();
  void WriteOut(const uint8_t* p, size_t n);

  int fd_ = -1;
  uint64_t written_ = 0;    // bytes handed to the file
  uint64_t syncStart_ = 0;  // first byte whose write-back has not been started
  std::string path_;
  std::string error_;
  std::vector<uint8_t> buf_;
  uint64_t offset_ = 0;
};

class MediaReader {
 public:
  MediaReader() = default;
  ~MediaReader();
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  bool Open(const std::string& path, std::string* error);
  uint64_t size() const { return size_; }
  // Up to n bytes from offset; fewer at the end of the session. -1 on error.
  long Read(uint64_t offset, void* out, size_t n);

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace kvn
