#include <gtest/gtest.h>

#include "discovery/discovery.h"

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
      {"a.rs", true, "rs"}, {"archive.tar.gz", true, "gz"}, {"..rs", true, "rs"},
      {"end.", true, ""},   {".rs", false, ""},             {"plain", false, ""},
      {"..", false, ""},    {"", false, ""},                {"a.b.", true, ""},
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

}  // namespace
}  // namespace collect
