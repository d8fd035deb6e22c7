// Large files written into the bundle as they are read: whatever fails
// part-way (the contents, a read, the bundle's file system, its size
// limit), the bundle after the run is exactly the blocks before the file;
// a file that grows or shrinks while it is written shows as it was read;
// a bundle that is not a regular file gets each file whole.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "common/text.h"
#include "e2e/cli_fixture.h"
#include "e2e/fault_support.h"

namespace collect::e2e {
namespace {

const std::string kNotUtf8 =
    "Error: Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }\n";
// The piece a large file is read and written in.
constexpr std::size_t kPiece = 256 * 1024;

std::string large_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (int line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line) + " caf\xc3\xa9 \xe2\x82\xac\n";
  }
  text.resize(size, '.');
  return text;
}

// Each case runs for a file just past the size from which files are
// written as they are read, and for one of many pieces.
class LargeFileTest : public CollectTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    tree.write("in/a/before.txt", "before\n");
    tree.write("in/big.txt", large_text(kLargeSize));
    tree.write("in/z/after.txt", "after\n");
  }

  const std::size_t kLargeSize = GetParam();

  // The blocks of every file, `big` standing for the large file's contents.
  std::string blocks_with(const std::string& big) const {
    std::string blocks;
    for (const std::string& file : walk_order("in")) {
      blocks += block(canonical(file), file == "in/big.txt" ? big : tree.read(file));
    }
    return blocks;
  }

  std::string before() const { return blocks_before("in", "in/big.txt"); }
};

TEST_P(LargeFileTest, WholeRunGivesTheSameBundleAsReadingWhole) {
  run({"in", "out", "txt"});
  expect_outcome(0, summary(3, "out/" + kBundle), "");
  EXPECT_TRUE(tree.read("out/" + kBundle) == blocks_with(tree.read("in/big.txt")));
}

TEST_P(LargeFileTest, ContentsThatAreNotTextLeaveExactlyTheBlocksBefore) {
  std::string text = large_text(kLargeSize);
  struct Case {
    const char* name;
    std::size_t at;
  };
  for (const Case& c : {Case{"last piece", kLargeSize - 1}, Case{"first piece", 10},
                        Case{"across two pieces", kPiece - 1}}) {
    SCOPED_TRACE(c.name);
    std::string broken = text;
    broken[c.at] = '\xe2';  // a three-byte lead with ASCII after it
    tree.write("in/big.txt", broken);
    run({"in", "out", "txt"});
    expect_outcome(1, "", kNotUtf8);
    EXPECT_TRUE(tree.read("out/" + kBundle) == before());
  }
}

// A read error part-way, as a damaged block gives it; and one that comes
// after a piece that was not text: the read's failure is the one shown.
TEST_P(LargeFileTest, ReadFailingPartwayLeavesExactlyTheBlocksBefore) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  for (const bool text_first : {true, false}) {
    SCOPED_TRACE(text_first ? "text, then the failure" : "not text, then the failure");
    std::string contents = large_text(kLargeSize);
    if (!text_first) contents[10] = '\xff';
    tree.write("in/big.txt", contents);
    RunOptions options;
    options.wrapper = strace(tree.path("in/big.txt"), "read:error=EIO:when=4");
    run({"in", "out", "txt"}, options);
    expect_outcome(1, "", os_error(EIO, "Uncategorized"));
    EXPECT_TRUE(tree.read("out/" + kBundle) == before());
  }
}

TEST_P(LargeFileTest, FileSizeLimitPartwayLeavesExactlyTheBlocksBefore) {
  RunOptions options;
  options.limits.file_size = 3 * kPiece;
  run({"in", "out", "txt"}, options);
  expect_outcome(1, "", os_error(EFBIG, "FileTooLarge"));
  EXPECT_TRUE(tree.read("out/" + kBundle) == before());
}

