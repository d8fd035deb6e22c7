/*
 * Checks the text helpers on byte strings chosen at the edges of what UTF-8, white space and
 * UTF-16 allow. Whole-text validation is tested first against a fixed table, and then serves as
 * the reference for the three checkers that take text in pieces. Those run over one shared list of
 * texts, cut at every step from one byte to the full length, so that each character falls across a
 * cut somewhere. An answer that depends on where the text was cut is a failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/text.h"

namespace collect {
namespace {

// The bytes are a std::string so that a case can hold a NUL: built from a bare literal, "a\0b"
// would end after the "a".
struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

// Cases sit on both sides of each limit: f4 8f bf bf is U+10FFFF, the last scalar, and f4 90 80 80
// would be one past it. The overlong forms ending in af would all decode to "/" if their length
// were not checked.
TEST(Utf8Validation, AcceptsWellFormedAndRejectsEveryIllFormedSequence) {
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii", "plain text\n", true},
      {"two bytes", "\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"highest scalar", "\xf4\x8f\xbf\xbf", true},
      {"nul", std::string("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong two-byte lead", "\xc1\xbf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false},
      {"surrogate high", "\xed\xa0\x80", false},
      {"surrogate low", "\xed\xbf\xbf", false},
      {"above 10FFFF", "\xf4\x90\x80\x80", false},
      {"lead F5", "\xf5\x80\x80\x80", false},
      {"byte FF", "\xff", false},
      {"truncated two", "\xc3", false},
      {"truncated three", "\xe2\x82", false},
      {"truncated four", "\xf0\x9f\x98", false},
      {"bad continuation", "\xe2\x28\xa1", false},
      {"utf-16 byte-order mark",
       "\xff\xfe"
       "a",
       false},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // The same bytes behind and inside a long ASCII run take the fast path.
    const std::string padding(37, 'x');
    EXPECT_EQ(is_valid_utf8(padding + c.bytes), c.valid);
    // Padding behind the bytes changes how a truncated sequence fails: it is now broken by an "x"
    // and not by the end of the text.
    EXPECT_EQ(is_valid_utf8(padding + c.bytes + padding), c.valid);
  }
}

TEST(Utf8Validation, FindsAnInvalidByteAtEveryOffsetOfALongText) {
  for (std::size_t offset = 0; offset < 64; ++offset) {
    std::string text(64, 'a');
    text[offset] = '\x80';
    EXPECT_FALSE(is_valid_utf8(text)) << "offset " << offset;
    // Everything before the bad byte is ASCII, so the valid prefix is exactly as long as the
    // offset.
    EXPECT_EQ(valid_utf8_prefix(text), offset);
  }
}

// Bytes that could still begin a valid sequence are replaced together: e2 82 lacks only its third
// byte and gives one mark. After ed, a0 is not allowed, so ed is replaced alone, and a0 and 80
// follow as strays, three marks in all.
TEST(LossyUtf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"ok \xc3\xa9", "ok \xc3\xa9"},
      {"\xff", r},
      {"a\xe2\x82z", "a" + r + "z"},  // a truncated sequence is one subpart
      {"\xf0\x9f\x98", r},            // so is a truncated four-byte one
      {"\xc0\xaf", r + r},            // an impossible lead stands alone
      {"\xed\xa0\x80", r + r + r},    // so does each byte of a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"\x80\x80", r + r},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text);
}

TEST(WhiteSpace, TrimsTheUnicodeWhiteSpaceSetFromTheEnds) {
  // U+0085 and U+00A0 take two bytes each, so trimming from the end has to step back over whole
  // characters.
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r rs \xc2\x85\xc2\xa0"), "rs");
  // The literals are split because "a" and "b" are hex digits and would be read as part of the
  // escape before them.
  EXPECT_EQ(trim_white_space("\xe3\x80\x80"
                             "a b"
                             "\xe2\x80\xa8\xe2\x80\xaf"),
            "a b");
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b"
                             "rs"),
            "\xe2\x80\x8b"
            "rs");  // U+200B is no white space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_trailing_white_space("Path not found.\r\n"), "Path not found.");
  EXPECT_EQ(trim_trailing_white_space("line\r\nbreak\r\n"), "line\r\nbreak");
  // 0x2000 and 0x200A are the ends of a run of spaces, and 0x200B below is the first code point
  // past it. Likewise 0x08 and 0x0E flank the run from tab to carriage return.
  for (char32_t cp : {0x1680, 0x2000, 0x200A, 0x2029, 0x205F}) EXPECT_TRUE(is_white_space(cp));
  for (char32_t cp : {0x08, 0x0E, 0x1F, 0x200B, 0xFEFF}) EXPECT_FALSE(is_white_space(cp));
}

TEST(Wtf8, KeepsUnpairedSurrogatesAndShowsEachAsOneReplacement) {
  // In order: a lone high surrogate, a proper pair for U+1F600, and a lone low surrogate.
  const std::u16string name =
      u"a\xD800"
      u"b\xD83D\xDE00"
      u"\xDC00";
  const std::string wtf8 = utf16_to_wtf8(name);
  EXPECT_EQ(wtf8_to_utf16(wtf8), name);
  EXPECT_TRUE(has_unpaired_surrogate(name));
  EXPECT_FALSE(has_unpaired_surrogate(u"b\xD83D\xDE00"));
  EXPECT_FALSE(is_valid_utf8(wtf8));
  // One mark for each lone surrogate, where lossy_utf8 gives three for the same kind of three-byte
  // sequence. The proper pair becomes an ordinary four-byte character.
  EXPECT_EQ(wtf8_display(wtf8),
            "a\xef\xbf\xbd"
            "b\xf0\x9f\x98\x80\xef\xbf\xbd");
}

// Texts whose characters fall across the ends of pieces in every way.
const std::string kPiecedTexts[] = {
    "plain ascii",
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 end",
    "\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
    "cut at the end \xe2\x82",
    "\x80 lone continuation",
    "overlong \xc0\xaf",
    "surrogate \xed\xa0\x80",
    "five continuations \xf0\x9f\x98\x80\x80\x80",
    std::string(300, 'a') + "\xe2\x82\xac" + std::string(70, 'b') + "\xff",
    "lead then ascii \xe2"
    "a",
    "four-byte lead cut \xf0\x9f\x98",
    "two leads \xc3\xc3\xa9",
    "ends in FF \xff",
    "above 10FFFF \xf4\x90\x80\x80",
};

TEST(Utf8Check, PiecesGiveTheSameAnswerAsTheWhole) {
  for (const std::string& text : kPiecedTexts) {
    SCOPED_TRACE(text);
    const bool whole = is_valid_utf8(text);
    for (std::size_t step = 1; step <= text.size(); ++step) {
      Utf8Check check;
      // Each add gets the whole text so far, not just the new part: 8 bytes in steps of 3 go in as
      // prefixes of 3 and 6, and finish gets all 8. When the step is the full length, finish does
      // all the work.
      for (std::size_t end = step; end < text.size(); end += step) {
        check.add(std::string_view(text).substr(0, end));
      }
      EXPECT_EQ(check.finish(text), whole) << "pieces of " << step;
    }
  }
}

TEST(Utf8Pieces, SeparatePiecesGiveTheSameAnswerAsTheWhole) {
  for (const std::string& text : kPiecedTexts) {
    SCOPED_TRACE(text);
    const bool whole = is_valid_utf8(text);
    for (std::size_t step = 1; step <= text.size(); ++step) {
      Utf8Pieces check;
      for (std::size_t start = 0; start < text.size(); start += step) {
        // Here each piece holds new bytes only, so the checker must carry a cut character over to
        // the next add, and finish must reject one left incomplete. substr shortens the last piece
        // to what remains.
        check.add(std::string_view(text).substr(start, step));
      }
      EXPECT_EQ(check.finish(), whole) << "pieces of " << step;
    }
  }
}

TEST(Utf8Offset, PiecesFindTheFirstBadSequenceWhereTheWholeTextHasIt) {
  for (const std::string& text : kPiecedTexts) {
    SCOPED_TRACE(text);
    const std::size_t valid = valid_utf8_prefix(text);
    // For "cut at the end \xe2\x82" this is 15, where the unfinished sequence starts. In pieces,
    // that can be known only at finish, once no more bytes can come.
    const std::optional<std::uint64_t> whole =
        valid == text.size() ? std::nullopt : std::optional<std::uint64_t>(valid);
    for (std::size_t step = 1; step <= text.size(); ++step) {
      Utf8Offset offset;
      for (std::size_t start = 0; start < text.size(); start += step) {
        // False from add ends the feeding early; finish must still give the offset counted from
        // the start of the whole text, not of the piece.
        if (!offset.add(std::string_view(text).substr(start, step))) break;
      }
      EXPECT_EQ(offset.finish(), whole) << "pieces of " << step;
    }
  }
}

}  // namespace
}  // namespace collect
