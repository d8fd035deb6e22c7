// The writer's chain of open directories on a real tree: what it keeps and
// what it opens.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bundle/directory_chain.h"
#include "files/collected_files.h"
#include "platform/platform.h"

namespace collect {
namespace {

class DirectoryChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One tree for each case: the cases may run at once.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = (std::filesystem::path(::testing::TempDir()) / ("collect-chain-" + name)).string();
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(std::filesystem::path(root_) / "a" / "b");
    std::filesystem::create_directories(std::filesystem::path(root_) / "c");
    top_ = files_.add_root(root_);
    a_ = files_.add_directory(top_, "a", false);
    b_ = files_.add_directory(a_, "b", false);
    c_ = files_.add_directory(top_, "c", false);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string root_;
  CollectedFiles files_;
  DirectoryId top_{}, a_{}, b_{}, c_{};
};

TEST_F(DirectoryChainTest, EnterKeepsTheSharedLevelsAndOpensTheRest) {
  DirectoryChain chain;
  const platform::Directory& b = chain.enter(files_, b_);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(b.path(), platform::join_path(platform::join_path(root_, "a"), "b"));
  // Where the platform opens directories at all, every level is open.
  const bool opens = chain.at(0).directory.handle().is_open();
  for (std::size_t depth = 0; depth < chain.size(); ++depth) {
    EXPECT_EQ(chain.at(depth).directory.handle().is_open(), opens) << depth;
  }
  // The root stays open as it was: its handle is the same.
  const std::intptr_t root = chain.at(0).directory.handle().native();
  chain.enter(files_, c_);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain.at(0).directory.handle().native(), root);
  EXPECT_EQ(chain.top().id, c_);
  EXPECT_EQ(&chain.enter(files_, c_), &chain.top().directory);
}

TEST_F(DirectoryChainTest, DeepestOnWayNamesTheLevelsBelowIt) {
  DirectoryChain chain;
  std::vector<DirectoryId> below;
  EXPECT_FALSE(chain.deepest_on_way(files_, b_, below).has_value());
  chain.enter(files_, c_);
  EXPECT_EQ(chain.deepest_on_way(files_, b_, below), std::optional<std::size_t>(0));
  EXPECT_EQ(below, (std::vector<DirectoryId>{b_, a_}));
  EXPECT_EQ(chain.deepest_on_way(files_, c_, below), std::optional<std::size_t>(1));
  EXPECT_TRUE(below.empty());
}

TEST_F(DirectoryChainTest, ADirectoryThatCannotBeOpenedIsKnownByItsPath) {
  std::filesystem::remove_all(std::filesystem::path(root_) / "a");
  DirectoryChain chain;
  const platform::Directory& b = chain.enter(files_, b_);
  if (!chain.at(0).directory.handle().is_open()) {
    GTEST_SKIP() << "this platform reaches every directory by its path";
  }
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_TRUE(chain.at(0).directory.handle().is_open());
  EXPECT_FALSE(chain.at(1).directory.handle().is_open());
  EXPECT_FALSE(b.handle().is_open());
  EXPECT_EQ(b.path(), platform::join_path(platform::join_path(root_, "a"), "b"));
}

}  // namespace
}  // namespace collect
