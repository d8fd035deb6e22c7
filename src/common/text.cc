/*
 * Checks, decodes and converts UTF-8, UTF-16 and WTF-8 text, and trims white space. The work rests
 * on decode_utf8, which reads one character and, where it is malformed, still reports a length of
 * at least 1, so loops that advance by it come to an end. Utf8Check is handed the whole text so
 * far on each call, while Utf8Pieces and Utf8Offset see just the new piece and carry an unfinished
 * character across calls. The WTF-8 functions put a surrogate test in front of the same decoder.
 */
#include "common/text.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace collect {
namespace {

// The top bit of each byte in a word: ANDing with it gives zero exactly when all eight bytes are
// ASCII.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The allowed range of the second byte after each lead byte; the rest of
// the continuation bytes are always 0x80..0xBF.
struct LeadRule {
  std::size_t length;
  unsigned char second_min;
  unsigned char second_max;
};

// The narrowed second bytes shut out overlong forms (E0, F0), surrogates (ED) and values above
// U+10FFFF (F4). ED has to be tested before the E1..EF range that contains it. Length 0 marks a
// byte that can't start a multi-byte character, such as 0x80, 0xC0 or 0xF5.
LeadRule lead_rule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

// `text` must be the earlier text with more appended, since checked_ is an offset into it. The
// last multi-byte sequence is held back even when complete: for 61 C3 A9 the cut moves from 3 to
// 1, so just the 61 is checked now.
void Utf8Check::add(std::string_view text) {
  // Up to the start of the last sequence that may still be cut short.
  std::size_t cut = text.size();
  for (int back = 0; back < 4 && cut > checked_; ++back) {
    const auto byte = static_cast<unsigned char>(text[cut - 1]);
    if (byte < 0x80) break;
    --cut;
    if (byte >= 0xC0) break;
  }
  if (cut <= checked_) return;
  valid_ = valid_ && is_valid_utf8(text.substr(checked_, cut - checked_));
  checked_ = cut;
}

// Nothing is held back here, so a character still cut short at the end makes the text invalid.
bool Utf8Check::finish(std::string_view text) {
  valid_ = valid_ && is_valid_utf8(text.substr(checked_));
  checked_ = text.size();
  return valid_;
}

namespace {

// Where the last character of `text` starts when its bytes so far may still
// begin a character that the next piece completes; else `text`'s size.
std::size_t start_of_open_tail(std::string_view text) {
  // Three bytes back are enough, because an open character lacks at least one of its four possible
  // bytes.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if (byte < 0x80) return text.size();
    if (byte >= 0xC0) {
      const DecodedChar tail = decode_utf8(text.substr(text.size() - back));
      // A failed decode that used up all the bytes met no contradiction, only the end: E2 82 stays
      // open, while E2 82 AC is complete and leaves nothing to carry.
      return !tail.valid && tail.length == back ? text.size() - back : text.size();
    }
  }
  return text.size();
}

}  // namespace

// Returns false from the first malformed sequence on, whatever follows. A character still open
// counts as valid so far.
bool Utf8Pieces::add(std::string_view piece) {
  // First the character the last piece left open, a byte at a time.
  while (valid_ && carried_ > 0 && !piece.empty()) {
    carry_[carried_++] = piece.front();
    piece.remove_prefix(1);
    const std::string_view held(carry_, carried_);
    const DecodedChar decoded = decode_utf8(held);
    // With E2 carried, a next byte of 82 decodes to length 2 of 2 and keeps waiting, but 41 gives
    // length 1 of 2, which proves the sequence broken.
    if (decoded.valid) {
      carried_ = 0;
    } else if (decoded.length < carried_ || carried_ == 4) {
      valid_ = false;
    }
  }
  if (!valid_ || piece.empty()) return valid_;
  const std::size_t cut = start_of_open_tail(piece);
  valid_ = is_valid_utf8(piece.substr(0, cut));
  carried_ = piece.size() - cut;
  for (std::size_t i = 0; i < carried_; ++i) carry_[i] = piece[cut + i];
  return valid_;
}

// `bytes` must not be empty, as the first byte is read unchecked. A failure's length covers the
// bytes that did fit, so the byte that broke the sequence is decoded afresh: E2 82 41 fails with
// length 2 and leaves the 41.
DecodedChar decode_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1, true};
  const LeadRule rule = lead_rule(lead);
  if (rule.length == 0) return {0xFFFD, 1, false};
  if (bytes.size() < 2 || p[1] < rule.second_min || p[1] > rule.second_max) {
    return {0xFFFD, 1, false};
  }
  // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
  // gives 2, then 0x82, then U+20AC.
  char32_t cp = lead & (0x7F >> rule.length);
  cp = (cp << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < rule.length; ++i) {
    if (i >= bytes.size() || !is_continuation(p[i])) return {0xFFFD, i, false};
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return {cp, rule.length, true};
}

// Stops at the start of the first malformed or cut-short character, so the result always falls on
// a character boundary.
std::size_t valid_utf8_prefix(std::string_view bytes) {
  const char* const start = bytes.data();
  const char* p = start;
  const char* const end = p + bytes.size();
  while (p != end) {
    // Text is mostly ASCII: skip it 64 bytes at a time (the compiler turns
    // the words into vector loads).
    while (end - p >= 64) {
      std::uint64_t words[8];
      // Copying with memcpy lets `p` have any alignment.
      std::memcpy(words, p, sizeof words);
      std::uint64_t any = 0;
      for (std::uint64_t word : words) any |= word;
      // The block is left unconsumed; the smaller steps below find the non-ASCII byte, and the
      // outer loop returns to whole blocks after it.
      if ((any & kHighBits) != 0) break;
      p += 64;
    }
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & kHighBits) != 0) break;
      p += 8;
    }
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const DecodedChar decoded = decode_utf8(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (!decoded.valid) break;
    p += decoded.length;
  }
  return static_cast<std::size_t>(p - start);
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

