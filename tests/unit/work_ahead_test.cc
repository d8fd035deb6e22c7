// Working ahead on a real tree, driven as the writer drives it: a small
// regular file comes whole or is left to its turn, everything it cannot
// show whole is always left to its turn.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ahead/ahead_system.h"
#include "ahead/work_ahead.h"
#include "discovery/discovery.h"
#include "test_support.h"

namespace collect {
namespace {

TEST(WorkAhead, GivesWholeSmallRegularFilesInOrderAndLeavesTheRest) {
  const std::string root = ::testing::TempDir() + "collect-work-ahead";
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
  for (int i = 0; i < 300; ++i) {
    std::string directory = "d";
    directory += std::to_string(i % 7);
    if (i % 3 == 0) directory += "/deeper";
    write(directory + "/f" + std::to_string(i) + ".txt",
          std::string(static_cast<std::size_t>(i * 97 % 2000), static_cast<char>('a' + i % 26)),
          true);
  }
  write("sizes/largest.txt", std::string(256 * 1024, 'l'), true);
  write("sizes/too_big.txt", std::string(256 * 1024 + 1, 'b'), false);
  write("sizes/not_text.txt", "\xff", true);
  write("sizes/empty.txt", "", true);
  write("sizes/bundle.txt", "the bundle is read at its turn", false);
  ASSERT_EQ(mkfifo((root + "/sizes/fifo.txt").c_str(), 0644), 0);
  std::filesystem::create_symlink("largest.txt", root + "/sizes/link.txt");
  std::filesystem::create_directory_symlink("d1", root + "/linked");

  CollectedFiles files;
  ASSERT_TRUE(collect_files(root, {"txt"}, files).ok());
  struct stat bundle;
  ASSERT_EQ(stat((root + "/sizes/bundle.txt").c_str(), &bundle), 0);
  // As on a machine with processors to spare, however busy this one is.
  WorkAhead ahead(8);
  ahead.start(files, platform::FileIdentity{bundle.st_dev, bundle.st_ino});

  // Now and then the writer waits, so that the readers come well ahead. It
  // holds what it took for as many files as a batch of held blocks, and
  // finds each as it was when it lets them all go.
  constexpr std::size_t kHeld = 32;
  std::vector<std::pair<std::size_t, FileReadAhead>> held;
  std::size_t read = 0;
  for (std::size_t index = 0; index < files.size(); ++index) {
    if (index % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string path = files.path(files.file(index));
    SCOPED_TRACE(path);
    if (index % kHeld == 0) {
      for (const auto& [earlier, taken] : held) {
        const std::string earlier_path = files.path(files.file(earlier));
        EXPECT_EQ(taken.contents, expected.at(earlier_path)) << earlier_path << " changed";
      }
      held.clear();
      ahead.let_go_taken();
    }
    const std::optional<FileReadAhead> taken = ahead.take(index);
    if (!taken) continue;
    const auto wanted = expected.find(path);
    ASSERT_NE(wanted, expected.end()) << "read ahead, but it is not to be";
    EXPECT_EQ(taken->contents, wanted->second);
    EXPECT_EQ(taken->is_text, wanted->second != "\xff");
    held.emplace_back(index, *taken);
    ++read;
  }
  EXPECT_GT(read, 0u) << "nothing was read ahead";
  EXPECT_TRUE(ahead.give_back());
  EXPECT_FALSE(ahead.take(files.size()).has_value());
  std::filesystem::remove_all(root);
}

// Readers keep descriptors apart from the writer's: every number a reader
// may use is held here for another file of the same size, which a reader
// that looked its file up in the wrong table would show.
TEST(WorkAhead, ReadsTheFilesItCheckedWhateverTheWriterHoldsUnderTheSameNumbers) {
  const std::string root = ::testing::TempDir() + "collect-work-ahead-numbers";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/tree");
  const auto contents_of = [](int i) {
    std::string text = "file " + std::to_string(i);
    text.resize(16, '.');
    return text;
  };
  for (int i = 0; i < 300; ++i) {
    std::ofstream(root + "/tree/f" + std::to_string(i) + ".txt", std::ios::binary)
        << contents_of(i);
  }
  std::ofstream(root + "/decoy", std::ios::binary) << std::string(16, 'x');
  const int decoy = open((root + "/decoy").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(decoy, 0);
  std::vector<int> decoys;
  for (int fd = 3; fd < 64; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && dup3(decoy, fd, O_CLOEXEC) == fd) decoys.push_back(fd);
  }

  CollectedFiles files;
  ASSERT_TRUE(collect_files(root + "/tree", {"txt"}, files).ok());
  std::size_t read = 0;
  {
    WorkAhead ahead(8);
    ahead.start(files, platform::FileIdentity{0, 0});
    for (std::size_t index = 0; index < files.size(); ++index) {
      if (index % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::optional<FileReadAhead> taken = ahead.take(index);
      if (!taken) continue;
      const std::string name(files.file(index).name.view());
      EXPECT_EQ(taken->contents, contents_of(std::stoi(name.substr(1)))) << name;
      ++read;
    }
  }
  EXPECT_GT(read, 0u) << "nothing was read ahead";
  for (const int fd : decoys) close(fd);
  close(decoy);
  std::filesystem::remove_all(root);
}

// How many threads the process has now.
std::size_t threads_now() {
  std::error_code error;
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task", error),
                    std::filesystem::directory_iterator()));
}

// Files that come from a disk widen the window to the whole ring of slots:
// a slot the writer still holds is never taken by a reader, however far
// ahead the readers come before it lets go.
TEST(WorkAhead, WhatTheWriterHoldsStaysWhileReadersComeFromADisk) {
  const std::string root =
      ::testing::TempDir() + "collect-work-ahead-disk-" + std::to_string(getpid());
  std::filesystem::remove_all(root);
  const auto contents_of = [](std::size_t i) {
    return std::string(1000 + i % 3000, static_cast<char>('a' + i % 26));
  };
  for (std::size_t i = 0; i < 1500; ++i) {
    const std::string directory = root + "/d" + std::to_string(i % 10);
    std::filesystem::create_directories(directory);
    std::ofstream(directory + "/f" + std::to_string(i) + ".txt", std::ios::binary)
        << contents_of(i);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)fdatasync(fd);
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
  CollectedFiles files;
  ASSERT_TRUE(collect_files(root, {"txt"}, files).ok());
  WorkAhead ahead(8);
  ahead.start(files, platform::FileIdentity{0, 0});
  constexpr std::size_t kHeld = 32;
  std::vector<std::pair<std::size_t, FileReadAhead>> held;
  std::size_t most_threads = 0;
  for (std::size_t index = 0; index < files.size(); ++index) {
    if (index % kHeld == 0) {
      for (const auto& [earlier, taken] : held) {
        const std::string name(files.file(earlier).name.view());
        EXPECT_EQ(taken.contents, contents_of(std::stoul(name.substr(1)))) << name << " changed";
      }
      held.clear();
      ahead.let_go_taken();
    }
    // The readers are given time to come as far ahead as they may.
    if (index % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    most_threads = std::max(most_threads, threads_now());
    if (std::optional<FileReadAhead> taken = ahead.take(index)) held.emplace_back(index, *taken);
  }
  std::filesystem::remove_all(root);
  // The writer, eight readers, and those started for a disk.
  if (most_threads <= 9) GTEST_SKIP() << "the files were not seen to come from a disk";
}

// A directory is read from ahead only while it is the one the walk saw: one
// renamed away, with another put in its place, is left to the writer,
// whose chain holds the one it came to.
TEST(WorkAhead, DirectoryReplacedSinceTheWalkIsLeftToItsTurn) {
  const std::string root =
      ::testing::TempDir() + "collect-work-ahead-replaced-" + std::to_string(getpid());
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/tree/d");
  std::filesystem::create_directories(root + "/decoy");
  std::ofstream(root + "/tree/d/f.txt", std::ios::binary) << "walked";
  std::ofstream(root + "/decoy/f.txt", std::ios::binary) << "decoy";
  CollectedFiles files;
  ASSERT_TRUE(collect_files(root + "/tree", {"txt"}, files).ok());
  ASSERT_EQ(files.size(), 1u);
  DirectoryId top = files.file(0).directory;
  while (const std::optional<DirectoryId> parent = files.parent(top)) top = *parent;
  const std::unique_ptr<ahead::ReadOffer> offer = ahead::read_offer_for(files, top);
  if (!offer) GTEST_SKIP() << "no reading ahead on the file system of " << root;

  // As found at first, the file is opened ahead.
  EXPECT_EQ(offer->opener()->open(files, files.file(0)).opening, ahead::Opening::kOpened);
  std::filesystem::rename(root + "/tree/d", root + "/walked");
  std::filesystem::rename(root + "/decoy", root + "/tree/d");
  const ahead::Opened opened = offer->opener()->open(files, files.file(0));
  EXPECT_EQ(opened.opening, ahead::Opening::kAtTurn);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace collect
