// Whole-program cases that need POSIX: special files, permissions, operands
// that are not text or too long, and full standard output.

#include <fcntl.h>
#include <limits.h>
#include <linux/io_uring.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

#include "e2e/cli_fixture.h"

namespace collect::e2e {
namespace {

// Whether this machine gives a process io_uring with the operations that
// reading ahead needs (status, open, read and close).
bool io_uring_reads_files() {
  io_uring_params params{};
  const long ring = syscall(__NR_io_uring_setup, 1, &params);
  if (ring < 0) return false;
  constexpr unsigned kOps = 256;
  alignas(io_uring_probe) unsigned char
      buffer[sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op)] = {};
  auto* probe = reinterpret_cast<io_uring_probe*>(buffer);
  const bool probed =
      syscall(__NR_io_uring_register, ring, IORING_REGISTER_PROBE, probe, kOps) == 0;
  close(static_cast<int>(ring));
  const auto supported = [&](unsigned op) {
    return op <= probe->last_op && (probe->ops[op].flags & IO_URING_OP_SUPPORTED) != 0;
  };
  return probed && supported(IORING_OP_OPENAT2) && supported(IORING_OP_READ) &&
         supported(IORING_OP_CLOSE) && supported(IORING_OP_ASYNC_CANCEL);
}

TEST_F(CollectTest, SpecialFilesAreRefusedWithoutWaiting) {
  struct Case {
    std::string name;
    std::string err;
  };
  const std::string not_regular =
      "Error: Error { kind: InvalidInput, message: \"not a regular file\" }\n";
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
      ASSERT_LT(path.size(), sizeof address.sun_path);
      std::copy(path.begin(), path.end(), address.sun_path);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      close(fd);
    }
    RunOptions options;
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

// Where io_uring is there, small listed files are opened and read by it,
// not by system calls of the writer's thread. (Under a tracer the run
// looks as if its files came from a disk, and threads of the program's
// may open them too, to have the system read them into its cache.)
TEST_F(CollectTest, SmallFilesAreReadAheadWithoutSystemCallsOfTheirOwn) {
  const char* launcher = std::getenv("COLLECT_TEST_LAUNCHER");
  if (launcher != nullptr && *launcher != '\0') {
    GTEST_SKIP() << "the launcher refuses io_uring: every file is read the plain way";
  }
  if (!command_prefix().empty()) GTEST_SKIP() << "a command prefix would be traced as well";
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  if (!io_uring_reads_files()) GTEST_SKIP() << "io_uring cannot open and read files here";
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) {
    const std::string name = "small_" + std::to_string(i) + ".txt";
    tree.write((i % 2 == 0 ? "in/a/" : "in/b/") + name, name + " " + std::string(i * 40, 's'));
    names.push_back(name);
  }
  const std::string trace = tree.path("trace");
  RunOptions options;
  const std::string opens_and_reads =
      "trace=open,openat,openat2,creat,read,pread64,readv,preadv,preadv2";
  options.wrapper = {"strace", "-f", "-q", "-y", "-s", "256", "-o", trace, "-e", opens_and_reads};
  run({"in", "out", "txt"}, options);
  expect_outcome(0, summary(50, "out/" + kBundle), "");
  EXPECT_EQ(tree.read("out/" + kBundle), blocks_before("in", ""));

  std::ifstream lines(trace);
  std::string calls;
  bool traced = false;
  std::string writer;  // the thread that made the first call traced
  for (std::string line; std::getline(lines, line);) {
    traced = traced || line.ends_with("+++ exited with 0 +++");
    const std::string thread = line.substr(0, line.find(' '));
    if (writer.empty()) writer = thread;
    if (thread != writer) continue;
    for (const std::string& name : names) {
      if (line.find(name) != std::string::npos) {
        calls += line + "\n";
        break;
      }
    }
  }
  EXPECT_TRUE(traced) << "no trace of the program in " << trace;
  EXPECT_EQ(calls, "") << "system calls of the writer's thread opened or read small files";
}

// A handful of files is read at each one's turn: setting up a ring for
// them would cost more than it saves. One file more than a handful is
// read ahead.
TEST_F(CollectTest, AHandfulOfFilesIsReadWithoutARing) {
  const char* launcher = std::getenv("COLLECT_TEST_LAUNCHER");
  if (launcher != nullptr && *launcher != '\0') GTEST_SKIP() << "the launcher refuses io_uring";
  if (!command_prefix().empty()) GTEST_SKIP() << "a command prefix would be traced as well";
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  if (!io_uring_reads_files()) GTEST_SKIP() << "io_uring cannot open and read files here";
  const std::string trace = tree.path("trace");
  RunOptions options;
  options.wrapper = {"strace", "-f", "-q", "-o", trace, "-e", "trace=io_uring_setup"};
  for (const int count : {15, 16}) {
    SCOPED_TRACE(std::to_string(count) + " files");
    for (int i = 0; i < count; ++i) tree.write("in/f" + std::to_string(i) + ".txt", "x");
    run({"in", "out", "txt"}, options);
    expect_outcome(0, summary(count, "out/" + kBundle), "");
    std::ifstream lines(trace);
    bool ring = false;
    for (std::string line; std::getline(lines, line);) {
      ring = ring || line.find("io_uring_setup(") != std::string::npos;
    }
    EXPECT_EQ(ring, count == 16);
  }
}

TEST_F(CollectTest, UnreadableEntriesFailTheRun) {
  if (!can_drop_privileges()) GTEST_SKIP() << "needs root to run the program as another user";
  for (const char* name : {"in/a.txt", "in/b.txt", "in/c/d.txt", "in/e.txt"})
    tree.write(name, name);
  tree.write("in/secret.txt", "secret");
  tree.mkdir("out");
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operands[0] + " " + c.operands[1]);
    if (c.unprivileged && !can_drop_privileges()) continue;
    RunOptions options;
    options.unprivileged = c.unprivileged;
    run(c.operands, options);
    expect_outcome(1, "", c.err);
    EXPECT_FALSE(tree.exists(c.never_made));
  }
  EXPECT_EQ(tree.read("file"), "keep");
}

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
  run({"in", "out", "md"}, options);
  expect_outcome(1, "", os_error(ENOSPC, "StorageFull"));
}

TEST_F(CollectTest, InputOperandTooLongIsInvalidFilename) {
  run({std::string(100 * 1024, 'x'), "out"});
  expect_outcome(1, "", os_error(ENAMETOOLONG, "InvalidFilename"));
}

TEST_F(CollectTest, HugeExtensionListIsReadWhole) {
  tree.write("in/a.txt", "a");
  run({"in", "out", std::string(100 * 1024, ',') + "md"});
  expect_outcome(0, "No matching files found in 'in'.\n", "");
}

TEST_F(CollectTest, OutputThatIsADanglingLinkIsAlreadyExists) {
  tree.write("in/a.txt", "a");
  ASSERT_TRUE(tree.symlink("nowhere", "dangling"));
  run({"in", "dangling", "txt"});
  expect_outcome(1, "", os_error(EEXIST, "AlreadyExists"));
  EXPECT_FALSE(tree.exists("nowhere"));
}

}  // namespace
}  // namespace collect::e2e
