// Whole-program cases on deep trees: deeper than the path limit, thousands
// of levels, and deep under a small stack.

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "e2e/cli_fixture.h"

namespace collect::e2e {
namespace {

// Makes `depth` directories named `level` one inside the next below
// `relative`, relative to each level (their full path may be too long to
// name), with a file at the bottom; returns the bottom file's path below
// `relative`.
std::string make_chain(const TempTree& tree, const std::string& relative, int depth,
                       const std::string& level, const std::string& contents) {
  tree.mkdir(relative);
  int fd = open(tree.path(relative).c_str(), O_RDONLY | O_DIRECTORY);
  std::string below;
  for (int i = 0; i < depth; ++i) {
    mkdirat(fd, level.c_str(), 0777);
    const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    below += "/" + level;
  }
  const int file = openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
  if (write(file, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
    below.clear();
  close(file);
  close(fd);
  return below + "/deep.txt";
}

// Takes a chain made by make_chain down level by level.
void remove_chain(const TempTree& tree, const std::string& relative, int depth,
                  const std::string& level) {
  std::vector<int> levels{open(tree.path(relative).c_str(), O_RDONLY | O_DIRECTORY)};
  for (int i = 0; i < depth; ++i)
    levels.push_back(openat(levels.back(), level.c_str(), O_RDONLY | O_DIRECTORY));
  unlinkat(levels.back(), "deep.txt", 0);
  for (int i = depth; i > 0; --i) {
    close(levels[i]);
    unlinkat(levels[i - 1], level.c_str(), AT_REMOVEDIR);
  }
  close(levels[0]);
}

// The walk holds one descriptor a level; a deep case needs that many.
bool descriptors_for(int depth) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur > static_cast<rlim_t>(depth) + 100) return true;
  if (files.rlim_max <= static_cast<rlim_t>(depth) + 100) return false;
  files.rlim_cur = files.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

TEST_F(CollectTest, TreeDeeperThanThePathLimitIsCollectedInFull) {
  const std::string level(200, 'd');
  const int depth = 2 * PATH_MAX / static_cast<int>(level.size());
  const std::string bottom = make_chain(tree, "in", depth, level, "deep");
  ASSERT_FALSE(bottom.empty());
  run({"in", "out", "txt"});
  expect_outcome(0, summary(1, "out/" + kBundle), "");
  EXPECT_EQ(tree.read("out/" + kBundle),
            block(canonical_path(tree.root()) + "/in" + bottom, "deep"));
  remove_chain(tree, "in", depth, level);
}

// The companion reaches a file below the path limit as the writer does,
// for the offset of its first bad byte too, and takes the headers operand
// as collect does: a link there, whose canonical path is asked of the
// system, fails only a run with headers.
TEST_F(CollectTest, CompanionNamesWhereADeepRunStopsWithAndWithoutHeaders) {
  const std::string level(200, 'd');
  const int depth = 2 * PATH_MAX / static_cast<int>(level.size());
  const std::string bad = make_chain(tree, "bad", depth, level, "ok\xff\n");
  const std::string bottom = make_chain(tree, "in", depth, level, "ok\n");
  ASSERT_FALSE(bad.empty());
  ASSERT_FALSE(bottom.empty());
  RunOptions diagnose;
  diagnose.program = diagnose_binary();
  run({"bad", "txt"}, diagnose);
  expect_outcome(1, "bad" + bad + "\n",
                 "Error: Error { kind: InvalidData, message: \"stream did not contain valid "
                 "UTF-8\" }\nThe first sequence that is not UTF-8 starts at byte 2 (the file's "
                 "first byte is byte 0).\n");

  int fd = open(tree.path("in").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth; ++i) {
    const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  ASSERT_EQ(symlinkat("deep.txt", fd, "link.txt"), 0);
  close(fd);
  const std::string link = "in" + bottom.substr(0, bottom.size() - 8) + "link.txt\n";
  run({"in", "out", "txt"});
  ASSERT_EQ(last.status, 1) << describe_last();
  const std::string error = last.err;
  run({"in", "txt"}, diagnose);
  expect_outcome(1, link, error);
  run({"in", "out2", "txt", "false"});
  expect_outcome(0, summary(2, "out2/" + kBundle), "");
  run({"in", "txt", "false"}, diagnose);
  expect_outcome(0, "Nothing fails: 2 matching files in 'in' read and checked.\n", "");
  remove_chain(tree, "bad", depth, level);
}

// The walk and the writer hold a descriptor for each level, and a run its
// bundle: at every open-file limit around what they need, the companion
// fails where collect fails, with the same line.
TEST_F(CollectTest, CompanionFailsAtTheOpenFileLimitsCollectFailsAt) {
  tree.write("in/a/b/c/d/e/f/g/h/ok.txt", "ok\n");
  tree.write("in/a/b/c/d/e/f/g/h/bad.txt", "\xff\n");
  RunOptions options;
  RunOptions diagnose;
  diagnose.program = diagnose_binary();
  for (std::uint64_t limit = 6; limit <= 20; ++limit) {
    SCOPED_TRACE("open-file limit " + std::to_string(limit));
    options.limits.open_files = diagnose.limits.open_files = limit;
    run({"in", "out" + std::to_string(limit), "txt"}, options);
    const RunResult collected = last;
    run({"in", "txt"}, diagnose);
    EXPECT_EQ(last.status, collected.status) << describe_last();
    EXPECT_EQ(last.err.substr(0, last.err.find('\n') + 1), collected.err) << describe_last();
  }
}

TEST_F(CollectTest, TwoThousandLevels) {
  RunOptions options;
  options.timeout_seconds = 120;
  // Fine while the system lets the walk hold one directory a level open,
  // else the OS failure says why.
  std::string deep = "deep";
  for (int i = 0; i < 2000; ++i) deep += "/d";
  tree.write(deep + "/bottom.txt", "bottom");
  run({"deep", "out2", "txt", "false"}, options);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur > 2100) {
    expect_outcome(0, summary(1, "out2/" + kBundle), "");
    EXPECT_EQ(tree.read("out2/" + kBundle), "bottom\n\n");
  } else {
    expect_outcome(1, "", os_error(EMFILE, "Uncategorized"));
  }
}

TEST_F(CollectTest, DeepTreeUnderASmallStackIsCollectedWithHeaders) {
  // Each level must cost no stack: 6,000 levels under 256 KiB of it.
  const int depth = 6000;
  if (!descriptors_for(depth))
    GTEST_SKIP() << "the walk needs a descriptor a level, more than this system allows";
  const std::string bottom = make_chain(tree, "in", depth, "d", "deep");
  ASSERT_FALSE(bottom.empty());
  RunOptions options;
  options.limits.stack = 256 * 1024;
  options.timeout_seconds = 120;
  for (const bool headers : {true, false}) {
    SCOPED_TRACE(headers ? "headers on" : "headers off");
    run({"in", "out", "txt", headers ? "true" : "false"}, options);
    EXPECT_EQ(last.signal, 0) << describe_last();
    expect_outcome(0, summary(1, "out/" + kBundle), "");
    EXPECT_EQ(tree.read("out/" + kBundle),
              block(canonical_path(tree.root()) + "/in" + bottom, "deep", headers));
  }
  remove_chain(tree, "in", depth, "d");
}

}  // namespace
}  // namespace collect::e2e
