#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "discovery/discovery.h"
#include "platform/platform.h"
#include "test_support.h"

namespace collect {
namespace {

TEST(ParseExtensionList, SplitsTrimsAndDropsEmptyPieces) {
  struct Case {
    std::string text;
    ExtensionList entries;
  };
  const Case cases[] = {
      {"rs,txt,svg", {"rs", "txt", "svg"}},
      {" rs , txt ,, svg,", {"rs", "txt", "svg"}},
      {",, ,\t,", {}},
      {"", {}},
      {"\xc2\xa0md\xe3\x80\x80", {"md"}},
      {".rs,RS,rs", {".rs", "RS", "rs"}},
      {"tar gz, a.b", {"tar gz", "a.b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_extension_list(c.text), c.entries);
  }
}

TEST(ExtensionOf, TakesWhatFollowsTheLastDotThatDoesNotStartTheName) {
  struct Case {
    std::string name;
    bool has;
    std::string extension;
  };
  const Case cases[] = {
      {"a.rs", true, "rs"}, {"archive.tar.gz", true, "gz"},
      {"..rs", true, "rs"}, {"end.", true, ""},
      {".rs", false, ""},   {"plain", false, ""},
      {"..", false, ""},    {"", false, ""},
      {"a.b.", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Extension extension = extension_of(c.name);
    EXPECT_EQ(extension.has, c.has);
    EXPECT_EQ(extension.text, c.extension);
  }
}

TEST(HasListedExtension, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string name;
    ExtensionList list;
    bool listed;
  };
  const Case cases[] = {
      {"a.rs", {"RS"}, true},
      {"B.Rs", {"rS"}, true},
      {"a.rs", {".rs"}, false},
      {"a.rs", {}, false},
      {"a.\xc3\xa9", {"\xc3\x89"}, false},  // É and é differ: only ASCII folds
      {"a.\xc3\xa9", {"\xc3\xa9"}, true},
      {"archive.tar.gz", {"tar.gz"}, false},
      {"archive.tar.gz", {"gz"}, true},
      {".rs", {"rs"}, false},
      {"end.", {"rs", "txt"}, false},
      {"a.\xff", {"\xff"}, false},  // an extension that is not text never matches
      {"\xff.rs", {"rs"}, true},    // bytes elsewhere in the name do not matter
      {"a.rs", {"txt", "svg", "rs"}, true},
      {"a.r", {"rs"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_listed_extension(c.name, c.list), c.listed);
  }
}

TEST(CollectedFiles, GivesBackEachFileWithThePathTheWalkJoined) {
  CollectedFiles files;
  files.append("loose/kept.rs");
  const DirectoryId root = files.add_root("in");
  const DirectoryId sub = files.add_directory(root, "sub", false);
  files.add_file(sub, "a.rs", false);
  files.add_file(root, "b.rs", true);
  std::vector<std::string> paths;
  for (const CollectedFile& file : files) paths.push_back(files.path(file));
  EXPECT_EQ(paths,
            (std::vector<std::string>{"loose/kept.rs",
                                      platform::join_path(platform::join_path("in", "sub"), "a.rs"),
                                      platform::join_path("in", "b.rs")}));
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files.depth(sub), 1u);
  EXPECT_FALSE(files.through_link(sub));
  EXPECT_TRUE(files.through_link(root));
}

TEST(CollectedFiles, PathsOfVeryDeepDirectoriesNeedNoRecursion) {
  CollectedFiles files;
  DirectoryId directory = files.add_root("r");
  std::string expected = "r";
  const std::string level = platform::join_path("r", "d").substr(1);  // a separator and the name
  for (int i = 0; i < 100000; ++i) {
    directory = files.add_directory(directory, "d", false);
    expected += level;
  }
  files.add_file(directory, "x.rs", false);
  EXPECT_EQ(files.path(*files.begin()), platform::join_path(expected, "x.rs"));
}

}  // namespace
}  // namespace collect

namespace collect {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed afterwards.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("collect-walk-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << relative;
  }

  // The files under `dir` in depth-first listing order, joined from `base`.
  std::vector<std::string> expected(const fs::path& dir, const std::string& base,
                                    bool (*keep)(const fs::path&)) {
    std::vector<std::string> paths;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      const std::string path = platform::join_path(base, entry.path().filename().string());
      if (entry.is_directory()) {
        const std::vector<std::string> below = expected(entry.path(), path, keep);
        paths.insert(paths.end(), below.begin(), below.end());
      } else if (keep(entry.path())) {
        paths.push_back(path);
      }
    }
    return paths;
  }

  std::vector<std::string> paths_of(const CollectedFiles& files) {
    std::vector<std::string> paths;
    for (const CollectedFile& file : files) paths.push_back(files.path(file));
    return paths;
  }

  fs::path root_;
};

TEST_F(WalkTest, AppendsMatchesDepthFirstWithPathsJoinedFromTheOperand) {
  for (const char* name :
       {"in/a.rs", "in/B.TXT", "in/skip.md", "in/sub/c.rs", "in/sub/deeper/d.txt",
        "in/x.rs/inside.rs", "in/.rs", "in/sub/e.rs.bak"}) {
    write(name);
  }
  const std::string operand = (root_ / "in").string() + "/./";
  CollectedFiles files;
  ASSERT_OK(collect_files(operand, parse_extension_list("rs,txt"), files));
  const auto listed = [](const fs::path& p) {
    return has_listed_extension(p.filename().string(), {"rs", "txt"});
  };
  const std::vector<std::string> want = expected(root_ / "in", operand, listed);
  EXPECT_EQ(want.size(), 5u);
  EXPECT_EQ(paths_of(files), want);
}

TEST_F(WalkTest, FailureKeepsWhatWasAppendedBefore) {
  write("in/d/a.rs");
  write("in/d/e/b.rs");
  std::error_code error;
  fs::create_directory_symlink("..", root_ / "in/d/e/loop", error);
  if (error) GTEST_SKIP() << "the system makes no links here: " << error.message();
  CollectedFiles files;
  files.append(platform::join_path("earlier", "kept.rs"));
  const Status walked = collect_files((root_ / "in").string(), {"rs"}, files);
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(failure_kind(walked.failure()), FailureKind::FilesystemLoop);
  ASSERT_GE(files.size(), 1u);
  EXPECT_EQ(files.path(*files.begin()), platform::join_path("earlier", "kept.rs"));
  // What the walk met before the loop stays: a.rs when it lists before e,
  // and b.rs when it lists before the link.
  std::size_t met = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(root_ / "in/d")) {
    if (entry.path().filename() == "a.rs") ++met;
    if (entry.path().filename() != "e") continue;
    for (const fs::directory_entry& inner : fs::directory_iterator(root_ / "in/d/e")) {
      if (inner.path().filename() == "loop") break;
      ++met;
    }
    break;
  }
  EXPECT_EQ(files.size(), 1 + met);
}

TEST_F(WalkTest, EmptyDirectoryAndEmptyOperand) {
  fs::create_directories(root_ / "empty");
  CollectedFiles files;
  ASSERT_OK(collect_files((root_ / "empty").string(), {"rs"}, files));
  EXPECT_TRUE(files.empty());
  const Status empty = collect_files("", {"rs"}, files);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.failure(), IoFailure::os(platform::not_found_code()));
}

}  // namespace
}  // namespace collect
