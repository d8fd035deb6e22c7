// Whole-program cases that need POSIX: special files, permissions, operands
// that are not text or too long, and full standard output.

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "e2e/cli_fixture.h"

namespace collect::e2e {
namespace {

// The cases build a tree of files, run the program in it and compare exit status, both output
// streams and often the bundle with exact values. run() keeps its result in `last`, which
// expect_outcome reads, so checks belong between their own run and the next. Expected bundles
// follow walk_order or blocks_before, since the order of a directory's entries is up to the file
// system. Cases that depend on privileges, strace or the place a file is listed at skip themselves
// where the system does not provide it.
TEST_F(CollectTest, SpecialFilesAreRefusedWithoutWaiting) {
  struct Case {
    std::string name;
    std::string err;
  };
  const std::string not_regular =
      "Error: Error { kind: InvalidInput, message: \"not a regular file\" }\n";
  // A plain open of a FIFO for reading waits for a writer, and reading /dev/zero never ends, so
  // both must be turned away by their type. The socket fails sooner: open() itself gives ENXIO.
  for (const Case& c : {Case{"fifo", not_regular},
                        {"zero", not_regular},
                        {"socket", os_error(ENXIO, "Uncategorized")}}) {
    SCOPED_TRACE(c.name);
    TempTree special;
    special.mkdir("in");
    const std::string path = special.path("in/" + c.name + ".rs");
    if (c.name == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    if (c.name == "zero") {
      ASSERT_TRUE(special.symlink("/dev/zero", "in/zero.rs"));
    }
    if (c.name == "socket") {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // sun_path is a short fixed array, which a long temporary path would overrun. The strict
      // comparison also leaves a zero from the initializer as terminator.
      ASSERT_LT(path.size(), sizeof address.sun_path);
      std::copy(path.begin(), path.end(), address.sun_path);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      close(fd);
    }
    RunOptions options;
    // run() puts in the fixture's root only where cwd is empty, so this is what sends the run to
    // the case's own tree.
    options.cwd = special.root();
    options.timeout_seconds = 20;
    run({"in", "out", "rs"}, options);
    EXPECT_FALSE(last.timed_out);
    expect_outcome(1, "", c.err);
  }
}

// Names are bytes: where they are not valid UTF-8 a header shows each
// ill-formed part as U+FFFD, for the target of a link (its canonical
// path) as for a directory below the input.
TEST_F(CollectTest, HeadersShowNamesThatAreNotTextWithReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  const std::string root = canonical_path(tree.root());
  struct Case {
    std::string file;    // below the tree's root
    std::string target;  // the file a link at `file` leads to; empty for no link
    std::string shown;
  };
  // One U+FFFD stands for each ill-formed part, not each byte: e2 82 is a three-byte character cut
  // short and gives one, while fe fe and c0 80 hold no valid start and give two each. The last
  // link shows only its target's path, not the directory it lies in.
  const Case cases[] = {
      {"in/bad.txt", "targets/bad\xff.txt", root + "/targets/bad" + r + ".txt"},
      {"in/cut.txt", "targets/cut\xe2\x82.txt", root + "/targets/cut" + r + ".txt"},
      {"in/dir.txt", "targets/dir\xfe\xfe/x.txt", root + "/targets/dir" + r + r + "/x.txt"},
      {"in/dir\xff/a.txt", "", root + "/in/dir" + r + "/a.txt"},
      {"in/dir\xff/deeper\xc0\x80/b.txt", "", root + "/in/dir" + r + "/deeper" + r + r + "/b.txt"},
      {"in/dir\xff/link.txt", "targets/bad\xff.txt", root + "/targets/bad" + r + ".txt"},
  };
  std::map<std::string, std::string> shown;
  for (const Case& c : cases) {
    if (c.target.empty()) {
      tree.write(c.file, "contents of " + c.shown);
    } else {
      tree.write(c.target, "contents of " + c.shown);
      tree.mkdir(c.file.substr(0, c.file.rfind('/')));
      // A relative link is resolved from its own directory, so each slash in its path needs one
      // step up: in/bad.txt gives ../targets, in/dir\xff/link.txt gives ../../targets.
      std::string up;
      for (char ch : c.file) {
        if (ch == '/') up += "../";
      }
      ASSERT_TRUE(tree.symlink(up + c.target, c.file));
    }
    shown[c.file] = c.shown;
  }
  run({"in", "out", "txt"});
  expect_outcome(0, summary(static_cast<int>(std::size(cases)), "out/" + kBundle), "");
  std::string expected;
  for (const std::string& file : walk_order("in")) {
    expected += block(shown.at(file), "contents of " + shown.at(file));
  }
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

// A FIFO listed after a file that fails, within the files read ahead:
// no thread of the program's opens it, so a writer waiting to open it
// is never let through.
TEST_F(CollectTest, FifoAfterAFailingFileIsNeverOpened) {
  // More than the 255 files that AHandfulOfFilesStartsNoThread shows to start no thread.
  for (int i = 0; i < 300; ++i) tree.write("in/f" + std::to_string(i) + ".txt", "x\n");
  ASSERT_EQ(mkfifo(tree.path("in/fifo.txt").c_str(), 0644), 0);
  const std::vector<std::string> order = walk_order("in");
  const auto fifo = std::find(order.begin(), order.end(), "in/fifo.txt");
  // The failing file a few files before the FIFO, or the first one.
  const std::string failing = fifo - order.begin() > 3 ? *(fifo - 3) : order.front();
  // A FIFO at index 10 makes index 7 fail, one at index 2 makes index 0 fail. At index 0 the front
  // is the FIFO itself, and no file comes before it.
  if (failing == "in/fifo.txt") GTEST_SKIP() << "the FIFO is listed first";
  tree.write(failing, "\xff");
  std::atomic<bool> let_through = false;
  // Opening a FIFO for writing blocks until it is opened for reading, so the flag stays false as
  // long as nobody does.
  std::thread writer([&] {
    const int fd = open(tree.path("in/fifo.txt").c_str(), O_WRONLY | O_CLOEXEC);
    let_through = true;
    if (fd >= 0) close(fd);
  });
  run({"in", "out", "txt"});
  expect_outcome(
      1, "",
      "Error: Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // This must not be an ASSERT: returning here would destroy a thread not yet joined, which ends
  // the whole test process.
  EXPECT_FALSE(let_through) << "the FIFO was opened";
  // Lets the writer through, at last.
  const int reader = open(tree.path("in/fifo.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Joining before the open above would wait forever, and the reader stays open until the writer
  // is through.
  writer.join();
  if (reader >= 0) close(reader);
}

// Threads start only for a list long enough to pay for them.
TEST_F(CollectTest, AHandfulOfFilesStartsNoThread) {
  if (!command_prefix().empty()) GTEST_SKIP() << "a command prefix would be traced as well";
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string trace = tree.path("trace");
  RunOptions options;
  // The trace goes to a file because strace's lines would otherwise land in the standard error
  // that is compared below; -f covers threads and children too.
  options.wrapper = {"strace", "-f", "-q", "-o", trace, "-e", "trace=clone,clone3"};
  for (int i = 0; i < 255; ++i) tree.write("in/f" + std::to_string(i) + ".txt", "x");
  run({"in", "out", "txt"}, options);
  expect_outcome(0, summary(255, "out/" + kBundle), "");
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("clone"), std::string::npos) << line;
  }
}

TEST_F(CollectTest, UnreadableEntriesFailTheRun) {
  if (const auto why = why_unprivileged_runs_cannot_work(tree.root())) GTEST_SKIP() << *why;
  for (const char* name : {"in/a.txt", "in/b.txt", "in/c/d.txt", "in/e.txt"})
    tree.write(name, name);
  tree.write("in/secret.txt", "secret");
  tree.mkdir("out");
  // Mode 0 does not stop root, hence the unprivileged run.
  chmod(tree.path("in/secret.txt").c_str(), 0);
  RunOptions options;
  options.unprivileged = true;
  run({"in", "out", "txt"}, options);
  expect_outcome(1, "", os_error(EACCES, "PermissionDenied"));
  EXPECT_EQ(tree.read("out/" + kBundle), blocks_before("in", "in/secret.txt"));

  // A directory that cannot be listed ends the walk before anything is made.
  chmod(tree.path("in/secret.txt").c_str(), 0644);
  tree.mkdir("in/c/locked");
  chmod(tree.path("in/c/locked").c_str(), 0);
  // A new output name, because `out` exists already and could not show that nothing was made.
  run({"in", "fresh", "txt"}, options);
  expect_outcome(1, "", os_error(EACCES, "PermissionDenied"));
  EXPECT_FALSE(tree.exists("fresh"));
}

TEST_F(CollectTest, OperandsThatCannotBeTheirDirectoriesFailWithTheSystemsFailure) {
  tree.write("in/a.txt", "a");
  tree.write("file", "keep");
  tree.mkdir("locked");
  chmod(tree.path("locked").c_str(), 0555);
  struct Case {
    std::vector<std::string> operands;
    bool unprivileged;
    std::string err;
    std::string never_made;
  };
  const Case cases[] = {
      {{"in/a.txt", "out", "txt"}, false, os_error(ENOTDIR, "NotADirectory"), "out"},
      {{"in", "file/out", "txt"}, false, os_error(ENOTDIR, "NotADirectory"), "file/out"},
      {{"in", "locked/out", "txt"}, true, os_error(EACCES, "PermissionDenied"), "locked/out"},
  };
  // Asked once, before the loop: skipping inside it would return and drop the remaining cases, so
  // the skip is announced only after all the others have been checked.
  const std::optional<std::string> no_unprivileged_run =
      why_unprivileged_runs_cannot_work(tree.root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operands[0] + " " + c.operands[1]);
    if (c.unprivileged && no_unprivileged_run) continue;
    RunOptions options;
    options.unprivileged = c.unprivileged;
    run(c.operands, options);
    expect_outcome(1, "", c.err);
    EXPECT_FALSE(tree.exists(c.never_made));
  }
  EXPECT_EQ(tree.read("file"), "keep");
  if (no_unprivileged_run) GTEST_SKIP() << "the case run as nobody: " << *no_unprivileged_run;
}

// The input does not exist in either run, yet the error is about the command line, so the operands
// are checked first. The second run has its bad operand last, behind four good ones.
TEST_F(CollectTest, InvalidUtf8OperandIsRefused) {
  run({"in\xff", "out"});
  expect_outcome(
      1, "", "Error: Error { kind: InvalidInput, message: \"command line is not valid UTF-8\" }\n");
  run({"in", "out", "rs", "true", "\xc0"});
  expect_outcome(
      1, "", "Error: Error { kind: InvalidInput, message: \"command line is not valid UTF-8\" }\n");
}

TEST_F(CollectTest, FullStandardOutputIsAFailure) {
  tree.write("in/a.rs", "a");
  RunOptions options;
  options.stdout_path = "/dev/full";
  run({"in", "out", "rs"}, options);
  expect_outcome(1, "", os_error(ENOSPC, "StorageFull"));
  // Nothing matches md, so the only output is the line saying so, and failing to write that counts
  // as well.
  run({"in", "out", "md"}, options);
  expect_outcome(1, "", os_error(ENOSPC, "StorageFull"));
}

// The blocks before a failing file go to the bundle first; where that
// write fails, its failure is the one reported.
TEST_F(CollectTest, BundleWriteFailingBeforeAFailingFileIsReported) {
  for (int i = 0; i < 300; ++i) tree.write("in/f" + std::to_string(i) + ".txt", "text\n");
  const std::vector<std::string> order = walk_order("in");
  // The second file, so that one good block is waiting when it fails. With the first there would
  // be nothing to write, and its own InvalidData would be left to report.
  tree.write(order[1], "\xff");
  tree.mkdir("out");
  ASSERT_TRUE(tree.symlink("/dev/full", "out/" + kBundle));
  run({"in", "out", "txt"});
  expect_outcome(1, "", os_error(ENOSPC, "StorageFull"));
}

// 102400 bytes are far beyond the longest path Linux takes, 4096, but still fit in a single
// argument, so the program does start.
TEST_F(CollectTest, InputOperandTooLongIsInvalidFilename) {
  run({std::string(100 * 1024, 'x'), "out"});
  expect_outcome(1, "", os_error(ENAMETOOLONG, "InvalidFilename"));
}

TEST_F(CollectTest, HugeExtensionListIsReadWhole) {
  tree.write("in/a.txt", "a");
  run({"in", "out", std::string(100 * 1024, ',') + "md"});
  expect_outcome(0, "No matching files found in 'in'.\n", "");
}

// mkdir does not follow a link in the last place of its path, so it finds the name taken and the
// link's target is not created.
TEST_F(CollectTest, OutputThatIsADanglingLinkIsAlreadyExists) {
  tree.write("in/a.txt", "a");
  ASSERT_TRUE(tree.symlink("nowhere", "dangling"));
  run({"in", "dangling", "txt"});
  expect_outcome(1, "", os_error(EEXIST, "AlreadyExists"));
  EXPECT_FALSE(tree.exists("nowhere"));
}

}  // namespace
}  // namespace collect::e2e
