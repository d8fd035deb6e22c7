// The companion that names where a run stops, against collect itself on
// the same trees: each kind of failure at the start, in the middle and at
// the end of the walk.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/cli_fixture.h"

namespace collect::e2e {
namespace {

const std::string kNotUtf8 =
    "Error: Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }\n";

class DiagnoseTest : public CollectTest {
 protected:
  void expect_table(bool unprivileged);

  RunResult diagnose(std::vector<std::string> operands, RunOptions options = {}) {
    options.program = diagnose_binary();
    return run(std::move(operands), options);
  }

  // Five directories of two files each in `input`; the one at `position`
  // of the walk's order (0 first, 2 in the middle, 4 last) is where the
  // failure goes.
  std::string directory_at(const std::string& input, int position) {
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 2; ++j) {
        // Built a piece at a time: mingw's GCC 12 warns wrongly of overlap otherwise.
        std::string name = input;
        name.append("/d").append(std::to_string(i)).append("/f").append(std::to_string(j));
        name.append(".txt");
        tree.write(name, name + "\n");
      }
    }
    return listing_order(tree.path(input))[static_cast<std::size_t>(position)];
  }
};

// How to make one kind of failure in a directory of the tree, and what
// collect says of it.
struct FailureCase {
  const char* kind;
  const char* name;  // the entry made in the directory
  // Makes the entry at the path given; false where this system cannot.
  std::function<bool(const TempTree&, const std::string&)> make;
  std::string error;
  bool walk_fails;  // the walk stops there, before any bundle is made
  bool unprivileged = false;
  std::string offset_line = "";
};

std::vector<FailureCase> failure_cases() {
  const auto write = [](const std::string& contents, bool unreadable) {
    return [contents, unreadable](const TempTree& tree, const std::string& relative) {
      tree.write(relative, contents);
      return !unreadable || deny_access(tree.path(relative));
    };
  };
  const auto link = [](const std::string& target, bool directory) {
    return [target, directory](const TempTree& tree, const std::string& relative) {
      return tree.symlink(target, relative, directory);
    };
  };
  return {
      {"not UTF-8", "bad.txt", write("caf\xc3\xa9 \xff\xfe tail\n", false), kNotUtf8, false, false,
       "The first sequence that is not UTF-8 starts at byte 6 (the file's first byte is byte "
       "0).\n"},
      {"unreadable", "secret.txt", write("secret\n", true), os_error(13, "PermissionDenied"), false,
       true},
      {"not a regular file", "fifo.txt",
       [](const TempTree& tree, const std::string& relative) {
         return make_fifo(tree.path(relative));
       },
       "Error: Error { kind: InvalidInput, message: \"not a regular file\" }\n", false},
      {"a loop", "up", link("..", true), os_error(kCodes.link_loop, "FilesystemLoop"), true},
      {"a dangling link", "gone.txt", link("nowhere", false),
       os_error(kCodes.missing_file, "NotFound"), false},
      {"an unlistable directory", "locked",
       [](const TempTree& tree, const std::string& relative) {
         tree.write(relative + "/inside.txt", "inside\n");
         return deny_access(tree.path(relative));
       },
       os_error(13, "PermissionDenied"), true, true},
  };
}

// Each case of the table that needs another user or not, as `unprivileged`
// says, at each place in the walk; the kinds this system cannot make are
// told, and skip the test only where none of them could be made.
void DiagnoseTest::expect_table(bool unprivileged) {
  if (unprivileged) {
    if (const auto why = why_unprivileged_runs_cannot_work(tree.root())) GTEST_SKIP() << *why;
  }
  std::vector<std::string> not_made;
  int runs = 0;
  for (const FailureCase& c : failure_cases()) {
    if (c.unprivileged != unprivileged) continue;
    for (const int position : {0, 2, 4}) {
      SCOPED_TRACE(std::string(c.kind) + " in the directory at " + std::to_string(position));
      const std::string input = "in" + std::to_string(runs++);
      const std::string directory = directory_at(input, position);
      const std::string relative = input + "/" + directory + "/" + c.name;
      if (!c.make(tree, relative)) {
        not_made.push_back(c.kind);
        break;
      }
      RunOptions options;
      options.unprivileged = c.unprivileged;
      const std::string output = "out" + input;
      run({input, output, "txt"}, options);
      expect_outcome(1, "", c.error);
      if (c.walk_fails) {
        EXPECT_FALSE(tree.exists(output)) << describe_last();
      } else {
        EXPECT_EQ(tree.read(output + "/" + kBundle), blocks_before(input, relative))
            << describe_last();
      }
      diagnose({input, "txt"}, options);
      expect_outcome(1, input + kSeparator + directory + kSeparator + c.name + "\n",
                     c.error + c.offset_line);
    }
  }
  std::string untried;
  for (const std::string& kind : not_made) untried += (untried.empty() ? "" : ", ") + kind;
  if (static_cast<std::size_t>(runs) == not_made.size()) {
    GTEST_SKIP() << "this system can make none of these kinds: " << untried;
  }
  if (!untried.empty())
    std::cout << "kinds this system cannot make, not tried: " << untried << "\n";
}

TEST_F(DiagnoseTest, NamesTheFileOrDirectoryWhereCollectStops) { expect_table(false); }

TEST_F(DiagnoseTest, NamesWhatAnotherUserMayNotReadOrList) { expect_table(true); }

TEST_F(DiagnoseTest, SaysSoWhereNothingFailsAndChangesNothing) {
  directory_at("in", 0);
  tree.write("in/d1/other.rs", "fn main() {}\n");
  tree.write("in/d2/latin1.md", "caf\xe9\n");
  diagnose({"in", "txt,rs"});
  expect_outcome(0, "Nothing fails: 11 matching files in 'in' read and checked.\n", "");
  diagnose({"in", "md5"});
  expect_outcome(0, "Nothing fails: 0 matching files in 'in' read and checked.\n", "");
  EXPECT_EQ(listing_order(tree.root()), std::vector<std::string>{"in"});

  diagnose({"missing"});
  expect_outcome(1, "missing\n", os_error(kCodes.missing_input, "NotFound"));
  diagnose({"in", "md"});
  expect_outcome(1, "in" + kSeparator + "d2" + kSeparator + "latin1.md\n",
                 kNotUtf8 +
                     "The first sequence that is not UTF-8 starts at byte 3 (the file's first "
                     "byte is byte 0).\n");
  // A large file is read a piece at a time, and its offset counted across
  // the pieces.
  tree.write("big/big.txt", std::string((8 << 20) + 12345, 'a') + "\xff\n");
  diagnose({"big", "txt"});
  expect_outcome(1, "big" + kSeparator + "big.txt\n",
                 kNotUtf8 +
                     "The first sequence that is not UTF-8 starts at byte 8400953 (the file's "
                     "first byte is byte 0).\n");
  diagnose({});
  expect_outcome(2, "",
                 "Usage: collect <dir_input> [extensions] [opt_show_headers]\nExample: collect "
                 "./input rs,txt\n");
}

}  // namespace
}  // namespace collect::e2e
