#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/win_rules.h"
#include "test_support.h"

namespace collect {
namespace {

// Lets the cases be written as narrow strings: the line goes to UTF-16 for the splitter and each
// argument comes back. WTF-8 is used both ways because it can also carry unpaired surrogates.
std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> out;
  for (const std::u16string& arg : win::split_command_line(wtf8_to_utf16(line))) {
    out.push_back(utf16_to_wtf8(arg));
  }
  return out;
}

TEST(SplitCommandLine, FollowsTheStartUpQuotingRules) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  // Quotes group but do not separate, so a"b c"d is the single argument "ab cd". Runs of blanks,
  // also at the end, make no empty arguments; only a quoted part does, as in p "". Entry 0 follows
  // its own rule: a backslash before a quote does not escape it there, while in later entries a\"b
  // yields a"b.
  const Case cases[] = {
      {"", {}},
      {"prog", {"prog"}},
      {"prog a b", {"prog", "a", "b"}},
      {"prog  \t a\t\tb  ", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
      {"C:\\dir\\\"q\"\\x.exe a", {"C:\\dir\\q\\x.exe", "a"}},  // entry 0: backslashes literal
      {"p \"\"", {"p", ""}},
      {"p \"\" \"\"", {"p", "", ""}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},  // doubled quote inside a quoted part
      {"p \"a\"\"\"", {"p", "a\""}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},  // 2n backslashes + quote: n, quote toggles
      {"p a\\\"b", {"p", "a\"b"}},          // 2n+1 backslashes + quote: n and a quote
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},  // backslashes before no quote stay
      {"p \"open", {"p", "open"}},
      {"p \"", {"p", ""}},  // an open quote at the end still counts
      {"p \"a\tb\"", {"p", "a\tb"}},
      {" p a", {"", "p", "a"}},  // entry 0 ends at the first blank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split(c.line), c.args);
  }
}

TEST(WindowsJoinPath, HandlesSeparatorsDrivesAndExtendedLengthForms) {
  struct Case {
    std::string base;
    std::string joined;  // base joined with "n"
  };
  const Case cases[] = {
      {"", "n"},
      {"dir", "dir\\n"},
      {"dir\\", "dir\\n"},
      {"dir/", "dir/n"},
      {"C:", "C:n"},
      {"c:", "c:n"},
      {"C:\\", "C:\\n"},
      {"1:", "1:\\n"},
      {"\\\\?\\C:\\a\\\\b\\", "\\\\?\\C:\\a\\b\\n"},
      {"\\\\?\\C:", "\\\\?\\C:\\n"},
      {"\\\\?\\C:/a/b", "\\\\?\\C:\\a/b\\n"},
      {"\\\\?\\UNC\\srv\\share", "\\\\?\\UNC\\srv\\share\\n"},
      {"\\\\?\\UNC\\srv\\share\\\\d\\", "\\\\?\\UNC\\srv\\share\\d\\n"},
      {"\\\\?\\Volume{x}\\d", "\\\\?\\Volume{x}\\d\\n"},
      {"\\\\?\\C:u\\a", "\\\\?\\C:u\\a\\n"},  // no drive: the prefix runs to the backslash
      {"\\\\server\\share", "\\\\server\\share\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // A fresh string for each case keeps one result from reaching the next.
    std::string out;
    win::join_path(c.base, "n", out);
    EXPECT_EQ(out, c.joined);
  }
}

TEST(WindowsParentPath, StopsAtRootsAndPrefixes) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"a", ""},
      {"a\\b", "a"},
      {"a/b/", "a"},
      {"a\\.\\b", "a"},
      {"C:\\a", "C:\\"},
      {"C:\\a\\b\\", "C:\\a"},
      {"C:a", "C:"},
      {"\\a", "\\"},
      {"C:", std::nullopt},
      {"C:\\", std::nullopt},
      {"\\", std::nullopt},
      {"\\\\srv\\share", std::nullopt},
      {"\\\\srv\\share\\", std::nullopt},
      {"\\\\srv\\share\\d", "\\\\srv\\share\\"},
      {"\\\\?\\C:\\", std::nullopt},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\"},
      {"\\\\?\\UNC\\srv\\share", std::nullopt},
      {"\\\\.\\COM1", std::nullopt},
      {"fresh\\.", "fresh"},
      {"fresh/./", "fresh"},
      {"a\\b\\.", "a\\b"},
      {".", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<std::string_view> parent = win::parent_path(c.path);
    ASSERT_EQ(parent.has_value(), c.parent.has_value());
    if (parent) {
      EXPECT_EQ(*parent, *c.parent);
    }
  }
}

