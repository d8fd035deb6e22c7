// The same run read both ways: the default program and the program on a
// system that refuses it threads must end alike, to the byte, under
// lowered limits, and so must a program whose threads are refused what
// they ask for partway.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/cli_fixture.h"

namespace collect::e2e {
namespace {

const std::vector<std::string> kPlainReads = {COLLECT_NO_THREADS};

// What a run ended with, its bundle included.
struct Outcome {
  RunResult result;
  bool bundle_made = false;
  std::string bundle;
};

// Short, where a whole tree or bundle would drown the report.
std::string brief(const Outcome& outcome) {
  const RunResult& result = outcome.result;
  return "status " + std::to_string(result.status) + " signal " + std::to_string(result.signal) +
         (result.timed_out ? " (timed out)" : "") + ", stdout [" + result.out + "], stderr [" +
         result.err + "], " +
         (outcome.bundle_made ? std::to_string(outcome.bundle.size()) + "-byte bundle"
                              : "no bundle");
}

std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const std::size_t from = at < 60 ? 0 : at - 60;
  return "first difference at byte " + std::to_string(at) + ":\n[" + a.substr(from, 120) + "]\n[" +
         b.substr(from, 120) + "]";
}

class ReadWaysTest : public CollectTest {
 protected:
  // Each run starts without an output directory, so that nothing of an
  // earlier run can pass for this one's.
  Outcome outcome(const std::vector<std::string>& operands, const RunOptions& options) {
    std::filesystem::remove_all(tree.path("out"));
    run(operands, options);
    expect_no_leak();
    return {last, tree.exists("out/" + kBundle), tree.read("out/" + kBundle)};
  }

  // An output directory whose bundle is a link to the null device, which
  // the runs leave as it is: a bundle that is not a regular file gets every
  // file read whole, large ones too.
  std::string null_output() {
    if (!tree.exists("null")) {
      tree.mkdir("null");
      EXPECT_TRUE(tree.symlink("/dev/null", "null/" + kBundle));
    }
    return "null";
  }

  // Runs `operands` as `options` say, then once more with threads refused
  // from the start.
  void expect_same_as_plain_reads(
      const std::vector<std::string>& operands, RunOptions options,
      const std::function<void()>& before_each = [] {}) {
    RunOptions plain = options;
    plain.launcher = kPlainReads;
    expect_alike(operands, options, plain, "plain reads", before_each);
  }

  // The same at every address-space limit from `from` to `to` KiB, `step`
  // KiB apart.
  void expect_same_as_plain_reads_at_address_space_limits(const std::vector<std::string>& operands,
                                                          std::uint64_t from, std::uint64_t to,
                                                          std::uint64_t step) {
    for (std::uint64_t kilobytes = from; kilobytes <= to; kilobytes += step) {
      SCOPED_TRACE("address-space limit " + std::to_string(kilobytes) + " KiB");
      RunOptions options;
      options.limits.address_space = kilobytes << 10;
      expect_same_as_plain_reads(operands, options);
    }
  }

