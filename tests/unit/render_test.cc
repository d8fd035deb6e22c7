/*
 * Pins the exact text in which failures and their messages are shown. quote_message puts a message
 * in double quotes, keeps printable characters of any script and escapes the rest, while
 * render_failure picks its form by how the IoFailure was made: with a fixed message or as a bare
 * kind. The comparisons are byte for byte, so a change in spacing or escaping fails here.
 */
#include <gtest/gtest.h>

#include "main/render.h"
#include "platform/platform.h"

namespace collect {
namespace {

TEST(QuoteMessage, EscapesLikeADebugString) {
  struct Case {
    std::string message;
    std::string quoted;
  };
  const Case cases[] = {
      {"File not found.", "\"File not found.\""},
      {"it's", "\"it's\""},
      {"a\\b \"c\"", "\"a\\\\b \\\"c\\\"\""},
      {std::string("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\xa0", "\"\\u{a0}\""},             // no-break space: Zs
      {"e\xcc\x81", "\"e\\u{301}\""},          // combining acute: Grapheme_Extend
      {"\xe2\x80\x8b", "\"\\u{200b}\""},       // zero width space: Cf
      {"\xe2\x80\xa8", "\"\\u{2028}\""},       // line separator: Zl
      {"\xef\xbf\xbe", "\"\\u{fffe}\""},       // noncharacter: Cn
      {"\xee\x80\x80", "\"\\u{e000}\""},       // private use: Co
      {"\xf3\xa0\x80\x81", "\"\\u{e0001}\""},  // language tag: Cf
      {"\xe2\x80\x8d", "\"\\u{200d}\""},       // ZWJ: Cf and Grapheme_Extend
      {"\xe3\x80\x80", "\"\\u{3000}\""},       // ideographic space
      {"caf\xc3\xa9 \xd0\x96 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xd0\x96 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"\xe0\xa4\x95\xe0\xa4\xbf", "\"\xe0\xa4\x95\xe0\xa4\xbf\""},  // spacing mark prints
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    // The trace shows the expected text because the message itself may hold control bytes.
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote_message(c.message), c.quoted);
  }
}

TEST(RenderFailure, ShowsEachFormWithItsFields) {
  EXPECT_EQ(render_failure(IoFailure::fixed(FailureKind::InvalidData, kNotUtf8Message)),
            "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
  EXPECT_EQ(render_failure(IoFailure::fixed(FailureKind::WriteZero, kWriteZeroMessage)),
            "Error { kind: WriteZero, message: \"failed to write whole buffer\" }");
  EXPECT_EQ(render_failure(IoFailure::fixed(FailureKind::Uncategorized, kWholeTreeMessage)),
            "Error { kind: Uncategorized, message: \"failed to create whole tree\" }");
  // A bare failure carries no message, so only its kind is shown.
  EXPECT_EQ(render_failure(IoFailure::bare(FailureKind::OutOfMemory)), "Kind(OutOfMemory)");
}

}  // namespace
}  // namespace collect
