// Shared set-up of the walk, file-sender and estimate tests: the writer tests'
// packet ring with its sender child (tests/unit/tape/writer_fixture.h), the
// backup engine's process state reset to a plain uff session, and a parser
// that turns the captured packets back into objects.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "backup/job_report.h"
#include "backup/job_state.h"
#include "backup/session_driver.h"
#include "backup/walk.h"
#include "common/settings.h"
#include "filter/filters.h"
#include "fs/mount_table.h"
#include "net/jobscript.h"
#include "net/packet.h"
#include "tape/records.h"
#include "tape/reports.h"
#include "unit/tape/writer_fixture.h"

namespace backuptest {

// One object as the session received it.
struct Object {
  FILE_HEADER fh{};
  u_stat us{};
  std::string path;                    // the path stream, up to its terminator
  uint32_t pathStreamSize = 0;
  std::vector<STREAM_HEADER> streams;  // every stream header, in order
  std::string data;                    // bytes of the data (or sparse) blocks
  uint32_t dataId = 0;                 // id of the data blocks, 0 when none
  bool endMarker = false;
  int summaries = 0;                   // RSD_RAW packets
  std::vector<RAW_RSD> summaryRecords;  // their contents, in order
  bool trailer = false;
  bool isDir() const { return fh.attributes == FH_ATTR_DIRECTORY; }
  uint64_t size() const { return GetFileHeaderSize(fh); }
};

inline std::vector<Object> ParseObjects(const std::vector<tapetest::WirePacket>& pkts) {
  std::vector<Object> out;
  Object* cur = nullptr;
  for (size_t i = 0; i < pkts.size(); ++i) {
    const tapetest::WirePacket& p = pkts[i];
    auto bytes = [](const std::string& s) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    switch (p.h.command) {
      case TLI_BOF: {
        out.emplace_back();
        cur = &out.back();
        EXPECT_EQ(p.payload.size(), PACKED_FILE_HEADER_SIZE);
        swap_fh(&cur->fh, bytes(p.payload));
        cur->us = GetFileHeaderUStat(cur->fh);
        break;
      }
      case TLI_WRITE_STREAM_HEADER: {
        if (!cur) {
          ADD_FAILURE() << "stream outside an object";
          break;
        }
        STREAM_HEADER sh{};
        SwapStreamHeader(bytes(p.payload), &sh);
        cur->streams.push_back(sh);
        std::string data;
        if (i + 1 < pkts.size() && pkts[i + 1].h.command == TLI_WRITE_STREAM_DATA) {
          data = pkts[++i].payload.substr(0, sh.dwStreamSizeLow);
        }
        if (sh.dwStreamID == STREAM_ID_PATH) {
          cur->pathStreamSize = sh.dwStreamSizeLow;
          cur->path = data.substr(0, data.find('\0'));
        } else if (sh.dwStreamID == STREAM_ID_DATA || sh.dwStreamID == STREAM_ID_SPARSE) {
          cur->dataId = sh.dwStreamID;
          cur->data += data;
        } else if (sh.dwStreamID == STREAM_ID_END) {
          cur->endMarker = true;
        }
        break;
      }
      case TLI_RSD_RAW:
        if (cur) {
          ++cur->summaries;
          RAW_RSD r{};
          EXPECT_EQ(UnpackRawRsd(bytes(p.payload), &r), 0);
          cur->summaryRecords.push_back(r);
        }
        break;
      case TLI_ENDF:
        if (cur) cur->trailer = true;
        cur = nullptr;
        break;
      default:
        break;
    }
  }
  return out;
}

inline const Object* Find(const std::vector<Object>& objs, const std::string& path) {
  for (const Object& o : objs)
    if (o.path == path) return &o;
  return nullptr;
}

inline std::vector<std::string> Paths(const std::vector<Object>& objs) {
  std::vector<std::string> v;
  for (const Object& o : objs) v.push_back(o.path);
  return v;
}

// The order the walk must produce for the tree below dir (paths relative to
// root): the directory itself, its non-directories in directory order, then
// each subdirectory in directory order. Sockets are never sent.
inline void ExpectedOrder(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  out->push_back(rel);
  std::vector<std::string> files, dirs;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    if (S_ISDIR(st.st_mode))
      dirs.push_back(r);
    else if (!S_ISSOCK(st.st_mode))
      files.push_back(r);
  }
  closedir(d);
  for (auto& f : files) out->push_back(f);
  for (auto& s : dirs) ExpectedOrder(root, s, out);
}

