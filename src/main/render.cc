#include "main/render.h"

#include "common/text.h"
#include "common/unicode_data.h"
#include "platform/platform.h"

namespace collect {

namespace {

void append_hex_escape(std::string& out, char32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char digits[8];
  int count = 0;
  do {
    digits[count++] = kDigits[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out.append("\\u{");
  while (count > 0) out.push_back(digits[--count]);
  out.push_back('}');
}

}  // namespace

std::string quote_message(std::string_view message) {
  std::string out = "\"";
  while (!message.empty()) {
    const DecodedChar decoded = decode_utf8(message);
    const char32_t cp = decoded.cp;
    switch (cp) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\0': out.append("\\0"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      default:
        if (!is_printable(cp) || (cp >= 0x300 && is_grapheme_extend(cp))) {
          append_hex_escape(out, cp);
        } else {
          append_utf8(out, cp);
        }
    }
    message.remove_prefix(decoded.length);
  }
  out.push_back('"');
  return out;
}

std::string render_failure(const IoFailure& failure) {
  const std::string kind(failure_kind_name(failure_kind(failure)));
  switch (failure.form()) {
    case IoFailure::Form::kOs:
      return "Os { code: " + std::to_string(failure.code()) + ", kind: " + kind +
             ", message: " + quote_message(platform::os_message(failure.code())) + " }";
    case IoFailure::Form::kFixed:
      return "Error { kind: " + kind + ", message: " + quote_message(failure.fixed_message()) +
             " }";
    case IoFailure::Form::kBare: break;
  }
  return "Kind(" + kind + ")";
}

}  // namespace collect
