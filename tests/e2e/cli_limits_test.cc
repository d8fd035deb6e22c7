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

// A file larger than the memory the run may have is written into a
// bundle that is a regular file as it is read; into one that is not (here
// a link to the null device), it would have to be read whole first, and
// the run ends for want of memory with the blocks before it written.
TEST_F(CollectTest, FileLargerThanMemoryIsWrittenAsItIsReadWhereItCanBe) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with the address or thread sanitizer";
#else
  for (const char* name : {"in/a.txt", "in/b.txt", "in/c/d.txt", "in/e.txt"})
    tree.write(name, name);
  constexpr std::size_t kHuge = 96 << 20;
  const int fd = open(tree.path("in/huge.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(ftruncate(fd, kHuge), 0);  // sparse: takes no disk
  close(fd);
  RunOptions options;
  options.limits.address_space = 64ULL << 20;
  run({"in", "out", "txt"}, options);
  expect_outcome(0, summary(5, "out/" + kBundle), "");
  EXPECT_EQ(tree.read("out/" + kBundle), blocks_before("in", ""));

  tree.mkdir("null");
  ASSERT_TRUE(tree.symlink("/dev/null", "null/" + kBundle));
  run({"in", "null", "txt"}, options);
  expect_outcome(1, "", "Error: Kind(OutOfMemory)\n");
#endif
}

// A small file takes little more memory than the walk that finds it: the
// room for gathering blocks, where it cannot be had, gives way to exactly
// what the file needs.
TEST_F(CollectTest, SmallFileNeedsLittleMoreMemoryThanTheWalk) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with the address or thread sanitizer";
#else
  tree.write("in/a.txt", "hello\n");
  // The lowest limit, to 16 KiB, at which `operands` run to status 0.
  const auto lowest = [&](const std::vector<std::string>& operands) {
    std::uint64_t failing = 256, working = 256 << 10;  // KiB
    while (working - failing > 16) {
      const std::uint64_t middle = (failing + working) / 2;
      RunOptions options;
      options.limits.address_space = middle << 10;
      (run(operands, options).status == 0 ? working : failing) = middle;
    }
    return working;
  };
  const std::uint64_t walk = lowest({"in", "out", "md"});
  const std::uint64_t file = lowest({"in", "out", "txt", "false"});
  EXPECT_LE(file, walk + 64) << "KiB";
#endif
}

}  // namespace
}  // namespace collect::e2e