  void expect_alike(
      const std::vector<std::string>& operands, const RunOptions& options,
      const RunOptions& reference_options, const std::string& reference_name,
      const std::function<void()>& before_each = [] {}) {
    before_each();
    const Outcome given = outcome(operands, options);
    before_each();
    const Outcome plain = outcome(operands, reference_options);
    const std::string both =
        "\nthis way:    " + brief(given) + "\n" + reference_name + ": " + brief(plain);
    EXPECT_FALSE(given.result.timed_out) << both;
    EXPECT_FALSE(plain.result.timed_out) << both;
    EXPECT_EQ(given.result.status, plain.result.status) << both;
    EXPECT_EQ(given.result.signal, plain.result.signal) << both;
    EXPECT_EQ(given.result.out, plain.result.out) << both;
    EXPECT_EQ(given.result.err, plain.result.err) << both;
    EXPECT_EQ(given.bundle_made, plain.bundle_made) << both;
    EXPECT_TRUE(given.bundle == plain.bundle)
        << first_difference(given.bundle, plain.bundle) << both;
  }
};

// A few hundred directories, some nested, and a chain deeper than the
// lowest limits at which reading ahead is set up, with files along its
// end: at some limits the writer's directories take every descriptor, at
// others one of them cannot be opened.
void write_many_directories(TempTree& tree) {
  for (int i = 0; i < 4; ++i) tree.write("in/top" + std::to_string(i) + ".txt", "top\n");
  for (int i = 0; i < 300; ++i) {
    const std::string below = i % 10 == 0 ? "/e/f/g" : i % 3 == 0 ? "/e" : "";
    const std::string number = std::to_string(i);
    tree.write(std::string("in/d").append(number).append(below).append("/f.txt"),
               std::string("file ").append(number).append("\n"));
  }
  std::string chain = "in/deep";
  for (int level = 0; level < 70; ++level) {
    const std::string number = std::to_string(level);
    chain.append("/").append(number);
    if (level >= 55) tree.write(chain + "/f.txt", std::string("deep ").append(number).append("\n"));
  }
}

TEST_F(ReadWaysTest, EveryOpenFileLimitEndsAsWithPlainReads) {
  write_many_directories(tree);
  // Up to where reading ahead is set up beside the deep chain.
  for (std::uint64_t limit = 4; limit <= 120; ++limit) {
    SCOPED_TRACE("open-file limit " + std::to_string(limit));
    RunOptions options;
    options.limits.open_files = limit;
    expect_same_as_plain_reads({"in", "out", "txt"}, options);
  }
}

// A tracer makes each call of the walk wait, as a disk would, so that
// directories are listed ahead of it: at open-file limits from where the
// walk alone runs out, to where the listers have room, the run ends as
// plain reads end it.
TEST_F(ReadWaysTest, WalkListedAheadEndsAsWithPlainReadsAtOpenFileLimits) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  write_many_directories(tree);
  // The walk needs a descriptor for each level of the deep chain: from 78
  // it has room, and the listers take a few more than that.
  std::vector<std::uint64_t> limits = {8, 16, 24, 40, 1024};
  for (std::uint64_t limit = 72; limit <= 84; ++limit) limits.push_back(limit);
  for (const std::uint64_t limit : limits) {
    SCOPED_TRACE("open-file limit " + std::to_string(limit));
    RunOptions options;
    options.limits.open_files = limit;
    options.wrapper = {"strace", "-f", "-o", "/dev/null"};
    expect_same_as_plain_reads({"in", "out", "txt"}, options);
  }
}

// Directories listed ahead of the walk hold links to directories: one
// beside them, one outside the tree, and one back up to a directory the
// walk is in, each met after the listers have started. The walk goes
// through each as it would alone, and fails at the loop as it would.
TEST_F(ReadWaysTest, DirectoryLinksAmongDirectoriesListedAheadEndAsWithPlainReads) {
  for (int i = 0; i < 120; ++i) {
    const std::string number = std::to_string(i);
    tree.write("in/d" + number + "/e/f.txt", "file " + number + "\n");
  }
  tree.write("outside/g/f.txt", "outside\n");
  // Well after the directories the walk lists first.
  const std::vector<std::string> order = listing_order(tree.path("in"));
  const std::string late = "in/" + order[order.size() * 3 / 4] + "/e/";
  const struct {
    const char* name;
    std::string target;
    std::string link;
  } cases[] = {
      {"a link beside", "../../" + order[1], late + "beside"},
      {"a link out of the tree", "../../../outside", late + "out"},
      {"a link back up", "../..", late + "up"},
  };
  for (const auto& link : cases) {
    SCOPED_TRACE(link.name);
    ASSERT_TRUE(tree.symlink(link.target, link.link, true));
    expect_same_as_plain_reads({"in", "out", "txt"}, {});
    std::filesystem::remove(tree.path(link.link));
  }
}

