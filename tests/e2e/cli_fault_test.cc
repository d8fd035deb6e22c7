// Real faults under a real program: system calls failed at an exact point
// (strace's fault injection), short writes (the preloaded shim), lowered
// limits, full and read-only file systems, and hostile trees. Each checks
// the status, the exact error line and what the bundle kept.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/cli_fixture.h"
#include "e2e/fault_support.h"

namespace collect::e2e {
namespace {

std::string kind_of(int code) {
  switch (code) {
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOENT: return "NotFound";
    case ENAMETOOLONG: return "InvalidFilename";
    default: return "Uncategorized";
  }
}

class FaultTest : public CollectTest {
 protected:
  void SetUp() override {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: fault injection cases skipped";
  }

  // Three inputs too large to share one write, so that the bundle gets
  // one write per block.
  void three_large_inputs() {
    for (const char* name : {"in/a/one.txt", "in/b/two.txt", "in/c/three.txt"}) {
      tree.write(name, std::string(300 * 1024, name[3]) + "\n");
    }
  }

  std::string bundle_path() const { return tree.path("out/" + kBundle); }
  std::string all_blocks() const { return blocks_before("in", ""); }
};

TEST_F(FaultTest, FailedBundleWriteKeepsTheBlocksBeforeIt) {
  three_large_inputs();
  const std::vector<std::string> order = walk_order("in");
  for (int code : {ENOSPC, EIO}) {
    for (int k = 1; k <= 3; ++k) {
      SCOPED_TRACE("write " + std::to_string(k) + " fails with " + std::to_string(code));
      RunOptions options;
      options.wrapper = strace(
          bundle_path(), "writev:error=" + std::to_string(code) + ":when=" + std::to_string(k));
      run({"in", tree.path("out"), "txt"}, options);
      expect_outcome(1, "", os_error(code, kind_of(code)));
      const std::string kept = tree.read("out/" + kBundle);
      EXPECT_EQ(kept, blocks_before("in", order[static_cast<std::size_t>(k - 1)]));
    }
  }
}

TEST_F(FaultTest, WriteThatTakesNothingIsWriteZero) {
  three_large_inputs();
  RunOptions options;
  options.wrapper = strace(bundle_path(), "writev:retval=0:when=2");
  run({"in", tree.path("out"), "txt"}, options);
  expect_outcome(1, "",
                 "Error: Error { kind: WriteZero, message: \"failed to write whole buffer\" }\n");
  EXPECT_EQ(tree.read("out/" + kBundle), blocks_before("in", walk_order("in")[1]));
}

TEST_F(FaultTest, ShortWritesAndInterruptionsStillCompleteTheBundle) {
  three_large_inputs();
  tree.write("in/small.txt", "small");
  struct Case {
    std::string name;
    RunOptions options;
  };
  RunOptions short_writes;
  short_writes.environment = {{"COLLECT_SHIM_SHORT_WRITES", "4093"}};
  RunOptions interrupted_write;
  interrupted_write.wrapper = strace(bundle_path(), "writev:error=EINTR:when=1..3");
  RunOptions interrupted_read;
  interrupted_read.wrapper = strace(tree.path(walk_order("in")[0]), "read:error=EINTR:when=1..2");
  for (const Case& c : {Case{"short writes", short_writes},
                        {"interrupted writes", interrupted_write},
                        {"interrupted reads", interrupted_read}}) {
    SCOPED_TRACE(c.name);
    run({"in", tree.path("out"), "txt"}, c.options);
    expect_outcome(0, summary(4, tree.path("out") + "/" + kBundle), "");
    EXPECT_EQ(tree.read("out/" + kBundle), all_blocks());
  }
}

TEST_F(FaultTest, FailedReadWritesNothingOfThatFile) {
  three_large_inputs();
  const std::string second = walk_order("in")[1];
  RunOptions options;
  options.wrapper = strace(tree.path(second), "read:error=EIO:when=1");
  run({"in", tree.path("out"), "txt"}, options);
  expect_outcome(1, "", os_error(EIO, "Uncategorized"));
  EXPECT_EQ(tree.read("out/" + kBundle), blocks_before("in", second));
}

TEST_F(FaultTest, FailedListingStopsTheWalkBeforeAnythingIsMade) {
  three_large_inputs();
  for (int k : {1, 3}) {
    SCOPED_TRACE(k);
    RunOptions options;
    options.wrapper = {"strace", "-o", "/dev/null", "-e",
                       "inject=getdents64:error=EIO:when=" + std::to_string(k)};
    run({"in", "out", "txt"}, options);
    expect_outcome(1, "", os_error(EIO, "Uncategorized"));
    EXPECT_FALSE(tree.exists("out"));
  }
}

// Descriptors or memory running out in the walk, where nothing else holds
// any, is the failure reported, even where it would not come again: the
// walk is not done a second time.
TEST_F(FaultTest, WalkOutOfDescriptorsOrMemoryIsReported) {
  three_large_inputs();
  for (const auto& [code, kind] : {std::pair{EMFILE, "Uncategorized"}, {ENOMEM, "OutOfMemory"}}) {
    SCOPED_TRACE(kind);
    RunOptions options;
    options.wrapper = strace(tree.path("in"), "openat:error=" + std::to_string(code) + ":when=1");
    run({"in", "out", "txt"}, options);
    expect_outcome(1, "", os_error(code, kind));
    EXPECT_FALSE(tree.exists("out"));
  }
}

TEST_F(FaultTest, InputsThatChangeBeforeTheirTurnAreReadAsTheyAreThen) {
  tree.write("in/a/grows.txt", "start");
  tree.write("in/b/goes.txt", "gone soon");
  // The run waits two seconds once it has made the output directory: the
  // walk is over and no input is open yet.
  RunOptions options;
  options.wrapper = strace(tree.path("out"), "mkdir:delay_exit=2000000");
  options.while_running = [this] {
    wait_for(tree.path("out"));
    tree.write("in/a/grows.txt", "start and more");
  };
  run({"in", tree.path("out"), "txt", "false"}, options);
  const std::string grown = tree.read("in/a/grows.txt");
  ASSERT_EQ(grown, "start and more");
  expect_outcome(0, summary(2, tree.path("out") + "/" + kBundle), "");

  const bool grows_first = walk_order("in")[0] == "in/a/grows.txt";
  options.wrapper = strace(tree.path("out2"), "mkdir:delay_exit=2000000");
  options.while_running = [this] {
    wait_for(tree.path("out2"));
    std::filesystem::remove(tree.path("in/b/goes.txt"));
  };
  run({"in", tree.path("out2"), "txt", "false"}, options);
  expect_outcome(1, "", os_error(ENOENT, "NotFound"));
  EXPECT_EQ(tree.read("out2/" + kBundle), grows_first ? "start and more\n\n" : "");
}

// A directory replaced by another of the same names while the run writes:
// the writer holds the one it came to, and files read ahead of it come
// from that one too, never from its replacement. The first write of the
// bundle is held while the directories change places.
TEST_F(FaultTest, DirectoryReplacedDuringTheRunIsReadAsTheWriterHoldsIt) {
  for (int i = 0; i < 400; ++i) {
    const std::string number = std::to_string(1000 + i);
    const std::string name = std::string("f").append(number).append(".txt");
    tree.write("in/A/" + name, std::string("old ").append(number).append(2000, '.').append("\n"));
    tree.write("B/" + name, "\xff");
  }
  const std::string expected = all_blocks();
  RunOptions options;
  options.wrapper = {"strace",    "-f", "-o",
                     "/dev/null", "-e", "inject=writev:delay_exit=1500000:when=1"};
  options.while_running = [this] {
    for (int i = 0; i < 5000; ++i) {
      std::error_code error;
      if (std::filesystem::file_size(bundle_path(), error) > 0 && !error) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::filesystem::rename(tree.path("in/A"), tree.path("A_old"));
    std::filesystem::rename(tree.path("B"), tree.path("in/A"));
  };
  run({"in", "out", "txt"}, options);
  expect_outcome(0, summary(400, "out/" + kBundle), "");
  EXPECT_TRUE(tree.read("out/" + kBundle) == expected);
}

// A file the listing showed as regular and that something else has taken
// the place of by its turn is read before its status is asked; whatever
// that read gives, the run still refuses it and never waits on it.
TEST_F(FaultTest, FilesReplacedBySpecialFilesAfterTheWalkAreRefused) {
  for (const std::string kind : {"fifo", "directory"}) {
    SCOPED_TRACE(kind);
    const std::string input = "in_" + kind + "/a.txt";
    const std::string output = tree.path("out_" + kind);
    tree.write(input, "text");
    RunOptions options;
    options.timeout_seconds = 20;
    options.wrapper = strace(output, "mkdir:delay_exit=1000000");
    options.while_running = [&] {
      wait_for(output);
      std::filesystem::remove(tree.path(input));
      if (kind == "fifo") {
        mkfifo(tree.path(input).c_str(), 0644);
      } else {
        tree.mkdir(input);
      }
    };
    run({"in_" + kind, output, "txt", "false"}, options);
    EXPECT_FALSE(last.timed_out);
    expect_outcome(1, "", "Error: Error { kind: InvalidInput, message: \"not a regular file\" }\n");
    EXPECT_EQ(tree.read("out_" + kind + "/" + kBundle), "");
  }
}

// Files rewritten over and over while the runs read them, between text and
// the same text with a byte that is never text: whatever mixture of the
// two a run reads is what it checks, so no block ever holds that byte, and
// a run that read it fails with nothing of that file written. The big file
// is read in many pieces at its turn; the small one fits the window ahead.
TEST_F(CollectTest, InputsRewrittenWhileReadNeverYieldAnUncheckedBlock) {
  const auto versions = [](std::size_t size) {
    std::string bad(size, 'a');
    for (std::size_t at = size / 2; at < size; at += 4096) bad[at] = '\xff';
    return std::array<std::string, 2>{std::string(size, 'a'), bad};
  };
  const std::array<std::string, 2> big = versions(4 << 20);
  const std::array<std::string, 2> small = versions(1000);
  tree.write("in/big.txt", big[0]);
  tree.write("in/small.txt", small[0]);
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    const int big_file = ::open(tree.path("in/big.txt").c_str(), O_WRONLY | O_CLOEXEC);
    const int small_file = ::open(tree.path("in/small.txt").c_str(), O_WRONLY | O_CLOEXEC);
    for (std::size_t round = 0; !done; ++round) {
      (void)::pwrite(big_file, big[round % 2].data(), big[round % 2].size(), 0);
      (void)::pwrite(small_file, small[round % 2].data(), small[round % 2].size(), 0);
      // Text stays longer, so that runs meet both outcomes.
      if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    ::close(big_file);
    ::close(small_file);
  });
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    run({"in", "out", "txt", "false"});
    const std::string bundle = tree.read("out/" + kBundle);
    EXPECT_EQ(bundle.find('\xff'), std::string::npos) << describe_last();
    if (last.status == 0) {
      EXPECT_EQ(bundle.size(), big[0].size() + small[0].size() + 4);
    } else {
      EXPECT_EQ(last.err,
                "Error: Error { kind: InvalidData, message: \"stream did not contain valid "
                "UTF-8\" }\n");
    }
  }
  done = true;
  rewriter.join();
}

// A file system of its own, mounted in a mount namespace of this test
// process alone.
class MountTest : public CollectTest {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNS) != 0 || mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "cannot make a mount namespace here (" << std::strerror(errno)
                   << "): full-disk and read-only cases skipped";
    }
    tree.mkdir("fs");
    if (mount("tmpfs", tree.path("fs").c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    }
  }
  void TearDown() override { umount2(tree.path("fs").c_str(), MNT_DETACH); }
};

