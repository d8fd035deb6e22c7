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
#include <cerrno>

#include "e2e/cli_fixture.h"

namespace collect::e2e {
namespace {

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