// A directory too large to be listed ahead, met once directories are
// listed ahead of the walk, straight and through a link: the walk lists it
// itself from its first entry.
TEST_F(ReadWaysTest, LargeDirectoryMetWhileListingAheadEndsAsWithPlainReads) {
  for (int i = 0; i < 60; ++i) tree.write("in/d" + std::to_string(i) + "/e/f.txt", "small\n");
  const std::string padding(40, 'n');
  for (int i = 0; i < 2000; ++i) {
    tree.write("in/zz_large/" + padding + std::to_string(i) + ".txt", std::to_string(i) + "\n");
  }
  const std::vector<std::string> order = listing_order(tree.path("in"));
  ASSERT_TRUE(tree.symlink("../../zz_large", "in/" + order[order.size() / 2] + "/e/large", true));
  expect_same_as_plain_reads({"in", "out", "txt"}, {});
}

// Readers make a path beneath the root for each directory they come to,
// which a long directory name takes out of the memory left beside files of
// 7 MiB read whole (into a bundle that is not a regular file); listers,
// slowed by a tracer, make theirs too. Wherever
// that memory runs out, the files are read at their turn and the run ends
// as plain reads end it.
TEST_F(ReadWaysTest, WorkAheadOutOfMemoryEndsAsWithPlainReads) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with the address or thread sanitizer";
#else
  const std::string top = "in/a_directory_with_a_long_name/s";
  for (int directory = 0; directory < 120; ++directory) {
    const std::string below = top + std::to_string(directory);
    for (int i = 0; i < 5; ++i) {
      tree.write(below + "/f" + std::to_string(i) + ".txt",
                 std::string(1000, static_cast<char>('a' + i)) + "\n");
    }
    if (directory % 40 == 0) tree.write(below + "/g.txt", std::string(7 << 20, 'g'));
  }
  const bool have_strace = std::system("strace -V >/dev/null 2>&1") == 0;
  // Where the readers run out is a narrow band, which moves with the build.
  for (std::uint64_t kilobytes = 16 << 10; kilobytes <= 28 << 10; kilobytes += 256) {
    SCOPED_TRACE("address-space limit " + std::to_string(kilobytes) + " KiB");
    RunOptions options;
    options.limits.address_space = kilobytes << 10;
    expect_same_as_plain_reads({"in", null_output(), "txt"}, options);
    if (!have_strace || kilobytes % 1024 != 0) continue;
    SCOPED_TRACE("with the walk slowed");
    options.wrapper = {"strace", "-f", "-o", "/dev/null"};
    expect_same_as_plain_reads({"in", null_output(), "txt"}, options);
  }
#endif
}

TEST_F(ReadWaysTest, EveryAddressSpaceLimitAroundABigFileEndsAsWithPlainReads) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with the address or thread sanitizer";
#else
  std::string big(3'000'000, 'x');
  for (std::size_t at = 99; at < big.size(); at += 100) big[at] = '\n';
  tree.write("in/big.txt", big);
  tree.write("in/small.txt", "small\n");
  // Enough small files beside it to be read ahead.
  for (int i = 0; i < 300; ++i) {
    tree.write("in/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt",
               std::string(static_cast<std::size_t>(i) * 37, 's') + "\n");
  }
  // Read whole, into a bundle that takes every file whole.
  expect_same_as_plain_reads_at_address_space_limits({"in", null_output(), "txt"}, 10 << 10,
                                                     40 << 10, 1 << 10);
  // And a file large enough to be written as it is read, whose piece needs
  // memory of its own while the readers hold theirs.
  std::filesystem::remove(tree.path("in/big.txt"));
  tree.write("in/large.txt", std::string(9 << 20, 'l'));
  expect_same_as_plain_reads_at_address_space_limits({"in", "out", "txt"}, 5 << 10, 24 << 10, 256);
#endif
}

