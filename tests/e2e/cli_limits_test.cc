// Whole-program cases under lowered resource limits: descriptors and
// address space. Each checks the exact error line and what the bundle kept.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "e2e/cli_fixture.h"

namespace collect::e2e {
namespace {

TEST_F(CollectTest, TooManyOpenFilesIsReportedWithEarlierBlocksKept) {
  tree.write("in/a.txt", "a");
  tree.write("in/b.txt", "b");
  tree.write("in/sub/c.txt", "c");
  // Three standard streams, the bundle, the input directory and one input:
  // the file in the subdirectory needs one descriptor more.
  RunOptions options;
  options.limits.open_files = 6;
  run({"in", "out", "txt"}, options);
  expect_outcome(1, "", os_error(EMFILE, "Uncategorized"));
  EXPECT_EQ(tree.read("out/" + kBundle), blocks_before("in", "in/sub/c.txt"));
}

TEST_F(CollectTest, FileTooLargeForMemoryIsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be combined with the address sanitizer";
#else
  for (const char* name : {"in/a.txt", "in/b.txt", "in/c/d.txt", "in/e.txt"})
    tree.write(name, name);
  const int fd = open(tree.path("in/huge.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(ftruncate(fd, 1LL << 32), 0);  // sparse: takes no disk
  close(fd);
  RunOptions options;
  options.limits.address_space = 512ULL << 20;
  run({"in", "out", "txt"}, options);
  expect_outcome(1, "", "Error: Kind(OutOfMemory)\n");
  EXPECT_EQ(tree.read("out/" + kBundle), blocks_before("in", "in/huge.txt"));
#endif
}

}  // namespace
}  // namespace collect::e2e
