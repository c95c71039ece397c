// OutputFile in-process: a target changes only on Commit(), the temporary file never outlives
// the object, and targets that are not regular files are written in place.
#include "cli/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velmor::cli {
namespace {

using velmor::testing::ReadBytes;
using velmor::testing::TempDir;
using velmor::testing::WriteText;

// Gives the text the byte type that ReadBytes results are compared with.
std::vector<unsigned char> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(OutputFileTest, TargetChangesOnlyOnCommit) {
  TempDir dir;
  const std::string existing = dir.File("existing.raw");
  const std::string fresh = dir.File("fresh.raw");
  WriteText(existing, "old");
  // 0640 grants others nothing, so a commit that gave the target a common default such as 0644
  // would fail the permissions check at the end.
  ASSERT_EQ(chmod(existing.c_str(), 0640), 0);

  for (const std::string& target : {existing, fresh}) {
    SCOPED_TRACE(target);
    {
      OutputFile file(target);
      ASSERT_TRUE(file.UsesTemporaryFile());
      // A rename cannot cross file systems, so the temporary file has to sit in the target's own
      // directory.
      EXPECT_EQ(std::filesystem::path(file.TemporaryPath()).parent_path(), dir.Path());
      file.Write("partial", 7);
      EXPECT_TRUE(std::filesystem::exists(file.TemporaryPath()));
      // Dropped without Commit(), as when rendering fails.
    }
    // The inner scope has ended, so the destructor has already run: existing.raw must still be
    // there and fresh.raw must not have appeared.
    EXPECT_EQ(std::filesystem::exists(target), target == existing);
    // Holds in both rounds only because nothing has committed fresh.raw yet, so this loop has to
    // come before the committing one.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"existing.raw"});
  }
  EXPECT_EQ(ReadBytes(existing), Bytes("old"));

  for (const std::string& target : {existing, fresh}) {
    OutputFile file(target);
    file.Write("new", 3);
    file.Commit();
    EXPECT_EQ(ReadBytes(target), Bytes("new"));
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"existing.raw", "fresh.raw"}));
  EXPECT_EQ(std::filesystem::status(existing).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
}

TEST(OutputFileTest, ALinkStaysALink) {
  TempDir dir;
  const std::string real = dir.File("real.raw");
  const std::string link = dir.File("link.raw");
  WriteText(real, "old");
  std::filesystem::create_symlink(real, link);
  OutputFile file(link);
  file.Write("new", 3);
  file.Commit();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadBytes(real), Bytes("new"));
  // The object is still alive here, so Commit() itself must have left no temporary file behind,
  // not the destructor.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"link.raw", "real.raw"}));
}

TEST(OutputFileTest, DevicesAreWrittenInPlace) {
  OutputFile file("/dev/null");
  EXPECT_FALSE(file.UsesTemporaryFile());
  file.Write("bytes", 5);
  file.Commit();
  // Replacing the path instead of writing through it would leave a regular file where the device
  // was.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST(OutputFileTest, AnUnwritableDirectoryIsAnError) {
  TempDir dir;
  // The constructor itself throws, before any Write(), and the empty listing shows that it created
  // none of the missing directories.
  EXPECT_THROW(OutputFile(dir.File("no/such/dir/out.raw")), std::runtime_error);
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmor::cli