// The memory the readers took is given back whole, before a big file is
// read whole (the bundle is a link to the null device, so nothing is
// written as it is read): every address-space limit up to several times
// the file's size ends as with plain reads.
TEST_F(ReadWaysTest, MemoryOfTheReadersIsGivenBackWholeBeforeABigFileIsReadWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with the address or thread sanitizer";
#else
  for (int i = 0; i < 360; ++i) {
    tree.write("in/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
  }
  // The big file is named until the walk meets it among the small files,
  // while they are read ahead.
  tree.write("in/big0.txt", std::string(100 << 20, 'b'));
  const auto met_late = [this](const std::string& big) {
    const std::vector<std::string> order = walk_order("in");
    const auto at = std::find(order.begin(), order.end(), big) - order.begin();
    return at >= 50 && at <= 250;
  };
  for (int name = 1; !met_late("in/big" + std::to_string(name - 1) + ".txt"); ++name) {
    ASSERT_LT(name, 200) << "no name puts the big file among the small ones";
    std::filesystem::rename(tree.path("in/big" + std::to_string(name - 1) + ".txt"),
                            tree.path("in/big" + std::to_string(name) + ".txt"));
  }
  expect_same_as_plain_reads_at_address_space_limits({"in", null_output(), "txt"}, 100 << 10,
                                                     600 << 10, 10 << 10);
#endif
}

// Long paths held by the walk and the writer, and a chain of directories
// whose path is longer than the system takes: wherever memory runs out,
// the run ends with that failure, never with the program aborted.
TEST_F(ReadWaysTest, MemoryRunningOutAnywhereIsAFailureLikeAnyOther) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with the address or thread sanitizer";
#else
  std::string directory = "in";
  for (int level = 0; level < 45; ++level) {
    directory += "/" + std::string(79, 'n') + std::to_string(level % 10);
    if (level % 5 == 0) tree.write(directory + "/f.txt", "level " + std::to_string(level) + "\n");
  }
  // Made a level at a time from the one above: the whole path is too long
  // to name.
  tree.mkdir("chain");
  int level_fd = ::open(tree.path("chain").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < 2500 && level_fd >= 0; ++level) {
    if (level % 250 == 0) {
      const int file = ::openat(level_fd, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      ASSERT_EQ(::write(file, "level\n", 6), 6);
      ::close(file);
    }
    ASSERT_EQ(::mkdirat(level_fd, "a", 0755), 0);
    const int below = ::openat(level_fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(level_fd);
    level_fd = below;
  }
  ASSERT_GE(level_fd, 0);
  ::close(level_fd);
  struct Case {
    const char* tree;
    std::uint64_t from, to, step;  // KiB
  };
  for (const Case& c : {Case{"in", 4096, 16384, 256}, Case{"chain", 5000, 14000, 250}}) {
    for (std::uint64_t kilobytes = c.from; kilobytes <= c.to; kilobytes += c.step) {
      SCOPED_TRACE(std::string(c.tree) + ", address-space limit " + std::to_string(kilobytes) +
                   " KiB");
      RunOptions options;
      options.limits.address_space = kilobytes << 10;
      expect_same_as_plain_reads({c.tree, "out", "txt"}, options);
      EXPECT_EQ(last.err.find("terminate called after throwing"), std::string::npos) << last.err;
    }
  }
#endif
}

// Takes the pages of every file below `dir` out of the page cache, and no
// one else's: each written back first, so that its pages are clean and can
// go. Directories go too where their file system keeps them there. Says
// why where some pages stay, as on tmpfs, whose pages are the files.
std::optional<std::string> evict_from_page_cache(const std::string& dir) {
  struct statfs where;
  if (statfs(dir.c_str(), &where) != 0) return "cannot tell the file system of " + dir;
  if (where.f_type == TMPFS_MAGIC) return dir + " is on tmpfs, whose pages cannot be evicted";
  std::vector<std::string> paths = {dir};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    paths.push_back(entry.path().string());
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (const std::string& path : paths) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path + ": " + strerror(errno);
    struct stat status;
    const bool file = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const bool evicted = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    // Where the pages are is asked of a mapping, which brings none in.
    std::size_t resident = 0;
    if (file && evicted && status.st_size > 0) {
      const std::size_t size = static_cast<std::size_t>(status.st_size);
      std::vector<unsigned char> pages((size + page - 1) / page);
      void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      const bool known = map != MAP_FAILED && mincore(map, size, pages.data()) == 0;
      if (map != MAP_FAILED) munmap(map, size);
      if (!known) {
        close(fd);
        return "cannot tell which pages of " + path + " are in memory";
      }
      for (unsigned char in_memory : pages) resident += in_memory & 1;
    }
    close(fd);
    if (file && !evicted) return "cannot evict " + path;
    if (resident > 0)
      return path + " keeps " + std::to_string(resident) + " pages in the page cache";
  }
  return std::nullopt;
}

// With none of the tree's files in the page cache, files are read ahead by
// threads of the program's, or where the open-file limit leaves no room for
// them, at their turn: the run ends as plain reads end it, from a cold cache
// too. Only the fixture's own pages go (its listings and inodes may stay in
// memory), so that the rest of the machine keeps its cache.
TEST_F(ReadWaysTest, ColdCacheEndsAsPlainReads) {
  write_many_directories(tree);
  for (int i = 0; i < 300; ++i) {
    tree.write("in/d" + std::to_string(i) + "/g" + std::to_string(i) + ".txt",
               std::string(static_cast<std::size_t>(i) * 97 % 9000, 'c') + "\n");
  }
  if (const auto kept = evict_from_page_cache(tree.path("in")))
    GTEST_SKIP() << "the fixture cannot be evicted from the page cache: " << *kept;
  const auto evict_fixture = [this] {
    const std::optional<std::string> kept = evict_from_page_cache(tree.path("in"));
    EXPECT_FALSE(kept.has_value()) << kept.value_or("");
  };
  expect_same_as_plain_reads({"in", "out", "txt"}, {}, evict_fixture);
  // Around the limits where the threads find descriptors enough beside the
  // writer's chain.
  for (const std::uint64_t limit : {80, 95, 100, 105, 110, 120}) {
    SCOPED_TRACE("open-file limit " + std::to_string(limit));
    RunOptions options;
    options.limits.open_files = limit;
    expect_same_as_plain_reads({"in", "out", "txt"}, options, evict_fixture);
  }
}

// Reading ahead takes the open-file limit as it stands, below the table it
// wants too: the process's limits are never raised.
TEST_F(ReadWaysTest, OpenFileLimitIsNeverRaised) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  for (int i = 0; i < 300; ++i) tree.write("in/f" + std::to_string(i) + ".txt", "x");
  const std::string trace = tree.path("trace");
  for (const std::uint64_t limit : {36, 100}) {
    SCOPED_TRACE("open-file limit " + std::to_string(limit));
    RunOptions options;
    options.limits.open_files = limit;
    options.wrapper = {"strace", "-f", "-o", trace, "-e", "trace=setrlimit,prlimit64"};
    run({"in", "out", "txt"}, options);
    expect_outcome(0, summary(300, "out/" + kBundle), "");
    std::ifstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.find("RLIMIT_NOFILE, {"), std::string::npos) << line;
    }
  }
}

