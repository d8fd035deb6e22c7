// Whole-program cases of the Windows program: exact command lines as
// CreateProcessW hands them over, extended-length paths and names that are
// not text. Under Wine, where it differs from Windows, the comments say so.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include "common/text.h"
#include "e2e/cli_fixture.h"
#include "e2e/process_win32.h"

namespace collect::e2e {
namespace {

class WindowsCommandLine : public CollectTest {
 protected:
  void run_line(const std::string& arguments) {
    RunOptions options;
    options.cwd = tree.root();
    last_args = {"(command line) " + arguments};
    last_options = options;
    last = run_command_line(arguments, options);
  }
};

TEST_F(WindowsCommandLine, OperandsFollowTheQuotingRules) {
  tree.write("in/a.md", "a");
  tree.write("sp ace/b.md", "b");
  struct Case {
    std::string arguments;
    std::string out;
  };
  const Case cases[] = {
      {"i\"n\" out rs", "No matching files found in 'in'.\n"},
      {"\"sp ace\"  \t out rs", "No matching files found in 'sp ace'.\n"},
      {"in\\\\ out rs", "No matching files found in 'in\\\\'.\n"},    // backslashes before no quote
      {"\"in\\\\\" out rs", "No matching files found in 'in\\'.\n"},  // 2n backslashes and a quote
      {"in out \"\"", "No matching files found in 'in'.\n"},          // "" is an empty operand
      {"in out rs false \"open", "No matching files found in 'in'.\n"},  // an open quote at the end
      {"in out \"rs,x\\\"y\"", "No matching files found in 'in'.\n"},  // 2n+1 backslashes: a quote
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    run_line(c.arguments);
    expect_outcome(0, c.out, "");
  }
  run_line("in out \"m\"\"d\" false");  // a doubled quote inside a quoted part
  expect_outcome(0, "No matching files found in 'in'.\n", "");
  run_line("in out \"a\\\"b, md\" false");
  expect_outcome(0, summary(1, "out\\" + kBundle), "");
  EXPECT_EQ(tree.read("out/" + kBundle), "a\n\n");
}

TEST_F(WindowsCommandLine, ProgramNameIsTheFirstWordWithoutQuotes) {
  RunOptions options;
  options.cwd = tree.root();
  last = run_exact_command_line("\"my dir\\\\\"x only", options);
  expect_outcome(1, "",
                 "Usage: my dir\\\\x <dir_input> <dir_output> <extensions> [opt_show_headers]\n"
                 "Example: my dir\\\\x ./input ./output rs,txt true\n");
}

TEST_F(WindowsCommandLine, EmptyCommandLineNamesTheModule) {
  RunOptions options;
  options.cwd = tree.root();
  last = run_exact_command_line("", options);
  std::string module = collect_binary();
  for (char& c : module) {
    if (c == '/') c = '\\';
  }
  if (module[0] == '\\') module = "Z:" + module;  // Wine shows the Unix root as Z:
  expect_outcome(1, "",
                 "Usage: " + module +
                     " <dir_input> <dir_output> <extensions> [opt_show_headers]\n"
                     "Example: " +
                     module + " ./input ./output rs,txt true\n");
}

TEST_F(WindowsCommandLine, EmptyOperandIsPathNotFound) {
  run_line("\"\" out");
  expect_outcome(1, "", os_error(3, "NotFound"));
}

TEST_F(WindowsCommandLine, UnpairedSurrogateIsRefused) {
  run_line("in\xed\xa0\x80 out");
  expect_outcome(
      1, "", "Error: Error { kind: InvalidInput, message: \"command line is not valid UTF-8\" }\n");
}

TEST_F(CollectTest, HeadersShowExtendedLengthPaths) {
  tree.write("in/a.rs", "a");
  run({"in", "out", "rs"});
  expect_outcome(0, summary(1, "out\\" + kBundle), "");
  const std::string bundle = tree.read("out/" + kBundle);
  EXPECT_EQ(bundle.rfind("-------------------------------------------\n--- \\\\?\\", 0), 0u)
      << bundle;
  EXPECT_EQ(bundle, block(canonical("in/a.rs"), "a"));
}

TEST_F(CollectTest, MissingDriveRunsOutOfParents) {
  tree.write("in/a.rs", "a");
  // Each directory up the chain is not found, down to the drive itself.
  run({"in", "Q:\\no\\such\\place"});
  expect_outcome(
      1, "", "Error: Error { kind: Uncategorized, message: \"failed to create whole tree\" }\n");
}

TEST_F(CollectTest, PathsLongerThan260AreCollectedInFull) {
  // Wine's GetFinalPathNameByHandleW fails (234) once the path behind it is
  // this long, so the run keeps headers off.
  const std::string level(60, 'L');
  std::string relative = "in";
  tree.mkdir("in");
  for (int i = 0; i < 5; ++i) {
    relative += "/" + level;
    std::string path = "\\\\?\\" + tree.path(relative);
    const std::u16string wide = wtf8_to_utf16(path);
    ASSERT_TRUE(CreateDirectoryW(reinterpret_cast<const wchar_t*>(wide.c_str()), nullptr));
  }
  const std::string file = "\\\\?\\" + tree.path(relative + "/deep.txt");
  const std::u16string wide = wtf8_to_utf16(file);
  const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_WRITE,
                                    0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(handle, "deep", 4, &written, nullptr);
  CloseHandle(handle);
  ASSERT_GT(tree.path(relative + "/deep.txt").size(), 300u);
  run({tree.path("in"), "out", "txt", "false"});
  expect_outcome(0, summary(1, "out\\" + kBundle), "");
  EXPECT_EQ(tree.read("out/" + kBundle), "deep\n\n");
}

}  // namespace
}  // namespace collect::e2e
