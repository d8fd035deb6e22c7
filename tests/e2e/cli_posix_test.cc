// Whole-program cases that need POSIX: special files, permissions,
// address-space limits, full devices and trees deeper than the path limit.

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
  for (const Case& c : {Case{"fifo", not_regular}, {"zero", not_regular}, {"socket", os_error(ENXIO, "Uncategorized")}}) {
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
  for (const char* name : {"in/a.txt", "in/b.txt", "in/c/d.txt", "in/e.txt"}) tree.write(name, name);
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
  expect_outcome(1, "", "Error: Error { kind: InvalidInput, message: \"command line is not valid UTF-8\" }\n");
  run({"in", "out", "rs", "true", "\xc0"});
  expect_outcome(1, "", "Error: Error { kind: InvalidInput, message: \"command line is not valid UTF-8\" }\n");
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

TEST_F(CollectTest, TreeDeeperThanThePathLimitIsCollectedInFull) {
  // Built relative to each level, since its full path is too long to name.
  const std::string level(200, 'd');
  tree.mkdir("in");
  int fd = open(tree.path("in").c_str(), O_RDONLY | O_DIRECTORY);
  std::string relative = "in";
  const int depth = 2 * PATH_MAX / static_cast<int>(level.size());
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0777), 0);
    const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    relative += "/" + level;
  }
  const int file = openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(file, "deep", 4), 4);
  close(file);
  close(fd);
  run({"in", "out", "txt"});
  expect_outcome(0, summary(1, "out/" + kBundle), "");
  EXPECT_EQ(tree.read("out/" + kBundle), block(canonical_path(tree.root()) + "/" + relative + "/deep.txt", "deep"));
  // Too deep to remove by full paths: take it down level by level.
  fd = open(tree.path("in").c_str(), O_RDONLY | O_DIRECTORY);
  std::vector<int> levels{fd};
  for (int i = 0; i < depth; ++i) levels.push_back(openat(levels.back(), level.c_str(), O_RDONLY | O_DIRECTORY));
  unlinkat(levels.back(), "deep.txt", 0);
  for (int i = depth; i > 0; --i) {
    close(levels[i]);
    unlinkat(levels[i - 1], level.c_str(), AT_REMOVEDIR);
  }
  close(levels[0]);
}

TEST_F(CollectTest, FileTooLargeForMemoryIsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be combined with the address sanitizer";
#else
  for (const char* name : {"in/a.txt", "in/b.txt", "in/c/d.txt", "in/e.txt"}) tree.write(name, name);
  const int fd = open(tree.path("in/huge.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(ftruncate(fd, 1LL << 32), 0);  // sparse: takes no disk
  close(fd);
  RunOptions options;
  options.address_space_limit = 512ULL << 20;
  run({"in", "out", "txt"}, options);
  expect_outcome(1, "", "Error: Kind(OutOfMemory)\n");
  EXPECT_EQ(tree.read("out/" + kBundle), blocks_before("in", "in/huge.txt"));
#endif
}

}  // namespace
}  // namespace collect::e2e
