// Reading ahead on a real tree, driven as the writer drives it: every small
// regular file comes whole, everything it cannot show whole is left to its
// turn.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bundle/read_ahead.h"
#include "discovery/discovery.h"
#include "test_support.h"

namespace collect {
namespace {

TEST(ReadAhead, GivesWholeSmallRegularFilesInOrderAndLeavesTheRest) {
  const std::string root = ::testing::TempDir() + "collect-read-ahead";
  std::filesystem::remove_all(root);
  std::map<std::string, std::string> expected;  // by path; none for those left to their turn
  const auto write = [&](const std::string& relative, const std::string& contents, bool ahead) {
    const std::string path = root + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    if (ahead) expected[path] = contents;
  };
  // More files than are in flight at once, in many directories, of sizes up
  // to the largest the buffers take.
  for (int i = 0; i < 200; ++i) {
    std::string directory = "d";
    directory += std::to_string(i % 7);
    if (i % 3 == 0) directory += "/deeper";
    write(directory + "/f" + std::to_string(i) + ".txt",
          std::string(static_cast<std::size_t>(i * 97 % 2000), static_cast<char>('a' + i % 26)),
          true);
  }
  write("sizes/largest.txt", std::string(64 * 1024 - 1, 'l'), true);
  write("sizes/too_big.txt", std::string(64 * 1024, 'b'), false);
  write("sizes/empty.txt", "", true);
  write("sizes/bundle.txt", "the bundle is read at its turn", false);
  ASSERT_EQ(mkfifo((root + "/sizes/fifo.txt").c_str(), 0644), 0);
  std::filesystem::create_symlink("largest.txt", root + "/sizes/link.txt");

  CollectedFiles files;
  ASSERT_TRUE(collect_files(root, {"txt"}, files).ok());
  struct stat bundle;
  ASSERT_EQ(stat((root + "/sizes/bundle.txt").c_str(), &bundle), 0);
  const std::unique_ptr<ReadAhead> read_ahead =
      start_read_ahead(files, {bundle.st_dev, bundle.st_ino});
  if (read_ahead == nullptr) GTEST_SKIP() << "no way to read ahead on this system";

  DirectoryChain chain;
  std::size_t read = 0;
  for (std::size_t index = 0; index < files.size(); ++index) {
    const CollectedFile file = files.file(index);
    const std::string path = files.path(file);
    SCOPED_TRACE(path);
    chain.enter(files, file.directory);
    const std::optional<std::string_view> contents = read_ahead->contents(index, chain);
    const auto wanted = expected.find(path);
    if (wanted == expected.end()) {
      EXPECT_FALSE(contents.has_value());
      continue;
    }
    ASSERT_TRUE(contents.has_value());
    EXPECT_EQ(*contents, wanted->second);
    ++read;
  }
  EXPECT_EQ(read, expected.size());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace collect