class BackupTest : public tapetest::WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    char cwd[4096];
    saved_cwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
    memset(uagFlg, 0, sizeof uagFlg);
    CurrentTapeFormat = TAPE_FORMAT_UFF;
    api_TapeFormat = TAPE_FORMAT_UFF;
    RawDevice = 0;
    SnapShotLevel = 0;
    SpN = 0;
    ZipType = ZipLevel = 0;
    NOqzdb = 1;
    dbData = nullptr;
    qzqj = nullptr;
    IsCheckPointBK = 0;
    IsRetryAtEOS = 0;
    IsLocalBk = 0;
    SkipIngBk = 0;
    vOpt.nRetryCount = 0;
    vOpt.nRetryInterval = 0;
    flist = FILE_LIST{};
    flist_tbl = nullptr;
    bk_head = nullptr;
    curLevel = 0;
    missedFileCount = 0;
    nDirs = 0;
    TotalBytes = TotalKBytes = 0;
    stats_.userLogFd = -1;
    DeInitFilter(FILTER_NODE);
    DeInitFilter(FILTER_DISK);
    init_stack();
    root_ = tree_.path() + "/root";
    mkdir(root_.c_str(), 0755);
    NodeSrcLen = int(root_.size());
  }
  void TearDown() override {
    free_stack();
    FreeDirCntlList(&bk_head);
    FreeRetryFileList();
    if (flist_owned_) {
      free(flist_tbl);
      flist_tbl = nullptr;
      flist = FILE_LIST{};
      flist_owned_ = false;
    }
    DeInitFilter(FILTER_NODE);
    DeInitFilter(FILTER_DISK);
    memset(uagFlg, 0, sizeof uagFlg);
    if (chdir(saved_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << saved_cwd_;
    WriterTest::TearDown();
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Dir(const std::string& rel) const { ASSERT_EQ(mkdir(P(rel).c_str(), 0755), 0) << rel; }
  void File(const std::string& rel, const std::string& content) const { dztest::WriteFile(P(rel), content); }

  // The walk of root_, as the session driver starts it, and what it sent.
  std::vector<Object> Walk(int* result = nullptr) {
    snprintf(fullpath, sizeof fullpath, "%s", root_.c_str());
    EXPECT_EQ(chdir(root_.c_str()), 0);
    struct stat st;
    EXPECT_EQ(lstat(root_.c_str(), &st), 0);
    if (!prefer_set_) PreferFS = st.st_dev;
    wire_.clear();
    shmbuff->e.BKStartAccumulate = 1;  // a fresh slot for a second walk in one test
    StartSender();
    int r = push_ws_backup(&st, stale_nfs_list ? 1 : 0);
    if (result) *result = r;
    return ParseObjects(Drain());
  }

  // The walk's name list of the source root.
  void SetList(const std::vector<std::string>& names) {
    list_.clear();
    for (auto& n : names) {
      list_.insert(list_.end(), n.begin(), n.end());
      list_.push_back('\0');
    }
    flist_tbl = static_cast<char**>(calloc(names.size(), sizeof(char*)));
    char* p = list_.data();
    for (size_t i = 0; i < names.size(); ++i) {
      flist_tbl[i] = p;
      p += strlen(p) + 1;
    }
    flist.nFiles = flist.size = uint32_t(names.size());
    flist_owned_ = true;
  }

  dztest::TempDir tree_;
  std::string root_;
  bool prefer_set_ = false;
  std::vector<char> list_;
  bool flist_owned_ = false;
  std::string saved_cwd_;
};

}  // namespace backuptest
