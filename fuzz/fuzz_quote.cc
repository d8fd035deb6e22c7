// Quoted messages hold no raw control character, and undoing the escapes
// gives back the message as text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "main/render.h"

namespace {

std::string unescape(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '"') std::abort();  // an unescaped quote inside
    if (quoted[i] != '\\') {
      out.push_back(quoted[i]);
      continue;
    }
    if (++i >= quoted.size()) std::abort();
    switch (quoted[i]) {
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case '0': out.push_back('\0'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 'u': {
        const std::size_t close = quoted.find('}', i);
        if (quoted.substr(i, 2) != "u{" || close == std::string_view::npos) std::abort();
        const std::string digits(quoted.substr(i + 2, close - i - 2));
        collect::append_utf8(out, static_cast<char32_t>(std::stoul(digits, nullptr, 16)));
        i = close;
        break;
      }
      default: std::abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::string quoted = collect::quote_message(message);
  for (unsigned char c : quoted) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  if (unescape(quoted) != collect::lossy_utf8(message)) std::abort();
  return 0;
}