TEST_P(LargeFileTest, FullFileSystemPartwayLeavesExactlyTheBlocksBefore) {
  if (unshare(CLONE_NEWNS) != 0 || mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here (" << std::strerror(errno) << ")";
  }
  tree.mkdir("fs");
  // Room for about half of the file.
  const std::string room = "size=" + std::to_string(kLargeSize / 2 / 4096 * 4096);
  if (mount("tmpfs", tree.path("fs").c_str(), "tmpfs", 0, room.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
  }
  run({"in", tree.path("fs/out"), "txt"});
  const std::string kept = tree.read("fs/out/" + kBundle);
  umount2(tree.path("fs").c_str(), MNT_DETACH);
  expect_outcome(1, "", os_error(ENOSPC, "StorageFull"));
  EXPECT_TRUE(kept == before());
}

// The file changes while its third read is held: what the reads found is
// the block, to the end the last read saw.
TEST_P(LargeFileTest, FileThatGrowsOrShrinksWhileWrittenShowsAsItWasRead) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::string original = tree.read("in/big.txt");
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string shown;
  };
  const Case cases[] = {
      {"grows", [&] { std::ofstream(tree.path("in/big.txt"), std::ios::app) << "grown\n"; },
       original + "grown\n"},
      {"shrinks", [&] { ASSERT_EQ(truncate(tree.path("in/big.txt").c_str(), kPiece), 0); },
       original.substr(0, 2 * kPiece)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree.write("in/big.txt", original);
    std::filesystem::remove_all(tree.path("out"));
    RunOptions options;
    options.wrapper = strace(tree.path("in/big.txt"), "read:delay_enter=3000000:when=3");
    // Once two pieces are in the bundle, the third read is held before it
    // reads anything.
    options.while_running = [&] {
      const std::string bundle = tree.path("out/" + kBundle);
      for (int i = 0; i < 20000; ++i) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(bundle, error);
        if (!error && size >= before().size() + 2 * kPiece) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      c.change();
    };
    run({"in", "out", "txt"}, options);
    // Cut short, the file may end inside a character.
    if (is_valid_utf8(c.shown)) {
      expect_outcome(0, summary(3, "out/" + kBundle), "");
      EXPECT_TRUE(tree.read("out/" + kBundle) == blocks_with(c.shown));
    } else {
      expect_outcome(1, "", kNotUtf8);
      EXPECT_TRUE(tree.read("out/" + kBundle) == before());
    }
  }
}

// Something other than a regular file cannot be cut back: each file is
// read whole before its block, so a reader of the bundle sees exactly the
// blocks before the file that fails.
TEST_P(LargeFileTest, BundleThatIsALinkToAFifoGetsEachFileWhole) {
  tree.mkdir("out");
  ASSERT_EQ(mkfifo(tree.path("fifo").c_str(), 0644), 0);
  ASSERT_TRUE(tree.symlink(tree.path("fifo"), "out/" + kBundle));
  for (const bool text : {true, false}) {
    SCOPED_TRACE(text ? "all text" : "not text in the last piece");
    std::string contents = large_text(kLargeSize);
    if (!text) contents.back() = '\xff';
    tree.write("in/big.txt", contents);
    std::string received;
    std::thread reader([&] {
      const int fd = open(tree.path("fifo").c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[65536];
      for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(got));
      }
      if (fd >= 0) close(fd);
    });
    run({"in", "out", "txt"});
    reader.join();
    if (text) {
      expect_outcome(0, summary(3, "out/" + kBundle), "");
      EXPECT_TRUE(received == blocks_with(contents));
    } else {
      expect_outcome(1, "", kNotUtf8);
      EXPECT_TRUE(received == before());
    }
  }
}

// Killed while the large block is being written: the blocks before it are
// whole, and part of the large one may follow.
TEST_P(LargeFileTest, RunKilledMidBlockKeepsTheBlocksBeforeWhole) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  RunOptions options;
  options.wrapper = strace(tree.path("in/big.txt"), "read:delay_exit=5000000:when=3");
  options.timeout_seconds = 2;
  run({"in", "out", "txt"}, options);
  EXPECT_TRUE(last.timed_out);
  const std::string kept = tree.read("out/" + kBundle);
  const std::string blocks_before_big = before();
  ASSERT_GT(kept.size(), blocks_before_big.size());
  EXPECT_TRUE(kept.compare(0, blocks_before_big.size(), blocks_before_big) == 0);
  EXPECT_TRUE(blocks_with(tree.read("in/big.txt")).compare(0, kept.size(), kept) == 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeFileTest,
                         ::testing::Values(std::size_t{1024 * 1024 + 123},
                                           std::size_t{9 * 1024 * 1024 + 123}),
                         [](const ::testing::TestParamInfo<std::size_t>& size) {
                           return std::to_string(size.param);
                         });

}  // namespace
}  // namespace collect::e2e
