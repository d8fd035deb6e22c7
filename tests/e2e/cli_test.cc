// Whole-program cases on every platform: the real binary on real trees,
// comparing the exact status, standard output, standard error and bundle.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <string_view>

#include "e2e/cli_fixture.h"

namespace collect::e2e {
namespace {

// Text of exactly `size` bytes that no other `seed` gives (from 8 bytes
// up), of characters one to four bytes long, so that the ends of reads
// fall inside characters as often as between them.
std::string distinct_text(unsigned seed, std::size_t size) {
  // The pieces are 1, 2, 2, 3 and 4 bytes long, and each is whole UTF-8, so text joined from them
  // stays valid wherever one ends and the next begins.
  static const std::string_view kPieces[] = {"a", "z\n", "\xc3\xa9", "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80"};
  // No piece holds a digit or a colon, so what stands before the first colon is the seed alone and
  // two seeds cannot give equal texts. Seven digits and the colon just fit in 8 bytes, enough for
  // 8388616, the largest seed used below.
  std::string text = std::to_string(seed);
  text += ':';
  // The standard fixes the sequence this generator gives for a seed, so a seed and size name the
  // same text on every platform and in every run.
  std::mt19937 random(seed);
  while (text.size() < size) {
    const std::string_view piece = kPieces[random() % std::size(kPieces)];
    // A piece that would overrun is left out rather than cut, which would leave half a character.
    // With size 10 and 8 bytes so far, a 4-byte piece ends the loop and two dots fill the rest; at
    // most three are ever needed.
    if (text.size() + piece.size() > size) break;
    text += piece;
  }
  // This also shortens: for size 0 the prefix "0:" is cut away and the text is empty. The prefix
  // is plain ASCII, so cutting it cannot split a character.
  text.resize(size, '.');
  return text;
}

TEST_F(CollectTest, FewerThanTwoOperandsPrintUsage) {
  const std::string usage =
      "Usage: collect <dir_input> <dir_output> <extensions> [opt_show_headers]\n"
      "Example: collect ./input ./output rs,txt true\n";
  // "--help" is no option of the program: it counts as a single operand, which is one too few.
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
  // These bytes are not valid UTF-8, so the run would fail if a file with an unlisted extension
  // were read and checked like the others.
  tree.write("in/logo.png", "\x89PNG");
  // The directory's own name ends in a listed extension. It has to be entered as a directory, not
  // collected as a file, for the file inside to give its block.
  tree.write("in/x.rs/inside.svg", "<svg/>");

  run({"in", "out/one/two", "rs,txt,svg"});

  std::string expected;
  int count = 0;
  for (const std::string& file : walk_order("in")) {
    if (file == "in/logo.png") continue;
    expected += block(canonical(file), tree.read(file));
    ++count;
  }
  // The expected text comes from the fixture's own walk, so the count is pinned first; a walk that
  // missed files would otherwise shorten the expectation unnoticed.
  ASSERT_EQ(count, 5);
  expect_outcome(0, summary(5, "out/one/two" + kSeparator + kBundle), "");
  EXPECT_EQ(tree.read("out/one/two/" + kBundle), expected);
}

TEST_F(CollectTest, HeadersAreOffOnlyForTheExactWordFalse) {
  tree.write("in/a.txt", "a");
  struct Case {
    std::string flag;
    bool headers;
  };
  for (const Case& c : {Case{"false", false},
                        {"False", true},
                        {"FALSE", true},
                        {"true", true},
                        {"0", true},
                        {"no", true},
                        {"", true},
                        {" false", true}}) {
    SCOPED_TRACE("flag '" + c.flag + "'");
    // The two operands after the flag must change nothing, neither the status nor the bundle.
    run({"in", "out", "txt", c.flag, "ignored", "operands"});
    expect_outcome(0, summary(1, "out" + kSeparator + kBundle), "");
    EXPECT_EQ(tree.read("out/" + kBundle), block(canonical("in/a.txt"), "a", c.headers));
  }
}

TEST_F(CollectTest, HeadersOffGiveJustContentsAndLineFeeds) {
  tree.write("in/one/a.rs", "a");
  tree.write("in/two/b.rs", "b");
  run({"in", "out", "rs", "false"});
  // The order of the two directories is the system's choice, so the expectation is picked from the
  // actual listing instead of assuming names come sorted.
  const std::vector<std::string> dirs = listing_order(tree.path("in"));
  const std::string expected = dirs[0] == "one" ? "a\n\nb\n\n" : "b\n\na\n\n";
  expect_outcome(0, summary(2, "out" + kSeparator + kBundle), "");
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

TEST_F(CollectTest, DefaultExtensionsAreRsTxtSvg) {
  // Three of the eight match. Only the part after the last dot counts, so e.rs.bak is a bak file;
  // a lone leading dot, as in .rs, starts no extension, and f. and g have nothing to match.
  for (const char* name : {"a.rs", "b.TXT", "c.Svg", "d.md", "e.rs.bak", ".rs", "f.", "g"}) {
    tree.write(std::string("in/") + name, name);
  }
  run({"in", "out"});
  expect_outcome(0, summary(3, "out" + kSeparator + kBundle), "");
  std::string expected;
  for (const std::string& file : walk_order("in")) {
    if (file == "in/a.rs" || file == "in/b.TXT" || file == "in/c.Svg") {
      // Each file holds its own name, so dropping the three characters of "in/" from the path
      // gives its contents.
      expected += block(canonical(file), file.substr(3));
    }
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
  // Blanks around an entry and empty entries are dropped, but a leading dot is kept and so matches
  // nothing. The capital and small e-acute stay different because folding covers ASCII alone. An
  // extension has no inner dot, so "tar.gz" finds nothing where "gz" finds the archive, and a
  // repeated entry does not collect a file twice.
  for (const Case& c : {Case{" RS ,,\t", 1},
                        {".rs", 0},
                        {"\xc3\x89", 0},
                        {"\xc3\xa9", 1},
                        {"tar.gz", 0},
                        {"gz", 1},
                        {"rs,RS,rs", 1}}) {
    SCOPED_TRACE("extensions '" + c.extensions + "'");
    // Each case gets a fresh place for its output; in a shared one, the directory left by an
    // earlier match would break the check that no match creates nothing.
    TempTree output;
    run({"in", output.path("out"), c.extensions});
    if (c.matches == 0) {
      expect_outcome(0, "No matching files found in 'in'.\n", "");
      EXPECT_FALSE(output.exists("out"));
    } else {
      expect_outcome(0, summary(1, output.path("out") + kSeparator + kBundle), "");
    }
  }
}

TEST_F(CollectTest, NoMatchLeavesOutputUncreatedButStillWalksTheTree) {
  tree.write("in/a.md", "a");
  // The empty third operand is a list with no entries. The message repeats the input operand as
  // typed, "./in", not a cleaned or absolute path.
  run({"./in", "out/deep", ""});
  expect_outcome(0, "No matching files found in './in'.\n", "");
  EXPECT_FALSE(tree.exists("out"));

  // An empty list still fails on a directory that cannot be listed.
  if (!tree.symlink(".", "in/loop", true)) GTEST_SKIP() << "the system makes no links here";
  run({"./in", "out", ",, ,"});
  expect_outcome(1, "", os_error(kCodes.link_loop, "FilesystemLoop"));
}

TEST_F(CollectTest, MissingOrEmptyInputIsNotFound) {
  // With two operands the usage check passes, so "--help" is taken as a directory name and fails
  // like any missing one.
  for (const std::string& input :
       {std::string("missing"), std::string(""), std::string("--help")}) {
    run({input, "out"});
    expect_outcome(1, "", os_error(kCodes.missing_input, "NotFound"));
    EXPECT_FALSE(tree.exists("out"));
  }
}

TEST_F(CollectTest, OutputThatIsAFileIsAlreadyExists) {
  tree.write("in/a.rs", "a");
  tree.write("file", "keep");
  run({"in", "file"});
  expect_outcome(1, "", os_error(kCodes.output_is_file, "AlreadyExists"));
  EXPECT_EQ(tree.read("file"), "keep");
}

TEST_F(CollectTest, OutputPathJoinsLikeTheOperand) {
  tree.write("in/a.rs", "a");
  struct Case {
    std::string output;
    std::string bundle;
  };
  // A separator is added only where the operand is not empty and does not already end in one:
  // "out//" keeps both slashes, and an empty operand leaves the bare bundle name in the working
  // directory. Nothing in the operand is tidied, so "./" in the middle stays in the summary.
  for (const Case& c : {Case{"out/", "out/" + kBundle},
                        {"out//", "out//" + kBundle},
                        {"", kBundle},
                        {".", "." + kSeparator + kBundle},
                        {"out/./x/", "out/./x/" + kBundle}}) {
    SCOPED_TRACE("output '" + c.output + "'");
    run({"in", c.output, "rs", "false"});
    expect_outcome(0, summary(1, c.bundle), "");
    EXPECT_EQ(tree.read(c.bundle), "a\n\n");
  }
}

TEST_F(CollectTest, OutputEndingInDotIsCreated) {
  tree.write("in/a.rs", "a");
  // The directory "fresh" does not exist yet, so the trailing dot names something inside a
  // directory that the run itself has to make.
  run({"in", "fresh/.", "rs", "false"});
  expect_outcome(0, summary(1, "fresh/." + kSeparator + kBundle), "");
  EXPECT_EQ(tree.read("fresh/" + kBundle), "a\n\n");
  run({"in", "new/deeper/./.", "rs", "false"});
  expect_outcome(0, summary(1, "new/deeper/./." + kSeparator + kBundle), "");
  EXPECT_EQ(tree.read("new/deeper/" + kBundle), "a\n\n");
}

TEST_F(CollectTest, ExistingBundleIsEmptiedFirst) {
  tree.write("in/a.txt", "new");
  // The old bundle is far longer than the new five bytes, so a run that wrote over it without
  // emptying it would leave a tail of x's.
  tree.write("out/" + kBundle, std::string(10000, 'x'));
  run({"in", "out", "txt", "false"});
  EXPECT_EQ(last.status, 0) << describe_last();
  EXPECT_EQ(tree.read("out/" + kBundle), "new\n\n");
}

TEST_F(CollectTest, InvalidUtf8StopsTheRunKeepingEarlierBlocks) {
  for (const char* name : {"in/a.txt", "in/b.txt", "in/c/d.txt", "in/e.txt"})
    tree.write(name, name);
  // The literal is split because "\xfeb" would be read as one hex escape, and the length is given
  // because the text holds NUL bytes, at the first of which a plain C string would end.
  tree.write("in/bad.txt", std::string("\xff\xfe"
                                       "b\0a\0d\0",
                                       8));
  run({"in", "out", "txt"});
  expect_outcome(
      1, "",
      "Error: Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }\n");
  // The other files lie around the bad one, and the listing decides how many come first, so the
  // expected blocks are worked out from the walk.
  EXPECT_EQ(tree.read("out/" + kBundle), blocks_before("in", "in/bad.txt"));
}

// Sizes on either side of every buffer the program reads into: the files
// read ahead, a read's piece, the size from which a file is written as it
// is read, the large pages, and memory straight from
// the system. A text file of each size comes whole; one with a byte that is
// never text near its end fails with nothing of it written.
TEST_F(CollectTest, SizesAroundEveryBufferSizeAreReadWholeAndChecked) {
  const std::string not_utf8 =
      "Error: Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }\n";
  for (const std::size_t buffer :
       {std::size_t{64} << 10, std::size_t{256} << 10, std::size_t{1} << 20, std::size_t{2} << 20,
        std::size_t{8} << 20}) {
    // The offsets put the end of the file just before, on and just after each size. For 64 KiB
    // they give files of 65526, 65535, 65536, 65537 and 65543 bytes.
    for (const long delta : {-10L, -1L, 0L, 1L, 7L}) {
      const std::size_t size = static_cast<std::size_t>(static_cast<long>(buffer) + delta);
      SCOPED_TRACE(size);
      TempTree sized;
      // The two files get neighbouring seeds, so a bundle holding the wrong file's text cannot
      // pass for the right one.
      std::string bad = distinct_text(static_cast<unsigned>(size), size);
      // The byte 0xFF occurs nowhere in UTF-8. Third from the end, it falls at 65534 in the file
      // of 65537 bytes, still inside the first 64 KiB, but at 65540 in the file of 65543 bytes,
      // past that boundary.
      bad[size - 3] = '\xff';
      sized.write("in/a/text.txt", distinct_text(static_cast<unsigned>(size) + 1, size));
      sized.write("in/b/bad.txt", bad);
      RunOptions options;
      options.cwd = sized.root();
      run({"in", "out", "txt"}, options);
      // The files sit in separate directories whose order the system decides. If "b" comes first,
      // the run stops before the good file's turn and the bundle stays empty.
      const bool text_first = listing_order(sized.path("in")).front() == "a";
      const std::string expected = text_first ? block(canonical_path(sized.path("in/a/text.txt")),
                                                      sized.read("in/a/text.txt"))
                                              : "";
      expect_outcome(1, "", not_utf8);
      EXPECT_EQ(sized.read("out/" + kBundle), expected);
    }
  }
}

TEST_F(CollectTest, EmptyFilesFirstAndAfterGiveHeadersAndLineFeedsAlone) {
  tree.write("in/empty.txt", "");
  run({"in", "out", "txt"});
  expect_outcome(0, summary(1, "out" + kSeparator + kBundle), "");
  EXPECT_EQ(tree.read("out/" + kBundle), block(canonical("in/empty.txt"), ""));
  tree.write("in/more/also_empty.txt", "");
  tree.write("in/more/text.txt", "text");
  run({"in", "out", "txt", "false"});
  expect_outcome(0, summary(3, "out" + kSeparator + kBundle), "");
  std::string expected;
  for (const std::string& file : walk_order("in")) expected += tree.read(file) + "\n\n";
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

TEST_F(CollectTest, FirstFileFailingLeavesAnEmptyBundle) {
  // These two bytes have the shape of a lead byte and a continuation byte but are an overlong
  // form, which UTF-8 forbids, so a check of the shape alone would let them through.
  tree.write("in/bad.txt", "\xc0\xaf");
  tree.write("out/" + kBundle, "old contents");
  run({"in", "out", "txt"});
  EXPECT_EQ(last.status, 1) << describe_last();
  // The old contents are gone although nothing new was written: the bundle is emptied before the
  // first file is found to be bad.
  EXPECT_EQ(tree.read("out/" + kBundle), "");
}

TEST_F(CollectTest, ContentsPassThroughByteForByte) {
  // The length is passed because the text holds a NUL. The byte-order mark, the carriage return
  // and the missing last line break must all survive unchanged. The mark stands in its own literal
  // since the "b" of "bom" would otherwise extend the hex escape.
  const std::string contents = std::string(
                                   "\xef\xbb\xbf"
                                   "bom\r\nnul\0inside\n",
                                   20) +
                               "no final break";
  tree.write("in/a.txt", contents);
  tree.write("in/empty/e.txt", "");
  // NUL is valid UTF-8, so ASCII stored two bytes to a character passes the check and is collected
  // as it stands.
  tree.write("in/utf16/ascii.txt", std::string("h\0i\0", 4));
  run({"in", "out", "txt"});
  std::string expected;
  for (const std::string& name : listing_order(tree.path("in"))) {
    if (name == "a.txt") expected += block(canonical("in/a.txt"), contents);
    if (name == "empty") expected += block(canonical("in/empty/e.txt"), "");
    if (name == "utf16")
      expected += block(canonical("in/utf16/ascii.txt"), std::string("h\0i\0", 4));
  }
  expect_outcome(0, summary(3, "out" + kSeparator + kBundle), "");
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

// Far more files than are read ahead of their turn, sizes on both sides
// of the largest one read ahead: whichever way each is read, the bundle
// is every block in walk order.
TEST_F(CollectTest, ManyMoreFilesThanTheReadAheadHoldsGiveEveryBlockInOrder) {
  const std::string dirs[] = {"in", "in/a", "in/a/deep", "in/b", "in/c"};
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t k64 = 64 * kKiB;
  // One entry for each multiple of 25 below 300, that is i / 25 from 0 to 11. Raising the number
  // of files past 300 needs more entries here, or the index runs off the end.
  const std::size_t special[] = {0,       k64 - 1, k64,       k64 + 1,  k64, k64 - 1,
                                 k64 + 1, k64,     70 * kKiB, 4 * kKiB, 8,   k64 - 1};
  std::mt19937 random(300);
  std::map<std::string, std::string> contents;
  for (unsigned i = 0; i < 300; ++i) {
    // Every eighth file may reach about 72 KiB and the others about 6 KiB, so large files are
    // scattered among small ones. The least size of 8 keeps the texts distinct; the one smaller
    // file is the empty one at i = 0.
    std::size_t size = 8 + random() % (i % 8 == 0 ? 72 * kKiB : 6 * kKiB);
    if (i % 25 == 0) size = special[i / 25];
    const std::string file = dirs[i % std::size(dirs)] + "/f" + std::to_string(i) + ".txt";
    contents[file] = distinct_text(i, size);
    tree.write(file, contents[file]);
  }
  run({"in", "out", "txt"});
  expect_outcome(0, summary(300, "out" + kSeparator + kBundle), "");
  std::string expected;
  for (const std::string& file : walk_order("in")) {
    // The lookup with at() throws if the walk yields a path that was not written, where operator[]
    // would quietly add an empty text.
    expected += block(canonical(file), contents.at(file));
  }
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

// The same name in many directories, more than are read ahead at once:
// each block has its own file's path and contents.
TEST_F(CollectTest, FilesOfOneNameInSiblingDirectoriesKeepTheirOwnBlocks) {
  std::map<std::string, std::string> contents;
  contents["in/same.txt"] = distinct_text(0, 30);
  for (unsigned d = 1; d <= 80; ++d) {
    const std::string dir = "in/d" + std::to_string(d);
    // Every sixteenth directory holds a file of exactly 64 KiB; the others differ in size too,
    // from 107 bytes at d = 1 to 7673 at d = 79. A block under the wrong path therefore shows in
    // both length and text.
    contents[dir + "/same.txt"] = distinct_text(d, d % 16 == 0 ? 64 * 1024 : 10 + d * 97);
    // Adding 1000 keeps these seeds apart from the 0 to 80 used for the other files.
    if (d % 10 == 0) contents[dir + "/inner/same.txt"] = distinct_text(1000 + d, 10 + d);
  }
  for (const auto& [file, text] : contents) tree.write(file, text);
  run({"in", "out", "txt"});
  expect_outcome(0, summary(static_cast<int>(contents.size()), "out" + kSeparator + kBundle), "");
  std::string expected;
  for (const std::string& file : walk_order("in")) {
    expected += block(canonical(file), contents.at(file));
  }
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

// A name that starts with two dots has the extension after its last dot;
// the listing's own ".." is never an entry, so nothing outside the input
// is walked.
TEST_F(CollectTest, NamesStartingWithTwoDotsHaveTheirExtension) {
  const std::string collected[] = {"in/..a.txt", "in/..txt", "in/...txt", "in/..d.txt/..b.TXT",
                                   "in/..d/a..txt"};
  for (const std::string& file : collected) tree.write(file, file);
  // A single leading dot gives .txt no extension, and ..a has the extension "a". The file
  // outside.txt lies beside the input, where a walk that followed ".." would pick it up.
  for (const char* file : {"in/.txt", "in/..a.md", "in/..a", "in/..d/...md", "outside.txt"}) {
    tree.write(file, "not collected");
  }
  run({"in", "out", "txt"});
  expect_outcome(0, summary(static_cast<int>(std::size(collected)), "out" + kSeparator + kBundle),
                 "");
  std::string expected;
  for (const std::string& file : walk_order("in")) {
    if (std::find(std::begin(collected), std::end(collected), file) != std::end(collected)) {
      expected += block(canonical(file), file);
    }
  }
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

TEST_F(CollectTest, LinksAreFollowedAndHeadersShowTheirTargets) {
  tree.write("target/t.rs", "through a link");
  tree.write("real.rs", "file link");
  tree.mkdir("in");
  // A relative target is resolved from the directory holding the link, so "../target" leads out of
  // "in" to the tree's root.
  if (!tree.symlink("../target", "in/dirlink", true) ||
      !tree.symlink("../real.rs", "in/filelink.rs")) {
    GTEST_SKIP() << "the system makes no links here";
  }
  run({"in", "out", "rs"});
  std::string expected;
  for (const std::string& name : listing_order(tree.path("in"))) {
    // The header carries the resolved path of the target, not the path through the link by which
    // the walk got there.
    if (name == "dirlink") expected += block(canonical("target/t.rs"), "through a link");
    if (name == "filelink.rs") expected += block(canonical("real.rs"), "file link");
  }
  expect_outcome(0, summary(2, "out" + kSeparator + kBundle), "");
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

TEST_F(CollectTest, FileReachedTwiceIsCollectedTwice) {
  tree.write("in/shared/s.txt", "s");
  if (!tree.symlink("shared", "in/again", true)) GTEST_SKIP() << "the system makes no links here";
  run({"in", "out", "txt", "false"});
  expect_outcome(0, summary(2, "out" + kSeparator + kBundle), "");
  // Headers are off, so the two blocks are identical and the order in which the link and the
  // directory are listed does not matter.
  EXPECT_EQ(tree.read("out/" + kBundle), "s\n\ns\n\n");
}

TEST_F(CollectTest, LinkLoopsFailWithFilesystemLoop) {
  // Seen from in/a/b, the targets are that directory itself, its parent and the input's top, so
  // each link leads back to a directory the walk is already inside.
  for (const std::string& target : {std::string("."), std::string(".."), std::string("../..")}) {
    SCOPED_TRACE("link to " + target);
    // Each target gets its own tree, as a loop left from the case before would fail the run
    // whatever the new link did.
    TempTree loop;
    loop.write("in/a/b/x.rs", "x");
    if (!loop.symlink(target, "in/a/b/loop", true))
      GTEST_SKIP() << "the system makes no links here";
    RunOptions options;
    options.cwd = loop.root();
    run({"in", "out", "rs"}, options);
    expect_outcome(1, "", os_error(kCodes.link_loop, "FilesystemLoop"));
  }
  tree.mkdir("in");
  // Where such links cannot be made or seen (Wine hides them), the walk
  // finds nothing all the same.
  (void)tree.symlink("two", "in/one");
  (void)tree.symlink("one", "in/two");
  run({"in", "out", "rs"});
  // Two links to each other are no directory: the walk passes them by.
  expect_outcome(0, "No matching files found in 'in'.\n", "");
}

TEST_F(CollectTest, DanglingLinkIsCollectedAndFailsWhenOpened) {
  tree.mkdir("in");
  if (!tree.symlink("nowhere", "in/dangling.rs")) {
    GTEST_SKIP() << "the system makes no links here, or hides the ones that lead nowhere (Wine)";
  }
  run({"in", "out", "rs"});
  expect_outcome(1, "", os_error(kCodes.missing_file, "NotFound"));
  // The link matches by its name, so the bundle is already created when opening the file fails; a
  // missing input directory, by contrast, creates no output.
  EXPECT_EQ(tree.read("out/" + kBundle), "");
}

TEST_F(CollectTest, ClosedStandardOutputNeverReachesTheBundle) {
  tree.write("in/a.rs", "a");
  RunOptions options;
  // On POSIX systems a newly opened file takes the lowest free descriptor. With standard output
  // closed that could be the bundle's, and the summary would then land after "a" in the bundle.
  options.close_stdout = true;
  run({"in", "out", "rs", "false"}, options);
  EXPECT_EQ(last.status, 0) << describe_last();
  EXPECT_EQ(last.err, "");
  EXPECT_EQ(tree.read("out/" + kBundle), "a\n\n");
}

TEST_F(CollectTest, StandardOutputWhoseReaderHasGoneIsAFailure) {
  tree.write("in/a.rs", "a");
  RunOptions options;
  // Unlike a standard output closed from the start, which still ends in status 0, a pipe that
  // nobody reads turns the run into a failure.
  options.stdout_reader_gone = true;
  run({"in", "out", "rs"}, options);
  // A script must never see success for a summary it did not receive.
  expect_outcome(1, "", os_error(kCodes.broken_pipe, "BrokenPipe"));
}

TEST_F(CollectTest, BundleInsideTheInputReadsWhatWasWrittenSoFar) {
  tree.write("in/a/first.clt", "first");
  run({"in", "in", "clt", "false"});
  ASSERT_EQ(last.status, 0) << describe_last();
  // The second run meets the bundle of the first; its block holds what
  // this run wrote before its turn.
  run({"in", "in", "clt", "false"});
  expect_outcome(0, summary(2, "in" + kSeparator + kBundle), "");
  const std::string bundle = tree.read("in/" + kBundle);
  const bool bundle_first = listing_order(tree.path("in"))[0] == kBundle;
  // If the bundle is listed first, it is still empty at its turn and adds just its two line feeds
  // before "first". Otherwise it already holds "first" and two line feeds, which are copied in and
  // followed by two more.
  EXPECT_EQ(bundle, bundle_first ? "\n\nfirst\n\n" : "first\n\nfirst\n\n\n\n");
}

// A file that is the bundle under another name (a hard link) is known by
// its identity, not its name, and reads what was written before its turn.
TEST_F(CollectTest, BundleUnderAnotherNameReadsWhatWasWrittenSoFar) {
  for (int i = 0; i < 6; ++i) tree.write("in/f" + std::to_string(i) + ".clt", std::to_string(i));
  run({"in", "out", "clt", "false"});
  ASSERT_EQ(last.status, 0) << describe_last();
  // Going through u8string marks the bytes as UTF-8; on Windows a path made from a plain string
  // would be read in the system's code page instead.
  const auto native = [](const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
  };
  std::error_code error;
  // The link can be made only now that the first run has created the bundle. From here on, both
  // names lead to one file, so the second run's writes show under either.
  std::filesystem::create_hard_link(native(tree.path("out/" + kBundle)),
                                    native(tree.path("in/mirror.clt")), error);
  if (error) GTEST_SKIP() << "no hard links here: " << error.message();

  run({"in", "out", "clt", "false"});
  expect_outcome(0, summary(7, "out" + kSeparator + kBundle), "");
  std::string expected;
  for (const std::string& name : listing_order(tree.path("in"))) {
    // The mirror's block is the expected text built so far, since reading the file now would give
    // the finished bundle. If f0 alone comes before it, "0\n\n" grows to "0\n\n0\n\n\n\n".
    expected += (name == "mirror.clt" ? expected : tree.read("in/" + name)) + "\n\n";
  }
  EXPECT_EQ(tree.read("out/" + kBundle), expected);
}

}  // namespace
}  // namespace collect::e2e
