/*
 * Checks that the product folder name starts at its default, can be changed, becomes empty when
 * set to null and stays as it was when a new name is too long.
 */
#include "platform/perf_hooks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProductFolderName, ComesFromTheSettingAndEmptyTurnsTheSkipOff) {
  // The setting is global, so it is saved here and put back at the end.
  const std::string saved = ProductFolderName;
  char buf[PRODUCT_FOLDER_NAME_MAX];
  ASSERT_EQ(getProductFolderName(buf), 0);
  EXPECT_STREQ(buf, "/opt/QZ/Orlodavodo");

  ASSERT_EQ(SetProductFolderName("/srv/backup-agent"), 0);
  ASSERT_EQ(getProductFolderName(buf), 0);
  EXPECT_STREQ(buf, "/srv/backup-agent");

  ASSERT_EQ(SetProductFolderName(nullptr), 0);
  ASSERT_EQ(getProductFolderName(buf), 0);
  EXPECT_STREQ(buf, "");

  // A name that does not fit is refused, not cut to a different folder.
  std::string longName(PRODUCT_FOLDER_NAME_MAX, 'x');
  EXPECT_EQ(SetProductFolderName(longName.c_str()), -1);
  EXPECT_STREQ(ProductFolderName, "");
  EXPECT_EQ(getProductFolderName(nullptr), -1);
  SetProductFolderName(saved.c_str());
}

}  // namespace
