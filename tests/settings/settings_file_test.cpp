#include "settings/settings_file.hpp"

#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "scratch_folder.hpp"

namespace depthpane::app {
namespace {

using testing::names_in;
using testing::read_text;
using testing::write_text;

TEST(SettingsPath, FollowsHomeAndIsAbsentWithoutAUsableOne) {
  {
    testing::ScopedEnv home("HOME", "/home/trader");
    EXPECT_EQ(settings_path(),
              std::filesystem::path("/home/trader/.config/velmora/depthpane-gui.json"));
  }
  {
    testing::ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(settings_path());
  }
  {
    testing::ScopedEnv home("HOME",
                            "/home/tr\xe4"
                            "der");  // Latin-1, not UTF-8
    EXPECT_FALSE(settings_path());
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder.path() / "velmora" / "depthpane-gui.json"; }
  testing::ScratchFolder folder;
};

TEST_F(SettingsFile, ReadsAUsableFileAndIgnoresAnUnusableOne) {
  EXPECT_FALSE(read_settings_file(file())) << "missing";

  write_text(file(), R"({"remote":"ws://r/l2"})");
  auto read = read_settings_file(file());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->remote, "ws://r/l2");

  write_text(file(), "{\"remote\":\"ws://r/l2\",\"note\":\"caf\xe9\"}");
  EXPECT_FALSE(read_settings_file(file())) << "not UTF-8";

  // Valid JSON, but white space makes it larger than any settings file.
  std::string padded = R"({"remote":"ws://r/l2"})";
  write_text(file(), padded + std::string(kMaxSettingsFileBytes - padded.size(), ' '));
  EXPECT_TRUE(read_settings_file(file())) << "at the limit";
  write_text(file(), padded + std::string(kMaxSettingsFileBytes - padded.size() + 1, ' '));
  EXPECT_FALSE(read_settings_file(file())) << "one byte over the limit";

  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_FALSE(read_settings_file(file())) << "a folder";
}

TEST_F(SettingsFile, ReplacingCreatesOrReplacesTheWholeFileAndLeavesNothingElse) {
  auto target = folder.path() / "depthpane-gui.json";
  ASSERT_TRUE(replace_file(target, "first, longer content"));
  EXPECT_EQ(read_text(target), "first, longer content");
  ASSERT_TRUE(replace_file(target, "second"));
  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"depthpane-gui.json"});
}

TEST_F(SettingsFile, ReplacingNeverWritesIntoTheOldFile) {
  // The new content arrives as a different file under the old name; whoever
  // still has the old file open sees it whole and unchanged.
  auto target = folder.path() / "depthpane-gui.json";
  ASSERT_TRUE(replace_file(target, "old content"));
  std::ifstream old_file(target, std::ios::binary);
  ASSERT_TRUE(replace_file(target, "new"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_file), {}), "old content");
  EXPECT_EQ(read_text(target), "new");
}

TEST_F(SettingsFile, FailuresCarryTheSystemsDescription) {
  // Made to fail in ways that stop root too: a path through a regular file,
  // and a folder where the file should be.
  write_text(folder.path() / "plain", "not a folder");
  auto created = create_folders(folder.path() / "plain" / "velmora");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Not a directory");

  auto through_file = replace_file(folder.path() / "plain" / "depthpane-gui.json", "{}");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error(), "Not a directory");

  auto missing = replace_file(folder.path() / "absent" / "depthpane-gui.json", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  auto target = folder.path() / "depthpane-gui.json";
  std::filesystem::create_directory(target);
  auto onto_folder = replace_file(target, "{}");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error(), "Is a directory");
  // The temporary file written before the rename failed is gone again.
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"depthpane-gui.json", "plain"}));

  EXPECT_TRUE(create_folders(folder.path() / "a" / "b" / "c"));
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "a" / "b" / "c"));
}

}  // namespace
}  // namespace depthpane::app
