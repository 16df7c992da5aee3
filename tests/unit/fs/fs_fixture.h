// Shared set-up of the file-system tests: a private log and the built message
// catalogue, a mount table read from fixture text, and clean global state
// before and after each test.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/settings.h"
#include "fs/mount_table.h"
#include "fs/nfs.h"
#include "fs/snapshot.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"
#include "support/test_support.h"

namespace fstest {

class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    GNLSExit();
    ASSERT_EQ(UagGNLSInitializeSetName(28, DZ_SHARE_DIR), 0);
    ASSERT_EQ(AgentLogInit(home_.path().c_str(), "uag.log", nullptr), 0);
    savedMode_ = UagDebugMode;
    UagDebugMode = 0x90;  // every debug line reaches the log
    debugLevel = 0;
    unsetenv("QZ_ENV_NFS_TIMEOUT");
    savedTable_ = MountTablePath;
    FreeAll();
  }
  void TearDown() override {
    FreeAll();
    MountTablePath = savedTable_;
    nfsStatProbe = ::stat;
    unsetenv("QZ_ENV_NFS_TIMEOUT");
    UagDebugMode = savedMode_;
    debugLevel = 0;
    CloseLogFile();
    GNLSExit();
  }
  static void FreeAll() {
    FreeMntFSList();
    FreeStaleNFSList();
    FS_freeup();
    ResetSnapShotState();
  }

  // Points the mount table at these lines (kernel order).
  void UseMountInfo(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    table_ = home_ / "mountinfo";
    dztest::WriteFile(table_, text);
    MountTablePath = table_.c_str();
  }
  // A mountinfo line for a mount of `type` from `source` at `point`.
  static std::string Line(int id, const std::string& point, const std::string& type, const std::string& source,
                          const std::string& opts = "rw,relatime", const std::string& root = "/") {
    return std::to_string(id) + " 1 8:" + std::to_string(id) + " " + root + " " + point + " " + opts +
           " shared:1 - " + type + " " + source + " rw";
  }

  std::vector<std::string> MountPoints(MNT_FS_LIST* list) const {
    std::vector<std::string> out;
    for (MNT_FS_LIST* p = list; p; p = p->next) out.emplace_back(p->mf.mountPoint);
    return out;
  }
  const MNT_FS* Find(const std::string& point) const {
    for (MNT_FS_LIST* p = mnt_fs_list; p; p = p->next)
      if (point == p->mf.mountPoint) return &p->mf;
    return nullptr;
  }
  std::string Log() const { return dztest::ReadFile(home_ / "logs/uag.log"); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  dztest::TempDir home_;
  std::string table_;
  const char* savedTable_ = nullptr;
  uint8_t savedMode_ = 0;
};

}  // namespace fstest