TEST(PreparePath, KeepsShortAbsoluteFormsAndPrefixesTheRest) {
  // Plays the system's part with a fixed current directory, C:\cwd, so the results do not depend
  // on where the test runs. The path "fail" gives an error on demand.
  const win::FullPathFn full_path = [](const std::u16string& path) -> Result<std::u16string> {
    if (path == u"fail") return IoFailure::os(123);
    if (path.starts_with(u"\\\\")) return path;
    if (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') return path;
    if (path.size() >= 2 && path[1] == u':') return u"C:\\" + path.substr(2);
    return u"C:\\cwd\\" + path;
  };
  struct Case {
    std::u16string path;
    std::u16string prepared;
  };
  // Long enough that even an absolute path has to take the extended-length prefix.
  const std::u16string long_name(250, u'x');
  const Case cases[] = {
      {u"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},
      {u"\\??\\C:\\x", u"\\??\\C:\\x"},
      {u"C:", u"C:"},
      {u"C:\\x", u"C:\\x"},
      {u"C:/x", u"C:/x"},
      {u"\\\\srv\\share\\x", u"\\\\srv\\share\\x"},
      {u"//srv/share", u"//srv/share"},
      {u"rel\\x", u"\\\\?\\C:\\cwd\\rel\\x"},
      {u"C:rel", u"\\\\?\\C:\\rel"},
      {u"C:\\" + long_name, u"\\\\?\\C:\\" + long_name},
      {u"\\\\srv\\" + long_name, u"\\\\?\\UNC\\srv\\" + long_name},
      {u"\\\\.\\" + long_name, u"\\\\?\\" + long_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_wtf8(c.path));
    const Result<std::u16string> prepared = win::prepare_path(c.path, full_path);
    ASSERT_OK(prepared);
    EXPECT_EQ(prepared.value(), c.prepared);
  }
  const Result<std::u16string> failed = win::prepare_path(u"fail", full_path);
  ASSERT_FALSE(failed.ok());
  // The error of the passed function comes back unchanged.
  EXPECT_EQ(failed.failure(), IoFailure::os(123));
}

TEST(WindowsDriveRoot, IsADriveLettersRootAndNothingElse) {
  const struct {
    std::u16string_view path;
    std::optional<std::u16string> root;
  } cases[] = {
      {u"C:\\", u"C:\\"},
      {u"d:\\tree\\below", u"d:\\"},
      {u"\\\\?\\Z:\\tree", u"Z:\\"},
      {u"\\\\server\\share\\tree", std::nullopt},
      {u"\\\\?\\UNC\\server\\share", std::nullopt},
      {u"\\\\.\\C:\\tree", std::nullopt},
      {u"\\\\?\\Volume{0a1b}\\tree", std::nullopt},
      {u"\\\\?\\GLOBALROOT\\Device\\X", std::nullopt},
      {u"\\\\?\\C:/tree", std::nullopt},
      {u"C:tree", std::nullopt},
      {u"1:\\tree", std::nullopt},
      {u"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::drive_root(c.path), c.root) << utf16_to_wtf8(c.path);
  }
}

// The published classification of Windows error codes, row by row; every
// code not listed is Uncategorized.
TEST(WindowsCodes, ClassifyEveryRowOfTheTableAndNothingElse) {
  struct Row {
    FailureKind kind;
    std::vector<int> codes;
  };
  const Row table[] = {
      {FailureKind::NotFound, {2, 3, 15, 53, 67}},
      {FailureKind::PermissionDenied, {5, 10013}},
      {FailureKind::ConnectionRefused, {10061}},
      {FailureKind::ConnectionReset, {10054}},
      {FailureKind::HostUnreachable, {1232, 10065}},
      {FailureKind::NetworkUnreachable, {1231, 10051}},
      {FailureKind::ConnectionAborted, {10053}},
      {FailureKind::NotConnected, {10057}},
      {FailureKind::AddrInUse, {10048}},
      {FailureKind::AddrNotAvailable, {10049}},
      {FailureKind::NetworkDown, {10050}},
      {FailureKind::BrokenPipe, {109, 232}},
      {FailureKind::AlreadyExists, {80, 183}},
      {FailureKind::WouldBlock, {10035}},
      {FailureKind::NotADirectory, {267}},
      {FailureKind::IsADirectory, {336}},
      {FailureKind::DirectoryNotEmpty, {145}},
      {FailureKind::ReadOnlyFilesystem, {19}},
      {FailureKind::FilesystemLoop, {1921}},
      {FailureKind::InvalidInput, {87, 10022}},
      {FailureKind::TimedOut,
       {121, 258, 594, 995, 1053, 1121, 1460, 5910, 7012, 7040, 8014, 8226, 9705, 10060, 13805,
        15402, 15403}},
      {FailureKind::StorageFull, {39, 112}},
      {FailureKind::NotSeekable, {132}},
      {FailureKind::QuotaExceeded, {1295, 10069}},
      {FailureKind::FileTooLarge, {223}},
      {FailureKind::ResourceBusy, {170}},
      {FailureKind::Deadlock, {1131}},
      {FailureKind::CrossesDevices, {17}},
      {FailureKind::TooManyLinks, {1142}},
      {FailureKind::InvalidFilename, {123, 161, 206}},
      {FailureKind::Unsupported, {120}},
      {FailureKind::OutOfMemory, {8, 14}},
  };
  // Collects the codes of all rows, so that the sweep below knows which ones to leave out.
  std::map<int, FailureKind> listed;
  for (const Row& row : table) {
    for (int code : row.codes) {
      SCOPED_TRACE(code);
      // emplace does not overwrite, so second is false when a code stands in two rows; without
      // this check a contradictory table could hide behind its first entry.
      EXPECT_TRUE(listed.emplace(code, row.kind).second) << "listed twice";
      EXPECT_EQ(failure_kind_name(win::classify_code(code)), failure_kind_name(row.kind));
    }
  }
  // The sweep runs past 15403, the largest code in the table, and starts below zero.
  for (int code = -1; code <= 20000; ++code) {
    if (listed.count(code) == 0 && win::classify_code(code) != FailureKind::Uncategorized) {
      ADD_FAILURE() << "code " << code << " is not in the table but classifies as "
                    << failure_kind_name(win::classify_code(code));
    }
  }
  EXPECT_EQ(win::classify_code(INT32_MIN), FailureKind::Uncategorized);
  // The low 16 bits are 2, which alone would be NotFound, so this fails if the code is cut to 16
  // bits before the lookup.
  EXPECT_EQ(win::classify_code(0x10000002), FailureKind::Uncategorized);
}

TEST(ConsoleChunks, NeverCutACharacter) {
  const std::string euro = "\xe2\x82\xac";
  std::string text;
  for (int i = 0; i < 3000; ++i) text += euro;  // 9000 bytes
  const std::vector<std::string_view> chunks = win::console_chunks(text);
  std::string joined;
  for (std::string_view chunk : chunks) {
    // 4096 is no multiple of 3, so a cut at the limit would split a euro sign: the largest chunk
    // that fits is 1365 signs, or 4095 bytes, and the 9000 bytes need at least three chunks.
    EXPECT_LE(chunk.size(), 4096u);
    EXPECT_EQ(chunk.size() % 3, 0u);
    joined += chunk;
  }
  // Joined in order, the chunks must give the text back with nothing lost or repeated.
  EXPECT_EQ(joined, text);
  EXPECT_EQ(win::console_chunks("short").size(), 1u);
  // Empty text gives no chunk at all, not one empty chunk.
  EXPECT_TRUE(win::console_chunks("").empty());
}

TEST(LineBuffer, SendsWholeLinesAtOnceAndHoldsTheRest) {
  std::vector<std::string> sent;
  const auto sink = [&](std::string_view text) -> Status {
    // Stores a copy, because the view may point into storage that the buffer reuses after the
    // call.
    sent.emplace_back(text);
    return {};
  };
  // With room for 8 bytes, the first line of 19 still goes out as a single write. Later "de" and
  // "fghij" make 7 and are held, but 10 more bytes do not fit behind them.
  win::LineBuffer buffer(8);
  ASSERT_OK(buffer.write("Collected 3 files.\n", sink));
  ASSERT_OK(buffer.write("ab", sink));          // held
  ASSERT_OK(buffer.write("c\nde", sink));       // "abc\n" goes, "de" held
  ASSERT_OK(buffer.write("fghij", sink));       // still fits: "defghij" held
  ASSERT_OK(buffer.write("0123456789", sink));  // does not fit: what is held goes, then this
  ASSERT_OK(buffer.flush(sink));
  ASSERT_OK(buffer.flush(sink));  // nothing left: no write
  EXPECT_EQ(sent,
            (std::vector<std::string>{"Collected 3 files.\n", "abc\n", "defghij", "0123456789"}));

  // A failing write comes back to the caller.
  win::LineBuffer failing(8);
  // The newline makes write call the sink at once, so the error shows up here and not at a later
  // flush.
  const Status status =
      failing.write("line\n", [](std::string_view) -> Status { return IoFailure::os(232); });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure(), IoFailure::os(232));
}

}  // namespace
}  // namespace collect
