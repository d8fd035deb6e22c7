// Reads that come short or fail on real file systems, and files that are
// not regular in the place of listed ones. A file ends only where a read
// gives nothing, or where a short read has brought in all the size its
// status reports: a read stops short before an I/O error, and a file can
// live on another file system than its directory (a bind mount, an
// overlay's lower layer, a user-space file system, a pseudo file).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/cli_fixture.h"
#include "e2e/fault_support.h"

namespace collect::e2e {
namespace {

const std::string kNotRegular =
    "Error: Error { kind: InvalidInput, message: \"not a regular file\" }\n";
const std::string kNotUtf8 =
    "Error: Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }\n";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lines of text, `size` bytes in all.
std::string text_of_size(std::size_t size, const std::string& word) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += word + " line " + std::to_string(line) + "\n";
  }
  text.resize(size - 1);
  return text + "\n";
}

// Mounts in a mount namespace of this test process alone, undone in
// reverse order; with them a loop device and a file system server.
class ReadFaultTest : public CollectTest {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNS) != 0 || mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "cannot make a mount namespace here (" << std::strerror(errno) << ")";
    }
  }

  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      if (umount2(it->c_str(), 0) != 0) umount2(it->c_str(), MNT_DETACH);
    }
    for (const pid_t server : servers_) {
      // Its mount gone, the server ends by itself.
      int status = 0;
      for (int i = 0; i < 500 && waitpid(server, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (waitpid(server, &status, WNOHANG) == 0) {
        kill(server, SIGKILL);
        waitpid(server, &status, 0);
      }
    }
    if (!loop_device_.empty()) {
      EXPECT_EQ(std::system(("losetup -d " + loop_device_).c_str()), 0) << loop_device_;
    }
  }

  bool mount_at(const std::string& source, const std::string& relative, const char* type,
                unsigned long flags, const std::string& data = "") {
    const std::string target = tree.path(relative);
    const char* options = data.empty() ? nullptr : data.c_str();
    if (mount(source.c_str(), target.c_str(), type, flags, options) != 0) return false;
    mounts_.push_back(target);
    return true;
  }

  bool unmount(const std::string& relative) {
    const std::string target = tree.path(relative);
    if (umount2(target.c_str(), 0) != 0) return false;
    std::erase(mounts_, target);
    return true;
  }

  // The loop device `image` is attached to; empty, with the reason in
  // `why`, where none can be had.
  std::string loop_device_for(const std::string& image, std::string& why) {
    const std::string command = "losetup --find --show " + image + " 2>&1";
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr) {
      why = "cannot run losetup";
      return "";
    }
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, output) != nullptr;
    const int status = pclose(output);
    std::string text = got ? line : "";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (status != 0 || text.rfind("/dev/", 0) != 0) {
      why = "no loop device here (" + text + ")";
      return "";
    }
    loop_device_ = text;
    return text;
  }

  // Starts the short-read file system at `relative` serving `source`;
  // false with the reason in `why`.
  bool serve_short_reads(const std::string& relative, const std::string& source, std::string& why) {
    return serve(COLLECT_SHORT_READ_FS, relative, source, why);
  }

  // Starts the file system `server` at `relative`, given `argument` where
  // it takes one.
  // `count` directories in `in`, each with a file and a subdirectory
  // "below"; the one of them well after those the walk lists first is the
  // mount point this gives back, so that it lies in a directory listed
  // ahead of the walk.
  std::string wide_tree_with_a_mount_point(const std::string& in, int count) {
    for (int i = 0; i < count; ++i) tree.mkdir(in + "/d" + std::to_string(i) + "/below");
    const std::vector<std::string> order = listing_order(tree.path(in));
    for (const std::string& name : order) tree.write(in + "/" + name + "/f.txt", name + "\n");
    return in + "/" + order[order.size() * 2 / 3] + "/below";
  }

  bool serve(const char* server, const std::string& relative, const std::string& argument,
             std::string& why) {
    int ready[2];
    if (pipe(ready) != 0) {
      why = std::strerror(errno);
      return false;
    }
    const std::string mountpoint = tree.path(relative);
    const pid_t server_pid = fork();
    if (server_pid > 0) servers_.push_back(server_pid);
    if (server_pid == 0) {
      // Its mount would keep it waiting for requests after a test that died.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(ready[1], STDOUT_FILENO);
      close(ready[0]);
      close(ready[1]);
      execl(server, server, mountpoint.c_str(), argument.empty() ? nullptr : argument.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char word[16] = {};
    const ssize_t got = read(ready[0], word, sizeof word - 1);
    close(ready[0]);
    if (server_pid < 0 || got <= 0 || std::string(word) != "ready\n") {
      why = "the user-space file system did not mount (its error is above)";
      return false;
    }
    mounts_.push_back(mountpoint);
    return true;
  }

  // Bundles of many kilobytes, compared whole; a mismatch says where they
  // part rather than showing both.
  void expect_bundle(const std::string& relative, const std::string& expected) const {
    const std::string kept = tree.read(relative);
    const auto parted = std::mismatch(kept.begin(), kept.end(), expected.begin(), expected.end());
    EXPECT_TRUE(kept == expected) << "the bundle holds " << kept.size() << " bytes, "
                                  << expected.size() << " expected; they part at byte "
                                  << (parted.first - kept.begin()) << "\n"
                                  << describe_last();
  }

 private:
  std::vector<std::string> mounts_;
  std::string loop_device_;
  std::vector<pid_t> servers_;
};

// ext4 made without entry types in its listings, on a loop device: every
// entry's type comes from its status, so a link still shows its target in
// its header and a link back up still ends the walk; and nothing is read
// ahead there, for a loop device's backing file may never answer.
TEST_F(ReadFaultTest, ListingsWithoutTypesOnALoopDeviceAreWalkedAsAnyOther) {
  if (std::system("PATH=$PATH:/usr/sbin:/sbin mkfs.ext4 -V >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
  }
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::string image = tree.path("ext4.img");
  tree.write("ext4.img", "");
  ASSERT_EQ(truncate(image.c_str(), 32 << 20), 0);
  ASSERT_EQ(std::system(("PATH=$PATH:/usr/sbin:/sbin mkfs.ext4 -q -F -O ^filetype " + image +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::string why;
  const std::string device = loop_device_for(image, why);
  if (device.empty()) GTEST_SKIP() << why;
  tree.mkdir("fs");
  if (!mount_at(device, "fs", "ext4", 0)) {
    GTEST_SKIP() << "cannot mount ext4 here (" << std::strerror(errno) << ")";
  }
  write_enough_to_read_ahead("fs/in");
  ASSERT_TRUE(tree.symlink("a/more0.txt", "fs/in/link.txt"));
  const std::string trace = tree.path("trace");
  RunOptions options;
  options.wrapper = {"strace", "-f", "-q", "-o", trace, "-e", "trace=openat2"};
  run({"fs/in", "out", "txt"}, options);
  expect_outcome(0, summary(static_cast<int>(walk_order("fs/in").size()), "out/" + kBundle), "");
  EXPECT_TRUE(tree.read("out/" + kBundle) == blocks_before("fs/in", ""));
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("openat2("), std::string::npos) << "read ahead on a loop device: " << line;
  }

  ASSERT_TRUE(tree.symlink("..", "fs/in/b/up", true));
  run({"fs/in", "out", "txt"});
  expect_outcome(1, "", os_error(ELOOP, "FilesystemLoop"));
}

// A block of a file on btrfs damaged behind the file system's back: its
// checksum fails, the read before it stops short, and the next one fails
// with an I/O error. 16 KiB is past what btrfs keeps inline.
TEST_F(ReadFaultTest, IoErrorInTheMiddleOfAFileKeepsOnlyTheFilesBeforeIt) {
  if (std::system("PATH=$PATH:/usr/sbin:/sbin mkfs.btrfs --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) is not installed";
  }
  const std::string image = tree.path("btrfs.img");
  tree.write("btrfs.img", "");
  ASSERT_EQ(truncate(image.c_str(), 128 << 20), 0);
  ASSERT_EQ(
      std::system(("PATH=$PATH:/usr/sbin:/sbin mkfs.btrfs -q -f " + image + " >/dev/null").c_str()),
      0);
  std::string why;
  const std::string device = loop_device_for(image, why);
  if (device.empty()) GTEST_SKIP() << why;
  tree.mkdir("fs");
  if (!mount_at(device, "fs", "btrfs", 0, "compress=no")) {
    GTEST_SKIP() << "cannot mount btrfs here (" << std::strerror(errno) << ")";
  }

  const std::string marker = "the third block, damaged behind the file system's back\n";
  std::string damaged;
  for (int part = 0; part < 4; ++part) {
    const std::string piece =
        (part == 2 ? marker : "") + text_of_size(4096, "block " + std::to_string(part));
    damaged += piece.substr(0, 4096);
  }
  tree.write("fs/in/a/a.txt", "small\n");
  tree.write("fs/in/b/damaged.txt", damaged);
  tree.write("fs/in/c/c.txt", "after\n");
  write_enough_to_read_ahead("fs/in");
  const std::string bad = "fs/in/b/damaged.txt";
  ASSERT_NE(walk_order("fs/in").front(), bad);

  // Unmounted, nothing of the file stays cached.
  ASSERT_TRUE(unmount("fs"));
  const int image_fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(image_fd, 0);
  struct stat image_status;
  ASSERT_EQ(fstat(image_fd, &image_status), 0);
  const auto image_size = static_cast<std::size_t>(image_status.st_size);
  void* mapped = mmap(nullptr, image_size, PROT_READ | PROT_WRITE, MAP_SHARED, image_fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::string_view bytes(static_cast<const char*>(mapped), image_size);
  const std::size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string_view::npos) << "the damaged block is not in the image";
  ASSERT_EQ(bytes.find(marker, at + 1), std::string_view::npos) << "the block is there twice";
  std::memcpy(static_cast<char*>(mapped) + at, "DAMAGED", 7);
  ASSERT_EQ(msync(mapped, image_size, MS_SYNC), 0);
  munmap(mapped, image_size);
  close(image_fd);
  ASSERT_TRUE(mount_at(device, "fs", "btrfs", 0, "compress=no")) << std::strerror(errno);

  const std::string expected = blocks_before("fs/in", bad);
  run({"fs/in", "out", "txt"});
  expect_outcome(1, "", os_error(EIO, "Uncategorized"));
  expect_bundle("out/" + kBundle, expected);
}

// Every read of the user-space file system gives at most 4 KiB of the
// 35,000 bytes, and an overlay with it as its lower layer passes those
// reads on as they are.
TEST_F(ReadFaultTest, FilesOfShortReadFileSystemsAreReadWhole) {
  const std::string text = text_of_size(35000, "served");
  tree.write("source/served.txt", text);
  tree.mkdir("fuse");
  std::string why;
  if (!serve_short_reads("fuse", tree.path("source/served.txt"), why)) GTEST_SKIP() << why;
  tree.mkdir("empty");
  tree.mkdir("overlay");
  // Without an upper layer, an overlay takes two lower ones.
  if (!mount_at("overlay", "overlay", "overlay", MS_RDONLY,
                "lowerdir=" + tree.path("fuse") + ":" + tree.path("empty"))) {
    GTEST_SKIP() << "cannot mount an overlay here (" << std::strerror(errno) << ")";
  }
  for (const std::string input : {"fuse", "overlay"}) {
    SCOPED_TRACE(input);
    const std::string out = "out_" + input;
    run({input, out, "txt"});
    expect_outcome(0, summary(1, out + "/" + kBundle), "");
    expect_bundle(out + "/" + kBundle, block(canonical(input + "/served.txt"), text));
  }
}

// A pseudo file of several pages gives one page or less a read, and says
// it is empty, where the directory it is listed in is on a local disk.
// An overlay shows the bundle on another device than its upper layer, with
// the same serial number: written through the overlay and met in the upper
// layer, it still reads every block written before its turn.
TEST_F(ReadFaultTest, BundleSeenThroughAnOverlayReadsWhatWasWrittenSoFar) {
  for (int i = 0; i < 40; ++i) {
    tree.write("upper/f" + std::to_string(i) + ".clt",
               std::string(8000, static_cast<char>('a' + i % 26)) + "\n");
  }
  tree.mkdir("lower");
  tree.mkdir("work");
  tree.mkdir("merged");
  if (!mount_at("overlay", "merged", "overlay", 0,
                "lowerdir=" + tree.path("lower") + ",upperdir=" + tree.path("upper") +
                    ",workdir=" + tree.path("work"))) {
    GTEST_SKIP() << "cannot mount an overlay here (" << std::strerror(errno) << ")";
  }
  tree.write("upper/" + kBundle, "");
  run({"upper", "merged", "clt", "false"});
  expect_outcome(0, summary(41, "merged/" + kBundle), "");
  std::string expected;
  for (const std::string& file : walk_order("upper")) {
    expected += (file == "upper/" + kBundle ? expected : tree.read(file)) + "\n\n";
  }
  const std::string bundle = tree.read("upper/" + kBundle);
  EXPECT_EQ(bundle.size(), expected.size());
  EXPECT_TRUE(bundle == expected) << "the bundle's block is not what was written before it";
}

TEST_F(ReadFaultTest, PseudoFileBoundOverAListedFileIsReadWhole) {
  std::string pseudo;
  for (const std::string candidate : {"/proc/crypto", "/proc/kallsyms"}) {
    const std::string text = slurp(candidate);
    if (text.size() > 2 * 4096 && text == slurp(candidate)) {
      pseudo = candidate;
      break;
    }
  }
  if (pseudo.empty()) GTEST_SKIP() << "no pseudo file here of several pages that stays the same";
  write_enough_to_read_ahead("in");
  const std::string bound = middle_file("in");
  if (!mount_at(pseudo, bound, nullptr, MS_BIND)) {
    GTEST_SKIP() << "cannot bind " << pseudo << " here (" << std::strerror(errno) << ")";
  }
  // Other work on the machine changes some of its text now and then (a
  // count of a module's users) and may change it back: the mount and a run
  // are each taken as they stood where the file read the same around them,
  // up to five tries; a run that reads it wrong never matches.
  for (int attempt = 1;; ++attempt) {
    const std::string before = slurp(pseudo);
    if (tree.read(bound) == before) break;
    ASSERT_LT(attempt, 5) << pseudo << " reads otherwise through the mount";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int attempt = 1;; ++attempt) {
    const std::string before = slurp(pseudo);
    std::filesystem::remove_all(tree.path("out"));
    run({"in", "out", "txt"});
    const std::string expected = blocks_before("in", "");
    const bool unchanged = slurp(pseudo) == before && tree.read(bound) == before;
    if (attempt == 5 || (unchanged && tree.read("out/" + kBundle) == expected)) {
      expect_outcome(0, summary(static_cast<int>(walk_order("in").size()), "out/" + kBundle), "");
      expect_bundle("out/" + kBundle, expected);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A FIFO and a terminal with a writer holding each open, so that neither
// an open nor an empty read would end the wait for their bytes, in the
// place of a file the listing shows as regular.
TEST_F(ReadFaultTest, SpecialFilesBoundOverListedFilesAreRefused) {
  for (const std::string kind : {"fifo", "terminal"}) {
    SCOPED_TRACE(kind);
    const std::string in = "in_" + kind;
    write_enough_to_read_ahead(in);
    const std::string bound = middle_file(in);
    int writer = -1;
    std::string special;
    if (kind == "fifo") {
      special = tree.path("fifo");
      ASSERT_EQ(mkfifo(special.c_str(), 0644), 0);
      writer = open(special.c_str(), O_RDWR | O_CLOEXEC);
    } else {
      writer = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (writer < 0) GTEST_SKIP() << "no pseudo-terminals here (" << std::strerror(errno) << ")";
      ASSERT_EQ(grantpt(writer), 0);
      ASSERT_EQ(unlockpt(writer), 0);
      special = ptsname(writer);
    }
    ASSERT_GE(writer, 0) << std::strerror(errno);
    if (!mount_at(special, bound, nullptr, MS_BIND)) {
      GTEST_SKIP() << "cannot bind " << special << " here (" << std::strerror(errno) << ")";
    }
    const std::string expected = blocks_before(in, bound);
    RunOptions options;
    options.timeout_seconds = 5;
    run({in, "out_" + kind, "txt"}, options);
    EXPECT_FALSE(last.timed_out);
    expect_outcome(1, "", kNotRegular);
    EXPECT_EQ(tree.read("out_" + kind + "/" + kBundle), expected);
    close(writer);
  }
}

// A FIFO that holds bytes, taken for a listed file between the walk and the
// reads, in its place or through a link: with its writer still there, and
// with the writer gone, when a read gives the bytes and then nothing as at
// the end of a file. A FIFO keeps its bytes only while something holds it
// open: here a reader of the test's.
TEST_F(CollectTest, FifosHoldingBytesSwappedInAfterTheWalkAreRefused) {
  if (!have_strace()) {
    GTEST_SKIP() << "strace is not installed: the run cannot be held after the walk";
  }
  struct Case {
    std::string name;
    bool writer_stays;
    bool through_link;
  };
  for (const Case& c :
       {Case{"writer_open", true, false}, Case{"writer_gone", false, false},
        Case{"link_writer_open", true, true}, Case{"link_writer_gone", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string in = "in_" + c.name;
    write_enough_to_read_ahead(in);
    const std::string swapped = middle_file(in);
    const std::string expected = blocks_before(in, swapped);
    const std::string fifo = tree.path(c.through_link ? "fifo_" + c.name : swapped);
    const std::string output = tree.path("out_" + c.name);
    int reader = -1;
    int writer = -1;
    RunOptions options;
    options.timeout_seconds = 5;
    options.wrapper = {
        "strace", "-o", "/dev/null", "-P", output, "-e", "inject=mkdir:delay_exit=1000000"};
    options.while_running = [&] {
      wait_for(output);
      std::filesystem::remove(tree.path(swapped));
      mkfifo(fifo.c_str(), 0644);
      reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string bytes = "bytes in the pipe\n";
      (void)!write(writer, bytes.data(), bytes.size());
      if (!c.writer_stays) {
        close(writer);
        writer = -1;
      }
      if (c.through_link) std::filesystem::create_symlink(fifo, tree.path(swapped));
    };
    run({in, output, "txt"}, options);
    EXPECT_FALSE(last.timed_out);
    EXPECT_GE(reader, 0);
    expect_outcome(1, "", kNotRegular);
    EXPECT_EQ(tree.read("out_" + c.name + "/" + kBundle), expected);
    if (writer >= 0) close(writer);
    if (reader >= 0) close(reader);
  }
}

// A walk that fails must end even where a directory it never reached
// would never answer: a user-space file system mounted in the tree holds
// forty directories the walk waits for, then one whose opening fails,
// then one whose opening is never answered. Nothing lists ahead of the
// walk into another file system.
TEST_F(ReadFaultTest, FailedWalkEndsBeforeADirectoryThatNeverAnswers) {
  tree.write("in/top.txt", "top\n");
  std::filesystem::create_directories(tree.path("in/m"));
  std::string why;
  if (!serve(COLLECT_UNANSWERED_FS, "in/m", "", why)) GTEST_SKIP() << why;
  RunOptions options;
  options.timeout_seconds = 5;
  run({"in", "out", "txt"}, options);
  EXPECT_FALSE(last.timed_out) << describe_last();
  expect_outcome(1, "", os_error(EIO, "Uncategorized"));
}

// A tree wide enough that directories are listed ahead of the walk holds a
// user-space file system mounted as a subdirectory of one of them; the walk
// fails there, at a directory whose opening fails, before one that never
// answers: no lister goes onto that file system, so the run ends as the
// walk alone would end it.
TEST_F(ReadFaultTest, DirectoriesListedAheadOfTheWalkStayOffOtherFileSystems) {
  std::string why;
  if (!serve(COLLECT_UNANSWERED_FS, wide_tree_with_a_mount_point("in", 80), "", why)) {
    GTEST_SKIP() << why;
  }
  RunOptions options;
  options.timeout_seconds = 8;
  run({"in", "out", "txt"}, options);
  EXPECT_FALSE(last.timed_out) << describe_last();
  expect_outcome(1, "", os_error(EIO, "Uncategorized"));
}

// A user-space file system mounted below a directory listed ahead answers
// the first opening of one of its directories with "too many open files",
// as the process's own want of descriptors would read: the walk asks it
// once and fails there, as the walk alone does (each way on a mount of its
// own, since a second opening is answered).
TEST_F(ReadFaultTest, FileSystemThatSaysTooManyOpenFilesIsAskedOnce) {
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain reads" : "listing ahead");
    const std::string in = plain ? "in-plain" : "in";
    std::string why;
    if (!serve(COLLECT_UNANSWERED_FS, wide_tree_with_a_mount_point(in, 60), "--too-many-once",
               why)) {
      GTEST_SKIP() << why;
    }
    RunOptions options;
    options.timeout_seconds = 8;
    if (plain) options.launcher = {COLLECT_NO_THREADS};
    run({in, "out", "txt"}, options);
    EXPECT_FALSE(last.timed_out) << describe_last();
    expect_outcome(1, "", os_error(EMFILE, "Uncategorized"));
  }
}

// A user-space file system that never says what it is (its statistics),
// as the root of the walk and mounted inside it beside enough files to
// read ahead: nothing asks it, so the run ends at once.
TEST_F(ReadFaultTest, FileSystemThatNeverSaysWhatItIsIsNeverAsked) {
  for (int i = 0; i < 300; ++i) tree.write("in/f" + std::to_string(i) + ".txt", "text\n");
  std::filesystem::create_directories(tree.path("in/m"));
  std::filesystem::create_directories(tree.path("fuse_root"));
  std::string why;
  if (!serve(COLLECT_UNANSWERED_FS, "in/m", "--statfs", why) ||
      !serve(COLLECT_UNANSWERED_FS, "fuse_root", "--statfs", why)) {
    GTEST_SKIP() << why;
  }
  RunOptions options;
  options.timeout_seconds = 5;
  run({"in", "out", "txt"}, options);
  EXPECT_FALSE(last.timed_out);
  expect_outcome(0, summary(300, "out/" + kBundle), "");
  run({"fuse_root", "out", "txt"}, options);
  EXPECT_FALSE(last.timed_out);
  expect_outcome(0, "No matching files found in 'fuse_root'.\n", "");
}

// A run that fails at a file must end even where files after it lie on a
// user-space file system mounted in the tree that answers none of their
// lookups. A tracer makes the writer's thread sleep as it does where its
// files come from a disk, so that files are brought into memory ahead of
// it by threads of the program's: nothing goes onto another file system
// ahead of the writer.
TEST_F(ReadFaultTest, FailedRunEndsBeforeFilesThatNeverAnswer) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed: the writer cannot be made to wait";
  std::filesystem::create_directories(tree.path("in/m"));
  // A directory listed before the mount point, with more files than the
  // writer takes before it is looked at, then one that is not text.
  std::string first;
  for (char letter = 'a'; letter <= 'k' && first.empty(); ++letter) {
    const std::string name(1, letter);
    std::filesystem::create_directories(tree.path("in/" + name));
    const std::vector<std::string> order = listing_order(tree.path("in"));
    if (std::find(order.begin(), order.end(), name) < std::find(order.begin(), order.end(), "m")) {
      first = name;
    }
  }
  if (first.empty()) GTEST_SKIP() << "no directory here is listed before the mount point";
  for (int i = 0; i < 40; ++i) {
    tree.write("in/" + first + "/f" + std::to_string(i) + ".txt",
               "text " + std::to_string(i) + "\n");
  }
  const std::string failing = walk_order("in")[35];
  tree.write(failing, "\xff\xfe not text\n");
  const std::string expected = blocks_before("in", failing);
  std::string why;
  if (!serve(COLLECT_UNANSWERED_FS, "in/m", "--files", why)) GTEST_SKIP() << why;
  RunOptions options;
  options.timeout_seconds = 5;
  options.wrapper = {"strace", "-f", "-o", "/dev/null"};
  run({"in", "out", "txt"}, options);
  EXPECT_FALSE(last.timed_out) << describe_last();
  expect_outcome(1, "", kNotUtf8);
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

// A record lock on one of the files, taken by whoever ran the program: it
// belongs to the process, and a close of that file lets it go, as reading
// the file at its turn does before the run ends. Threads that read ahead
// with a table of descriptors of their own would let go nothing.
TEST_F(ReadFaultTest, RecordLockOnAFileIsLetGoAsWithPlainReads) {
  for (int i = 0; i < 300; ++i) {
    tree.write("in/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", "text\n");
  }
  const std::string verdict = tree.path("verdict");
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain reads" : "reading ahead");
    std::filesystem::remove(verdict);
    RunOptions options;
    options.launcher = {COLLECT_LOCK_HOLDER, "in/d2/f7.txt", verdict};
    if (plain) {
      options.launcher.push_back(COLLECT_NO_THREADS);
      options.launcher.push_back("no_threads");
    }
    options.timeout_seconds = 20;
    run({"in", "out", "txt"}, options);
    EXPECT_EQ(last.status, 0) << describe_last();
    EXPECT_EQ(tree.read("verdict"), "free");
  }
}

// A write lease on a file whose holder lets go once it is broken, as a
// file server does: the open that breaks it is told to try again, and that
// is the file's outcome, whether it is opened ahead of its turn or at it.
TEST_F(ReadFaultTest, LeaseBrokenByTheFirstOpenIsThatFilesOutcome) {
  for (int i = 0; i < 300; ++i) {
    tree.write("in/f" + std::to_string(i) + ".txt",
               std::string(200'000, static_cast<char>('a' + i % 26)));
  }
  const std::string leased = walk_order("in")[200];
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain reads" : "reading ahead");
    std::filesystem::remove_all(tree.path("out"));
    RunOptions options;
    options.launcher = {COLLECT_LEASE_HOLDER, leased};
    if (plain) {
      options.launcher.push_back(COLLECT_NO_THREADS);
      options.launcher.push_back("no_threads");
    }
    options.timeout_seconds = 30;
    run({"in", "out", "txt"}, options);
    if (last.status == 77) GTEST_SKIP() << last.err;
    expect_outcome(1, "", os_error(EAGAIN, "WouldBlock"));
    EXPECT_EQ(tree.read("out/" + kBundle), blocks_before("in", leased));
  }
}

// The bundle on a user-space file system, where each write is a round
// trip: small files read ahead are written in as few writes as when each
// is read at its turn.
TEST_F(ReadFaultTest, BundleOnAUserSpaceFileSystemGetsTheWritesOfPlainReads) {
  for (int i = 0; i < 300; ++i) {
    tree.write("in/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt",
               "tiny " + std::to_string(i) + "\n");
  }
  std::filesystem::create_directories(tree.path("streams"));
  const std::string requests = tree.path("requests");
  std::string why;
  if (!serve(COLLECT_FLUSH_COUNTING_FS, "streams", requests, why)) GTEST_SKIP() << why;
  tree.mkdir("out");
  ASSERT_TRUE(tree.symlink(tree.path("streams/out"), "out/" + kBundle));
  const auto requests_of = [&](const std::vector<std::string>& launcher) {
    std::ofstream(requests, std::ios::trunc).close();
    RunOptions options;
    options.launcher = launcher;
    run({"in", "out", "txt"}, options);
    EXPECT_EQ(last.status, 0) << describe_last();
    std::ifstream log(requests);
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  };
  const std::string plain = requests_of({COLLECT_NO_THREADS});
  EXPECT_EQ(requests_of({}), plain);
}

// Standard output and standard error on a user-space file system, and a
// descriptor of it the program is handed beside them: the threads that
// read ahead hold no copy of them, and nothing asks for their status, so a
// run, whole or failing, asks that file system what plain reads ask.
TEST_F(ReadFaultTest, StandardStreamsOnAUserSpaceFileSystemAreAskedAsWithPlainReads) {
  for (int i = 0; i < 300; ++i) {
    tree.write("in/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", "text\n");
  }
  std::filesystem::create_directories(tree.path("streams"));
  const std::string requests = tree.path("requests");
  std::string why;
  if (!serve(COLLECT_FLUSH_COUNTING_FS, "streams", requests, why)) GTEST_SKIP() << why;
  const auto requests_of = [&](const std::vector<std::string>& launcher) {
    std::ofstream(requests, std::ios::trunc).close();
    RunOptions options;
    options.stdout_path = tree.path("streams/out");
    // Beside the streams, a descriptor the program is handed and never
    // uses.
    options.wrapper = {"/bin/sh", "-c", "exec 7<streams/out; exec \"$@\" 2>&1", "sh"};
    options.launcher = launcher;
    run({"in", "out", "txt"}, options);
    std::ifstream log(requests);
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  };
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a run that fails" : "a whole run");
    if (failing) tree.write("in/d4/g.txt", "\xff");
    const std::string plain = requests_of({COLLECT_NO_THREADS});
    EXPECT_EQ(last.status, failing ? 1 : 0);
    EXPECT_EQ(requests_of({}), plain);
    EXPECT_EQ(last.status, failing ? 1 : 0);
  }
}

}  // namespace
}  // namespace collect::e2e