TEST_F(MountTest, FullDiskKeepsAPrefixOfTheBundle) {
  for (const char* name : {"in/a/1.txt", "in/b/2.txt", "in/c/3.txt", "in/d/4.txt"}) {
    tree.write(name, std::string(100 * 1024, name[3]));
  }
  run({"in", tree.path("fs/out"), "txt"});
  expect_outcome(1, "", os_error(ENOSPC, "StorageFull"));
  const std::string kept = tree.read("fs/out/" + kBundle);
  const std::string whole = blocks_before("in", "");
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), whole.size());
  EXPECT_EQ(whole.compare(0, kept.size(), kept), 0) << "the bundle is not a prefix of the whole";
}

TEST_F(MountTest, ReadOnlyFileSystemLeavesTheOldBundleUntouched) {
  tree.write("in/a.txt", "a");
  tree.write("fs/out/" + kBundle, "old bundle");
  ASSERT_EQ(mount("", tree.path("fs").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  run({"in", tree.path("fs/out"), "txt"});
  expect_outcome(1, "", os_error(EROFS, "ReadOnlyFilesystem"));
  EXPECT_EQ(tree.read("fs/out/" + kBundle), "old bundle");
}

// No device files at all: an empty tmpfs over /dev, in a mount namespace
// of this test process alone.
class NoDevicesTest : public CollectTest {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNS) != 0 || mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "cannot make a mount namespace here (" << std::strerror(errno)
                   << "): the case without /dev/null skipped";
    }
  }
  bool hide_devices() {
    hidden_ = mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k,mode=755") == 0;
    return hidden_;
  }
  void TearDown() override {
    if (hidden_) umount2("/dev", MNT_DETACH);
  }

 private:
  bool hidden_ = false;
};

