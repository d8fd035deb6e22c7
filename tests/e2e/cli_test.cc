// Whole-program cases: the real binary on real trees, comparing the exact
// status, standard output, standard error and bundle bytes.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/harness.h"

namespace collect::e2e {
namespace {

const std::string kBundle = "collect_data_time.clt";

std::string os_error(int code, const std::string& kind) {
  return "Error: Os { code: " + std::to_string(code) + ", kind: " + kind + ", message: \"" +
         errno_message(code) + "\" }\n";
}

class CollectTest : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> operands, RunOptions options = {}) {
    operands.insert(operands.begin(), "collect");
    if (options.cwd.empty()) options.cwd = tree.root();
    last_args = operands;
    last_options = options;
    last = run_collect(operands, options);
    return last;
  }

  std::string describe_last() const { return describe(last_args, last_options, last); }

  // The canonical path of a fixture entry.
  std::string canonical(const std::string& relative) const {
    char* resolved = realpath(tree.root().c_str(), nullptr);
    std::string path = std::string(resolved) + "/" + relative;
    free(resolved);
    return path;
  }

  // The files of `dir` (relative, one level) whose names pass `keep`, in
  // listing order.
  template <class Keep>
  std::vector<std::string> listed(const std::string& dir, Keep keep) const {
    std::vector<std::string> names;
    for (const std::string& name : listing_order(tree.path(dir))) {
      if (keep(name)) names.push_back(dir + "/" + name);
    }
    return names;
  }

