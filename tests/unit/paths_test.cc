/*
 * Tables of paths pin how platform::join_path and platform::parent_path treat separators, dots and
 * roots, row by row, without touching the file system.
 */
#include <gtest/gtest.h>

#include <optional>

#include "platform/platform.h"

namespace collect {
namespace {

TEST(JoinPath, AddsOneSeparatorUnlessTheBaseEndsWithOne) {
  struct Case {
    std::string base;
    std::string name;
    std::string joined;
  };
  const Case cases[] = {
      {"", "a", "a"},       {"dir", "a", "dir/a"}, {"dir/", "a", "dir/a"},
      {"dir//", "a", "dir//a"}, {"/", "a", "/a"},  {"a\\b", "c", "a\\b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::join_path(c.base, c.name), c.joined);
}

TEST(ParentPath, DropsTheLastComponentWithItsSeparatorsAndDots) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  };
  // An empty parent and no parent are different answers: "a" gives "", while "/" and "///" give
  // nullopt because nothing lies above a root.
  const Case cases[] = {
      {"a", ""},           {"a/b", "a"},         {"a/b/", "a"},       {"a//b//", "a"},
      {"a/./b", "a"},      {"a/b/.", "a"},       {"/a", "/"},         {"/", std::nullopt},
      {"///", std::nullopt}, {"./a", ""},       {"../a", ".."},      {"/a/b", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<std::string_view> parent = platform::parent_path(c.path);
    // An ASSERT ends the test on a mismatch, so the dereference of c.parent below cannot meet an
    // empty optional.
    ASSERT_EQ(parent.has_value(), c.parent.has_value());
    if (parent) {
      EXPECT_EQ(*parent, *c.parent);
    }
  }
}

}  // namespace
}  // namespace collect
