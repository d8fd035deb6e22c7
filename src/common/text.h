#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace collect {

/// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
/// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

/// How many bytes at the start of `bytes` are whole, valid UTF-8
/// characters: where the first bad or cut-short sequence begins, or the
/// whole size.
std::size_t valid_utf8_prefix(std::string_view bytes);

/// Checks UTF-8 text that grows at its end, a piece at a time: a character
/// cut by the end of what has arrived is checked once the rest of it has.
class Utf8Check {
 public:
  /// `text` is everything so far; what it had before is unchanged.
  void add(std::string_view text);
  /// Whether all of `text`, the whole of it, is valid UTF-8.
  bool finish(std::string_view text);

 private:
  std::size_t checked_ = 0;
  bool valid_ = true;
};

/// Checks UTF-8 text that comes in separate pieces, each gone once it has
/// been checked: a character cut by the end of a piece is kept (up to
/// three bytes) and checked once the next piece completes it.
class Utf8Pieces {
 public:
  /// Checks the next piece; false once the text so far cannot be valid.
  bool add(std::string_view piece);
  /// Whether the whole text, every piece, is valid UTF-8.
  bool finish() const { return valid_ && carried_ == 0; }

 private:
  char carry_[4] = {};
  std::size_t carried_ = 0;
  bool valid_ = true;
};

/// Finds where UTF-8 text that comes in pieces first goes wrong: a
/// character cut by the end of a piece is kept (up to three bytes) until
/// the next piece completes it.
class Utf8Offset {
 public:
  /// Checks the next piece; false once a bad sequence has been found.
  bool add(std::string_view piece);
  /// After the last piece, the offset of the first byte of the first bad
  /// sequence (a character the text's end cuts short counts as one); none
  /// where the whole text is valid.
  std::optional<std::uint64_t> finish() const;

 private:
  char carry_[4] = {};
  std::size_t carried_ = 0;
  std::uint64_t checked_ = 0;  // bytes of whole characters so far
  std::optional<std::uint64_t> bad_at_;
};

/// One step of UTF-8 decoding at the start of `bytes` (which is not empty).
/// On success `length` is the sequence's length and `valid` is true; on
/// failure `length` is the length of the maximal ill-formed subpart (1 to 3).
struct DecodedChar {
  char32_t cp;
  std::size_t length;
  bool valid;
};
DecodedChar decode_utf8(std::string_view bytes);

/// Appends `cp` to `out` in UTF-8.
void append_utf8(std::string& out, char32_t cp);

/// `bytes` as text: every maximal ill-formed subpart becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// UTF-16 as generalized UTF-8 (WTF-8): an unpaired surrogate is kept as
/// its three-byte form, so that every Windows name survives the round trip.
std::string utf16_to_wtf8(std::u16string_view text);
std::u16string wtf8_to_utf16(std::string_view text);

/// Whether UTF-16 text holds an unpaired surrogate.
bool has_unpaired_surrogate(std::u16string_view text);

/// WTF-8 as text: each unpaired surrogate (and any other ill-formed part)
/// becomes one U+FFFD.
std::string wtf8_display(std::string_view text);

/// The Unicode White_Space property.
bool is_white_space(char32_t cp);

/// `text` (valid UTF-8) without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view text);

/// `text` (valid UTF-8) without trailing White_Space.
std::string_view trim_trailing_white_space(std::string_view text);

}  // namespace collect