  // Every file below `dir` (relative) in the walk's depth-first order
  // through the system's listings, links followed.
  std::vector<std::string> walk_order(const std::string& dir) const {
    std::vector<std::string> files;
    for (const std::string& name : listing_order(tree.path(dir))) {
      const std::string relative = dir + "/" + name;
      struct stat status;
      if (stat(tree.path(relative).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        const std::vector<std::string> below = walk_order(relative);
        files.insert(files.end(), below.begin(), below.end());
      } else {
        files.push_back(relative);
      }
    }
    return files;
  }

  // The blocks of the files that the walk meets before `stop`.
  std::string blocks_before(const std::string& dir, const std::string& stop) const {
    std::string blocks;
    for (const std::string& file : walk_order(dir)) {
      if (file == stop) break;
      blocks += block(canonical(file), tree.read(file));
    }
    return blocks;
  }

  void expect_outcome(int status, const std::string& out, const std::string& err) const {
    EXPECT_EQ(last.status, status) << describe_last();
    EXPECT_EQ(last.out, out) << describe_last();
    EXPECT_EQ(last.err, err) << describe_last();
  }

  TempTree tree;
  std::vector<std::string> last_args;
  RunOptions last_options;
  RunResult last;
};

TEST_F(CollectTest, FewerThanTwoOperandsPrintUsage) {
  const std::string usage =
      "Usage: collect <dir_input> <dir_output> <extensions> [opt_show_headers]\n"
      "Example: collect ./input ./output rs,txt true\n";
  for (const std::vector<std::string>& operands :
       {std::vector<std::string>{}, {"in"}, {"--help"}}) {
    run(operands);
    expect_outcome(1, "", usage);
  }
}

TEST_F(CollectTest, TypicalRunWritesBlocksDepthFirstInListingOrder) {
  tree.write("in/a.rs", "fn main() {}\n");
  tree.write("in/sub/b.RS", "b");
  tree.write("in/sub/deeper/c.txt", "c\r\nline\r\n");
  tree.write("in/notes.txt", "");
  tree.write("in/logo.png", "\x89PNG");
  tree.write("in/x.rs/inside.svg", "<svg/>");

  run({"in", "out/one/two", "rs,txt,svg"});

  std::string expected;
  int count = 0;
  for (const std::string& file : walk_order("in")) {
    if (file == "in/logo.png") continue;
    expected += block(canonical(file), tree.read(file));
    ++count;
  }
  ASSERT_EQ(count, 5);
  expect_outcome(0, "Collected 5 files into 'out/one/two/" + kBundle + "'.\n", "");
  EXPECT_EQ(tree.read("out/one/two/" + kBundle), expected);
}

TEST_F(CollectTest, HeadersAreOffOnlyForTheExactWordFalse) {
  tree.write("in/a.txt", "a");
  struct Case {
    std::string flag;
    bool headers;
  };
  for (const Case& c : {Case{"false", false}, {"False", true}, {"FALSE", true}, {"true", true},
                        {"0", true}, {"no", true}, {"", true}, {" false", true}}) {
    SCOPED_TRACE("flag '" + c.flag + "'");
    run({"in", "out", "txt", c.flag, "ignored", "operands"});
    expect_outcome(0, "Collected 1 files into 'out/" + kBundle + "'.\n", "");
    EXPECT_EQ(tree.read("out/" + kBundle), block(canonical("in/a.txt"), "a", c.headers));
  }
}

TEST_F(CollectTest, HeadersOffGiveJustContentsAndLineFeeds) {
  tree.write("in/one/a.rs", "a");
  tree.write("in/two/b.rs", "b");
  run({"in", "out", "rs", "false"});
  const std::vector<std::string> dirs = listing_order(tree.path("in"));
  const std::string expected = dirs[0] == "one" ? "a\n\nb\n\n" : "b\n\na\n\n";
  expect_outcome(0, "Collected 2 files into 'out/" + kBundle + "'.\n", "");
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

TEST_F(CollectTest, DefaultExtensionsAreRsTxtSvg) {
  for (const char* name : {"a.rs", "b.TXT", "c.Svg", "d.md", "e.rs.bak", ".rs", "f.", "g"}) {
    tree.write(std::string("in/") + name, name);
  }
  run({"in", "out"});
  expect_outcome(0, "Collected 3 files into 'out/" + kBundle + "'.\n", "");
  std::string expected;
  for (const std::string& file : listed("in", [](const std::string& name) {
         return name == "a.rs" || name == "b.TXT" || name == "c.Svg";
       })) {
    expected += block(canonical(file), file.substr(3));
  }
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

TEST_F(CollectTest, ExtensionListIsTrimmedAndFoldsOnlyAsciiCase) {
  tree.write("in/a.rs", "a");
  tree.write("in/b.\xc3\xa9", "e-acute");
  tree.write("in/archive.tar.gz", "gz");
  struct Case {
    std::string extensions;
    int matches;
  };
  for (const Case& c : {Case{" RS ,,\t", 1}, {".rs", 0}, {"\xc3\x89", 0}, {"\xc3\xa9", 1},
                        {"tar.gz", 0}, {"gz", 1}, {"rs,RS,rs", 1}}) {
    SCOPED_TRACE("extensions '" + c.extensions + "'");
    TempTree output;
    run({"in", output.path("out"), c.extensions});
    if (c.matches == 0) {
      expect_outcome(0, "No matching files found in 'in'.\n", "");
      EXPECT_FALSE(output.exists("out"));
    } else {
      expect_outcome(0, "Collected 1 files into '" + output.path("out/" + kBundle) + "'.\n", "");
    }
  }
}

TEST_F(CollectTest, NoMatchLeavesOutputUncreatedButStillWalksTheTree) {
  tree.write("in/a.md", "a");
  run({"./in", "out/deep", ""});
  expect_outcome(0, "No matching files found in './in'.\n", "");
  EXPECT_FALSE(tree.exists("out"));

  // An empty list still fails on a directory that cannot be listed.
  tree.symlink(".", "in/loop");
  run({"./in", "out", ",, ,"});
  expect_outcome(1, "", os_error(ELOOP, "FilesystemLoop"));
}

TEST_F(CollectTest, MissingOrEmptyInputIsNotFound) {
  for (const std::string& input : {std::string("missing"), std::string(""), std::string("--help")}) {
    run({input, "out"});
    expect_outcome(1, "", os_error(ENOENT, "NotFound"));
    EXPECT_FALSE(tree.exists("out"));
  }
}

TEST_F(CollectTest, OutputThatIsAFileIsAlreadyExists) {
  tree.write("in/a.rs", "a");
  tree.write("file", "keep");
  run({"in", "file"});
  expect_outcome(1, "", os_error(EEXIST, "AlreadyExists"));
  EXPECT_EQ(tree.read("file"), "keep");
}

TEST_F(CollectTest, OutputPathJoinsLikeTheOperand) {
  tree.write("in/a.rs", "a");
  struct Case {
    std::string output;
    std::string bundle;
  };
  for (const Case& c : {Case{"out/", "out/" + kBundle}, {"out//", "out//" + kBundle},
                        {"", kBundle}, {".", "./" + kBundle}, {"out/./x/", "out/./x/" + kBundle}}) {
    SCOPED_TRACE("output '" + c.output + "'");
    run({"in", c.output, "rs", "false"});
    expect_outcome(0, "Collected 1 files into '" + c.bundle + "'.\n", "");
    EXPECT_EQ(tree.read(c.bundle), "a\n\n");
  }
}

TEST_F(CollectTest, ExistingBundleIsEmptiedFirst) {
  tree.write("in/a.txt", "new");
  tree.write("out/" + kBundle, std::string(10000, 'x'));
  run({"in", "out", "txt", "false"});
  EXPECT_EQ(last.status, 0) << describe_last();
  EXPECT_EQ(tree.read("out/" + kBundle), "new\n\n");
}

TEST_F(CollectTest, InvalidUtf8StopsTheRunKeepingEarlierBlocks) {
  for (const char* name : {"in/a.txt", "in/b.txt", "in/c/d.txt", "in/e.txt"}) tree.write(name, name);
  tree.write("in/bad.txt", std::string("\xff\xfe" "b\0a\0d\0", 8));
  run({"in", "out", "txt"});
  expect_outcome(1, "", "Error: Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }\n");
  EXPECT_EQ(tree.read("out/" + kBundle), blocks_before("in", "in/bad.txt"));
}

TEST_F(CollectTest, FirstFileFailingLeavesAnEmptyBundle) {
  tree.write("in/bad.txt", "\xc0\xaf");
  tree.write("out/" + kBundle, "old contents");
  run({"in", "out", "txt"});
  EXPECT_EQ(last.status, 1) << describe_last();
  EXPECT_EQ(tree.read("out/" + kBundle), "");
}

TEST_F(CollectTest, ContentsPassThroughByteForByte) {
  const std::string contents = std::string("\xef\xbb\xbf" "bom\r\nnul\0inside\n", 20) + "no final break";
  tree.write("in/a.txt", contents);
  tree.write("in/empty/e.txt", "");
  tree.write("in/utf16/ascii.txt", std::string("h\0i\0", 4));
  run({"in", "out", "txt"});
  std::string expected;
  for (const std::string& name : listing_order(tree.path("in"))) {
    if (name == "a.txt") expected += block(canonical("in/a.txt"), contents);
    if (name == "empty") expected += block(canonical("in/empty/e.txt"), "");
    if (name == "utf16") expected += block(canonical("in/utf16/ascii.txt"), std::string("h\0i\0", 4));
  }
  expect_outcome(0, "Collected 3 files into 'out/" + kBundle + "'.\n", "");
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

TEST_F(CollectTest, LinksAreFollowedAndHeadersShowTheirTargets) {
  tree.write("target/t.rs", "through a link");
  tree.write("real.rs", "file link");
  tree.mkdir("in");
  tree.symlink("../target", "in/dirlink");
  tree.symlink("../real.rs", "in/filelink.rs");
  run({"in", "out", "rs"});
  std::string expected;
  for (const std::string& name : listing_order(tree.path("in"))) {
    if (name == "dirlink") expected += block(canonical("target/t.rs"), "through a link");
    if (name == "filelink.rs") expected += block(canonical("real.rs"), "file link");
  }
  expect_outcome(0, "Collected 2 files into 'out/" + kBundle + "'.\n", "");
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

TEST_F(CollectTest, FileReachedTwiceIsCollectedTwice) {
  tree.write("in/shared/s.txt", "s");
  tree.symlink("shared", "in/again");
  run({"in", "out", "txt", "false"});
  expect_outcome(0, "Collected 2 files into 'out/" + kBundle + "'.\n", "");
  EXPECT_EQ(tree.read("out/" + kBundle), "s\n\ns\n\n");
}

TEST_F(CollectTest, LinkLoopsFailWithFilesystemLoop) {
  for (const std::string& target : {std::string("."), std::string(".."), std::string("../..")}) {
    SCOPED_TRACE("link to " + target);
    TempTree loop;
    loop.write("in/a/b/x.rs", "x");
    loop.symlink(target, "in/a/b/loop");
    RunOptions options;
    options.cwd = loop.root();
    run({"in", "out", "rs"}, options);
    expect_outcome(1, "", os_error(ELOOP, "FilesystemLoop"));
  }
  tree.mkdir("in");
  tree.symlink("two", "in/one");
  tree.symlink("one", "in/two");
  run({"in", "out", "rs"});
  // Two links to each other are no directory: the walk passes them by.
  expect_outcome(0, "No matching files found in 'in'.\n", "");
}

TEST_F(CollectTest, DanglingLinkIsCollectedAndFailsWhenOpened) {
  tree.mkdir("in");
  tree.symlink("nowhere", "in/dangling.rs");
  run({"in", "out", "rs"});
  expect_outcome(1, "", os_error(ENOENT, "NotFound"));
  EXPECT_EQ(tree.read("out/" + kBundle), "");
}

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
    if (c.name == "zero") special.symlink("/dev/zero", "in/zero.rs");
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

TEST_F(CollectTest, ClosedStandardOutputNeverReachesTheBundle) {
  tree.write("in/a.rs", "a");
  RunOptions options;
  options.close_stdout = true;
  run({"in", "out", "rs", "false"}, options);
  EXPECT_EQ(last.status, 0) << describe_last();
  EXPECT_EQ(last.err, "");
  EXPECT_EQ(tree.read("out/" + kBundle), "a\n\n");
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

TEST_F(CollectTest, BundleInsideTheInputReadsWhatWasWrittenSoFar) {
  tree.write("in/a/first.clt", "first");
  run({"in", "in", "clt", "false"});
  ASSERT_EQ(last.status, 0) << describe_last();
  // The second run meets the bundle of the first; its block holds what
  // this run wrote before its turn.
  run({"in", "in", "clt", "false"});
  expect_outcome(0, "Collected 2 files into 'in/" + kBundle + "'.\n", "");
  const std::string bundle = tree.read("in/" + kBundle);
  const bool bundle_first = listing_order(tree.path("in"))[0] == kBundle;
  EXPECT_EQ(bundle, bundle_first ? "\n\nfirst\n\n" : "first\n\nfirst\n\n\n\n");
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
  expect_outcome(0, "Collected 1 files into 'out/" + kBundle + "'.\n", "");
  EXPECT_EQ(tree.read("out/" + kBundle), block(canonical(relative + "/deep.txt"), "deep"));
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