// checked_ counts the stream's bytes in complete valid characters, leaving out the carried ones.
// Once bad_at_ is set, later pieces are ignored.
bool Utf8Offset::add(std::string_view piece) {
  if (bad_at_) return false;
  // First the character the last piece left open, a byte at a time.
  while (carried_ > 0 && !piece.empty()) {
    carry_[carried_++] = piece.front();
    piece.remove_prefix(1);
    const DecodedChar decoded = decode_utf8(std::string_view(carry_, carried_));
    if (decoded.valid) {
      checked_ += carried_;
      carried_ = 0;
    } else if (decoded.length < carried_ || carried_ == 4) {
      // The offset is where the broken character starts, not the byte that broke it: "ab" E2
      // followed by 41 reports 2.
      bad_at_ = checked_;
      return false;
    }
  }
  if (piece.empty()) return true;
  const std::size_t valid = valid_utf8_prefix(piece);
  const std::string_view rest = piece.substr(valid);
  checked_ += valid;
  if (rest.empty()) return true;
  // A character the end of the piece cuts short waits for the next piece.
  if (rest.size() < 4 && decode_utf8(rest).length == rest.size()) {
    carried_ = rest.size();
    for (std::size_t i = 0; i < carried_; ++i) carry_[i] = rest[i];
    return true;
  }
  bad_at_ = checked_;
  return false;
}

// A character left open at the end is reported at its start; no value means the whole stream was
// valid.
std::optional<std::uint64_t> Utf8Offset::finish() const {
  if (bad_at_) return bad_at_;
  if (carried_ > 0) return checked_;
  return std::nullopt;
}

// `cp` isn't checked. A surrogate comes out in the three-byte form, which utf16_to_wtf8 relies on.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Each failed decode becomes one U+FFFD, so E2 82 41 turns into one replacement and "A". The
// output can outgrow the reservation, since a single bad byte becomes three.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const DecodedChar decoded = decode_utf8(bytes);
    if (decoded.valid) {
      out.append(bytes.data(), decoded.length);
    } else {
      append_utf8(out, 0xFFFD);
    }
    bytes.remove_prefix(decoded.length);
  }
  return out;
}

std::string utf16_to_wtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A surrogate without its partner skips
      // this and is encoded by itself, so wtf8_to_utf16 can restore it.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, cp);
  }
  return out;
}

namespace {

// One step of WTF-8 decoding: like UTF-8, but a three-byte surrogate form
// is a character of its own.
DecodedChar decode_wtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // This has to come before decode_utf8, which refuses ED followed by anything above 9F. ED A0 80
  // gives 0xD000 | 0x800 | 0 = 0xD800.
  if (bytes.size() >= 3 && p[0] == 0xED && p[1] >= 0xA0 && p[1] <= 0xBF && is_continuation(p[2])) {
    return {static_cast<char32_t>(0xD000 | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3, true};
  }
  return decode_utf8(bytes);
}

}  // namespace

std::u16string wtf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedChar decoded = decode_wtf8(text);
    const char32_t cp = decoded.valid ? decoded.cp : 0xFFFD;
    if (cp >= 0x10000) {
      // Undoes the pairing: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and
      // lower ten bits 0x200 give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    text.remove_prefix(decoded.length);
  }
  return out;
}

bool has_unpaired_surrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Steps over the low half, which would otherwise be taken for an unpaired one on the next
      // turn.
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// A surrogate form becomes a single U+FFFD here, where lossy_utf8 would give three, one for each
// byte.
std::string wtf8_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedChar decoded = decode_wtf8(text);
    if (decoded.valid && (decoded.cp < 0xD800 || decoded.cp > 0xDFFF)) {
      out.append(text.data(), decoded.length);
    } else {
      append_utf8(out, 0xFFFD);
    }
    text.remove_prefix(decoded.length);
  }
  return out;
}

// The 0x2000 range ends at 0x200A, so the zero-width space U+200B doesn't count.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

// The length of the White_Space character that ends `text`, or 0.
std::size_t trailing_space_length(std::string_view text) {
  std::size_t start = text.size();
  // Walks back over at most three continuation bytes, the most a character can have, to reach the
  // byte before them as the possible lead.
  while (start > 0 && is_continuation(static_cast<unsigned char>(text[start - 1])) &&
         text.size() - start < 3) {
    --start;
  }
  if (start == 0) return 0;
  --start;
  const DecodedChar last = decode_utf8(text.substr(start));
  // The character must end exactly where the text does. In 20 80 the space decodes well but a
  // stray byte follows it, so nothing is trimmed.
  if (!last.valid || start + last.length != text.size()) return 0;
  return is_white_space(last.cp) ? last.length : 0;
}

}  // namespace

std::string_view trim_trailing_white_space(std::string_view text) {
  while (std::size_t length = trailing_space_length(text)) text.remove_suffix(length);
  return text;
}

// Malformed bytes at either end stop the trimming and are kept. The result is a view into the
// caller's text, empty when it is all white space.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const DecodedChar first = decode_utf8(text);
    if (!first.valid || !is_white_space(first.cp)) break;
    text.remove_prefix(first.length);
  }
  return trim_trailing_white_space(text);
}

}  // namespace collect
