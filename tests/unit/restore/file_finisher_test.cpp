// The workers that finish restored files: every file gets its data, mode and
// times whatever batch it went in; once one cannot be written, the files
// after it are closed unwritten and marked, and a compressed block that does
// not inflate leaves the data before it and nothing else.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "restore/file_finisher.h"
#include "support/test_support.h"

namespace {

// Runs FileFinisher on real files in a scratch directory and judges it twice: by the results it
// leaves in each job, and by what stands on disk afterwards. Job opens the target and fills in
// data, mode and times; Submit hands the job over, and TakeDone(true) waits for the jobs and gives
// them back with their error, skip and damage fields set. Files are created with mode 0600, so
// another mode found later must come from the job.
std::unique_ptr<FinishJob> Job(const std::string& path, int flags, const std::string& data, mode_t mode) {
  auto job = std::make_unique<FinishJob>();
  job->fd = open(path.c_str(), flags, 0600);
  EXPECT_GE(job->fd, 0) << path;
  job->data.assign(data.begin(), data.end());
  job->mode = mode;
  job->chown = false;
  // Access time first, then modification time. The two differ so that a swap would show in
  // st_atime and st_mtime.
  job->times[0] = {1400000000, 0};
  job->times[1] = {1500000000, 0};
  job->path = path;
  return job;
}

// Raw deflate of text, as a session's block.
std::vector<unsigned char> Deflated(const std::string& text) {
  z_stream zs{};
  // Negative window bits give a raw stream with no zlib header or checksum.
  EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Z_FINISH has to reach Z_STREAM_END in a single call, so the buffer is sized for the worst case
  // first and cut to total_out afterwards.
  std::vector<unsigned char> out(compressBound(uLong(text.size())) + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = uInt(text.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(FileFinisher, EveryFileOfEveryBatchIsFinished) {
  dztest::TempDir dir;
  std::map<std::string, std::string> want;
  {
    FileFinisher f(2, 7, 1 << 20, 2);  // batches of 7 files, two in flight
    for (int i = 0; i < 50; ++i) {
      const std::string path = dir / ("f" + std::to_string(i));
      // Lengths run from 0 bytes for f0 to 1813 for f49, so an empty file is among them.
      want[path] = std::string(size_t(i * 37), char('a' + i % 26));
      f.Submit(Job(path, O_WRONLY | O_CREAT | O_EXCL, want[path], i % 2 ? 0640 : 0604));
    }
    // 50 files are seven full batches of 7 and one file over, so the last batch has to be finished
    // without ever filling up.
    size_t done = 0;
    for (const auto& job : f.TakeDone(true)) {
      EXPECT_EQ(job->writeErr + job->ownerErr + job->timesErr, 0) << job->path;
      EXPECT_FALSE(job->skipped);
      ++done;
    }
    EXPECT_EQ(done, 50u);
    EXPECT_EQ(f.Unfinished(), 0u);
  }
  for (const auto& [path, data] : want) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);  // before reading moves the access time
    const int n = std::stoi(path.substr(path.rfind('f') + 1));
    EXPECT_EQ(st.st_mode & 07777, n % 2 ? 0640u : 0604u) << path;
    EXPECT_EQ(st.st_mtime, 1500000000) << path;
    EXPECT_EQ(st.st_atime, 1400000000) << path;
    EXPECT_EQ(dztest::ReadFile(path), data) << path;
  }
}

TEST(FileFinisher, AfterAFileThatCannotBeWrittenTheRestAreSkipped) {
  dztest::TempDir dir;
  // With batches of 4, a to d share the first and e falls into the second: the skipping must reach
  // past the batch that failed.
  FileFinisher f(1, 4, 1 << 20, 4);
  f.Submit(Job(dir / "a", O_WRONLY | O_CREAT, "first", 0644));
  f.Submit(Job(dir / "b", O_RDONLY | O_CREAT, "cannot", 0644));  // writing fails (EBADF)
  for (const char* name : {"c", "d", "e"}) f.Submit(Job(dir / name, O_WRONLY | O_CREAT, "later", 0644));
  std::map<std::string, const FinishJob*> by;
  auto done = f.TakeDone(true);
  // The map only borrows the jobs, so done must live as long as by is used.
  for (const auto& job : done) by[job->path.substr(job->path.rfind('/') + 1)] = job.get();
  // Stops here on a wrong count, because by[...] would add a null pointer for a missing name and
  // the checks below dereference it.
  ASSERT_EQ(by.size(), 5u);
  EXPECT_EQ(by["a"]->writeErr, 0);
  EXPECT_FALSE(by["a"]->skipped);
  EXPECT_EQ(by["b"]->writeErr, EBADF);
  for (const char* name : {"c", "d", "e"}) {
    EXPECT_TRUE(by[name]->skipped) << name;
    EXPECT_EQ(dztest::ReadFile(dir / name), "") << name;
  }
  EXPECT_EQ(dztest::ReadFile(dir / "a"), "first");
}

TEST(FileFinisher, BlocksAreInflatedInPlaceAndABadOneCutsTheFile) {
  dztest::TempDir dir;
  const std::string one(3000, 'x'), two = "plain piece", three(5000, 'y');
  struct Case {
    const char* name;
    bool damaged;
  } cases[] = {{"whole", false}, {"damaged", true}};
  FileFinisher f(2, 1, 1 << 20, 2);
  for (const Case& c : cases) {
    auto job = Job(dir / c.name, O_WRONLY | O_CREAT, "", 0644);
    // Leaves a gap of 3000 bytes for the first block to inflate into. The plain piece follows at
    // 3000 and the second gap at 3011, which makes 8011 bytes in all.
    job->data.resize(one.size());
    job->data.insert(job->data.end(), two.begin(), two.end());
    job->data.resize(job->data.size() + three.size());
    job->deflated.push_back({0, uint32_t(one.size()), Deflated(one), 100});
    auto bad = Deflated(three);
    if (c.damaged) bad[0] = 0xFF;  // a deflate block of the reserved type
    // The last value, 200 here, is what the job reports as damageAt when this block fails; it is
    // not an offset in the file.
    job->deflated.push_back({one.size() + two.size(), uint32_t(three.size()), bad, 200});
    f.Submit(std::move(job));
  }
  for (const auto& job : f.TakeDone(true)) {
    const bool damaged = job->path.find("damaged") != std::string::npos;
    SCOPED_TRACE(job->path);
    EXPECT_EQ(job->damage != nullptr, damaged);
    if (damaged) {
      EXPECT_EQ(job->damageAt, 200u);
    }
  }
  EXPECT_EQ(dztest::ReadFile(dir / "whole"), one + two + three);
  // The cut falls at 3011, where the bad block would have started.
  EXPECT_EQ(dztest::ReadFile(dir / "damaged"), one + two);
  struct stat st {};
  ASSERT_EQ(stat((dir / "damaged").c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, 1500000000) << "a damaged file gets no times";
}

}  // namespace