// Where there is no /dev/null to stand in for a closed standard output,
// the summary line still goes nowhere, and never into the bundle.
TEST_F(NoDevicesTest, ClosedStandardOutputNeverReachesTheBundle) {
  tree.write("in/a.rs", "a");
  tree.write("in/b/c.rs", "c");
  RunOptions options;
  options.close_stdout = true;
  for (const bool devices : {true, false}) {
    SCOPED_TRACE(devices ? "with /dev/null" : "without /dev/null");
    if (!devices) {
      if (!hide_devices())
        GTEST_SKIP() << "cannot mount a tmpfs over /dev (" << std::strerror(errno) << ")";
      ASSERT_FALSE(std::filesystem::exists("/dev/null"));
    }
    std::filesystem::remove_all(tree.path("out"));
    run({"in", "out", "rs"}, options);
    expect_outcome(0, "", "");
    EXPECT_EQ(tree.read("out/" + kBundle), blocks_before("in", ""));
  }
}

TEST_F(CollectTest, HundredThousandEntriesInOneDirectory) {
  // One in ten listed.
  tree.mkdir("wide");
  for (int i = 0; i < 100000; ++i) {
    const std::string name = "wide/f" + std::to_string(i) + (i % 10 == 0 ? ".txt" : ".bin");
    const int fd = open(tree.path(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    if (i % 10 == 0) {
      ASSERT_EQ(write(fd, "x", 1), 1);
    }
    close(fd);
  }
  RunOptions options;
  options.timeout_seconds = 120;
  run({"wide", "out", "txt", "false"}, options);
  expect_outcome(0, summary(10000, "out/" + kBundle), "");
  std::string expected;
  for (int i = 0; i < 10000; ++i) expected += "x\n\n";
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

TEST_F(CollectTest, StrangeNamesAreShownAsText) {
  const std::string replacement = "\xef\xbf\xbd";
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::string long_name = std::string(251, 'n') + ".txt";
  const Case cases[] = {
      {"new\nline.txt", "new\nline.txt"},
      {"quote\"s'.txt", "quote\"s'.txt"},
      {"back\\slash.txt", "back\\slash.txt"},
      {"bad\xff"
       "byte.txt",
       "bad" + replacement + "byte.txt"},
      {"cut\xe2\x82.txt", "cut" + replacement + ".txt"},
      {long_name, long_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TempTree strange;
    strange.write("in/" + c.name, "text");
    RunOptions options;
    options.cwd = strange.root();
    run({"in", "out", "txt"}, options);
    expect_outcome(0, summary(1, "out/" + kBundle), "");
    EXPECT_EQ(strange.read("out/" + kBundle),
              block(canonical_path(strange.root()) + "/in/" + c.shown, "text"));
  }
}

TEST_F(CollectTest, PseudoFilesAreReadWholeWhateverSizeTheyReport) {
  // /proc says 0 bytes; sysfs says a page and holds less.
  struct Case {
    std::string path;
    std::string name;
  };
  for (const Case& c : {Case{"/proc/version", "version.txt"},
                        Case{"/sys/kernel/mm/transparent_hugepage/enabled", "enabled.txt"}}) {
    SCOPED_TRACE(c.path);
    std::ifstream pseudo(c.path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(pseudo)),
                           std::istreambuf_iterator<char>());
    if (text.empty()) continue;  // not on this system
    TempTree pseudo_tree;
    pseudo_tree.mkdir("in");
    ASSERT_TRUE(pseudo_tree.symlink(c.path, "in/" + c.name));
    RunOptions options;
    options.cwd = pseudo_tree.root();
    run({"in", "out", "txt"}, options);
    expect_outcome(0, summary(1, "out/" + kBundle), "");
    EXPECT_EQ(pseudo_tree.read("out/" + kBundle),
              block(canonical_path(pseudo_tree.path("in/" + c.name)), text));
  }
}

}  // namespace
}  // namespace collect::e2e