// The threads that read ahead are refused descriptors, or memory, partway
// (every openat2 is theirs, the writer opens with openat): the files from
// there on are read at their turn, and the run ends as plain reads have
// it, with no descriptor left open.
TEST_F(ReadWaysTest, ReadersRefusedPartwayEndAsPlainReads) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  for (int i = 0; i < 400; ++i) {
    tree.write("in/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt",
               "file " + std::to_string(i) + "\n");
  }
  tree.write("in/d3/not_text.txt", "\xff\xfe");
  for (const char* error : {"EMFILE", "ENOMEM", "EIO"}) {
    for (const int from : {1, 7, 150}) {
      SCOPED_TRACE(std::string(error) + " from the " + std::to_string(from) + "th openat2 on");
      RunOptions options;
      options.wrapper = {
          "strace",
          "-f",
          "-o",
          "/dev/null",
          "-e",
          "inject=openat2:error=" + std::string(error) + ":when=" + std::to_string(from) + "+"};
      options.timeout_seconds = 60;
      expect_same_as_plain_reads({"in", "out", "txt"}, options);
    }
  }
}

}  // namespace
}  // namespace collect::e2e

namespace collect::e2e {
namespace {

// Behaviours of the pool that a wrong step in it would change while every
// small tree still came out right.

// Nodes listed ahead go no deeper than a bound below a directory the walk
// listed itself: a chain deeper than that beside many siblings that hold
// no directory is walked as plain reads walk it.
TEST_F(ReadWaysTest, ChainDeeperThanTheListersGoBesideSiblingsEndsAsWithPlainReads) {
  for (int i = 0; i < 40; ++i) tree.write("in/s" + std::to_string(i) + "/f.txt", "sibling\n");
  std::string chain = "in/chain";
  for (int level = 0; level < 260; ++level) {
    chain += "/c";
    if (level % 20 == 0) tree.write(chain + "/f.txt", "level " + std::to_string(level) + "\n");
  }
  RunOptions options;
  options.timeout_seconds = 120;
  expect_same_as_plain_reads({"in", "out", "txt"}, options);
}

// From a disk the window is wide and the sink holds many blocks read ahead
// while readers fill the slots after them: with the tree out of memory
// every run, the bundle is that of plain reads.
TEST_F(ReadWaysTest, FilesFromADiskHeldByTheSinkEndAsWithPlainReads) {
  for (int i = 0; i < 3000; ++i) {
    tree.write(
        "in/d" + std::to_string(i % 120) + "/f" + std::to_string(i) + ".txt",
        std::string(static_cast<std::size_t>(i) * 7919 % 120'000, static_cast<char>('a' + i % 26)));
  }
  if (const auto kept = evict_from_page_cache(tree.path("in")))
    GTEST_SKIP() << "the fixture cannot be evicted from the page cache: " << *kept;
  const auto evict_fixture = [this] { (void)evict_from_page_cache(tree.path("in")); };
  RunOptions options;
  options.timeout_seconds = 120;
  expect_same_as_plain_reads({"in", "out", "txt"}, options, evict_fixture);
}

// Two files read whole one after the other: the first's memory is given
// back before the second's is taken, at every address-space limit where
// either fits.
TEST_F(ReadWaysTest, FilesReadWholeOneAfterTheOtherEndAsWithPlainReadsAtLowLimits) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with the address or thread sanitizer";
#else
  for (int i = 0; i < 300; ++i) tree.write("in/f" + std::to_string(i) + ".txt", "small\n");
  tree.write("in/z/six.txt", std::string(6 << 20, '6'));
  tree.write("in/z/z/seven.txt", std::string((15 << 20) / 2, '7'));
  expect_same_as_plain_reads_at_address_space_limits({"in", null_output(), "txt"}, 10 << 10,
                                                     15 << 10, 256);
#endif
}

// A large file is written into the bundle as it is read: where the
// file-size limit stops the bundle's writes first, a bad byte further on
// is still the failure, as when the file is read whole first.
TEST_F(ReadWaysTest, BadByteAfterTheFileSizeLimitIsStillInvalidData) {
  for (int i = 0; i < 300; ++i) tree.write("in/f" + std::to_string(i) + ".txt", "small\n");
  std::string large(9 << 20, 'l');
  large[(8 << 20) + 12345] = '\xff';
  tree.write("in/z/large.txt", large);
  RunOptions options;
  options.limits.file_size = 4 << 20;
  options.wrapper = {"/bin/sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh"};
  expect_same_as_plain_reads({"in", "out", "txt"}, options);
  EXPECT_EQ(last.err,
            "Error: Error { kind: InvalidData, message: \"stream did not contain "
            "valid UTF-8\" }\n");
}

// A file emptied and filled again while a reader has it comes short of the
// size its status gave: its turn reads it again, so that its block is the
// file as one read found it, never a short read's.
TEST_F(ReadWaysTest, FileEmptiedAndRefilledWhileReadAheadIsReadAgainAtItsTurn) {
  for (int i = 0; i < 400; ++i) {
    tree.write("in/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt",
               "file " + std::to_string(i) + "\n");
  }
  const std::string original(8192, 'o');
  tree.write("in/d3/refilled.txt", original);
  RunOptions options;
  options.environment = {{"COLLECT_SHIM_REFILL_AHEAD", "refilled.txt"}};
  const Outcome got = outcome({"in", "out", "txt"}, options);
  ASSERT_EQ(got.result.status, 0) << brief(got);
  const bool as_it_was = got.bundle.find(original) != std::string::npos;
  const bool as_refilled = got.bundle.find(std::string(8192, 'R')) != std::string::npos;
  EXPECT_NE(as_it_was, as_refilled) << brief(got);
  EXPECT_EQ(got.bundle.find('\0'), std::string::npos);
  tree.write("in/d3/refilled.txt", original);
  RunOptions plain_reads;
  plain_reads.launcher = kPlainReads;
  const Outcome plain = outcome({"in", "out", "txt"}, plain_reads);
  EXPECT_EQ(got.bundle.size(), plain.bundle.size());
}

// The most descriptors a run holds at once, as seen while it runs.
struct DescriptorPeak {
  std::size_t most = 0;
  void watch(RunOptions& options) {
    options.watch = [this](int pid, const std::atomic<bool>& ended) {
      const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
      while (!ended) {
        std::error_code error;
        const auto open = std::distance(std::filesystem::directory_iterator(descriptors, error),
                                        std::filesystem::directory_iterator());
        most = std::max(most, static_cast<std::size_t>(open));
      }
    };
  }
};

// What the design holds open at most while the walk goes on, in a tree of
// `depth` levels: the walk's levels, two for each directory listed for it
// (its handle, and one to open its subdirectories through), one for each
// lister's directory in hand, the standard streams and a few of the run's
// own. Once the listers are given back, each reader's three, the writer's
// chain and the bundle are far fewer.
constexpr std::size_t descriptors_by_design(std::size_t depth) {
  constexpr std::size_t kListingsAhead = 128;
  constexpr std::size_t kListers = 8;
  constexpr std::size_t kOwn = 4;
  return 3 + depth + 2 * kListingsAhead + kListers + kOwn;
}

TEST_F(ReadWaysTest, DescriptorsOpenAtOnceStayWithinTheDesignsBound) {
  std::vector<std::string> leaves = {"in"};
  for (int level = 0; level < 5; ++level) {
    std::vector<std::string> below;
    for (const std::string& above : leaves) {
      for (int i = 0; i < 6; ++i) below.push_back(above + "/d" + std::to_string(i));
    }
    leaves.swap(below);
  }
  for (const std::string& leaf : leaves) tree.write(leaf + "/f.txt", "f\n");
  DescriptorPeak peak;
  RunOptions options;
  peak.watch(options);
  options.timeout_seconds = 120;
  run({"in", "out", "txt"}, options);
  expect_outcome(0, summary(static_cast<int>(leaves.size()), "out/" + kBundle), "");
  EXPECT_GT(peak.most, 0u);
  EXPECT_LE(peak.most, descriptors_by_design(6));
}

// While the walk lists a directory too large for a lister itself, the
// listers list the directories after it only as far as their bound.
TEST_F(ReadWaysTest, ListersHoldNoMoreListingsThanTheirBoundWhileTheWalkListsALargeDirectory) {
  tree.mkdir("in/p");
  tree.mkdir("in/q");
  // The walk lists the first one's directories itself, and the listers
  // start; the second one's are listed ahead, but for the first of them in
  // its listing order, which is too large for a lister.
  const std::vector<std::string> tops = listing_order(tree.path("in"));
  ASSERT_EQ(tops.size(), 2u);
  for (int i = 0; i < 40; ++i) tree.mkdir("in/" + tops[0] + "/w" + std::to_string(i));
  const std::string second = "in/" + tops[1];
  for (int i = 0; i < 600; ++i) tree.mkdir(second + "/s" + std::to_string(i));
  const std::vector<std::string> below = listing_order(tree.path(second));
  for (const std::string& name : below) tree.write(second + "/" + name + "/f.txt", "f\n");
  for (int i = 0; i < 20000; ++i) {
    tree.write(second + "/" + below[0] + "/g" + std::to_string(i) + ".svg", "");
  }
  DescriptorPeak peak;
  RunOptions options;
  peak.watch(options);
  options.timeout_seconds = 120;
  run({"in", "out", "txt"}, options);
  expect_outcome(0, summary(600, "out/" + kBundle), "");
  EXPECT_GT(peak.most, 0u);
  EXPECT_LE(peak.most, descriptors_by_design(3));
}

// A reader refused a descriptor stops every reader: after it, only the
// files the others had in hand are looked up, each by its directory and
// itself.
TEST_F(ReadWaysTest, ReadersStopOnceOneIsRefusedADescriptor) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  for (int i = 0; i < 400; ++i) {
    tree.write("in/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt",
               "file " + std::to_string(i) + "\n");
  }
  constexpr int kMostReaders = 8;
  const std::string trace = tree.path("trace");
  RunOptions options;
  options.wrapper = {"strace",
                     "-f",
                     "-q",
                     "-o",
                     trace,
                     "-e",
                     "trace=openat2",
                     "-e",
                     "inject=openat2:error=EMFILE:when=40"};
  run({"in", "out", "txt"}, options);
  EXPECT_EQ(last.status, 0) << last.err;
  std::ifstream lines(trace);
  bool refused = false;
  int after = 0;
  for (std::string line; std::getline(lines, line);) {
    if (refused && line.find("openat2(") != std::string::npos) ++after;
    if (line.find("INJECTED") != std::string::npos) refused = true;
  }
  if (!refused) GTEST_SKIP() << "no reader started";
  EXPECT_LE(after, 2 * (kMostReaders - 1));
}

// Directories are listed ahead by threads of the program's own, where it
// has a processor for one beside the walk's.
TEST_F(ReadWaysTest, DirectoriesAreListedAheadByOtherThreads) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const char* launcher = std::getenv("COLLECT_TEST_LAUNCHER");
  if (launcher != nullptr && *launcher != '\0') GTEST_SKIP() << "these runs are refused threads";
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
    GTEST_SKIP() << "one processor leaves no lister a processor of its own";
  for (int i = 0; i < 400; ++i) {
    tree.write("in/d" + std::to_string(i % 40) + "/e" + std::to_string(i) + "/f.txt", "f\n");
  }
  const std::string trace = tree.path("trace");
  RunOptions options;
  options.wrapper = {"strace", "-f", "-q", "-o", trace, "-e", "trace=getdents64"};
  run({"in", "out", "txt"}, options);
  expect_outcome(0, summary(400, "out/" + kBundle), "");
  std::ifstream lines(trace);
  std::string first_thread;
  bool other_thread = false;
  for (std::string line; std::getline(lines, line);) {
    const std::string thread = line.substr(0, line.find(' '));
    if (first_thread.empty()) first_thread = thread;
    other_thread = other_thread || thread != first_thread;
  }
  EXPECT_TRUE(other_thread) << "every directory was listed by one thread";
}

}  // namespace
}  // namespace collect::e2e
