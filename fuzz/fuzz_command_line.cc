// Operands quoted by the inverse of the start-up rules and split again come
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win_rules.h"

namespace {

std::u16string quote(const std::u16string& arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) return arg;
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Pairs of bytes are UTF-16 units; a zero unit ends an operand.
  std::vector<std::u16string> operands(1);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) {
      operands.emplace_back();
    } else {
      operands.back().push_back(unit);
    }
  }
  std::u16string line = u"prog";
  for (const std::u16string& operand : operands) line += u" " + quote(operand);
  const std::vector<std::u16string> split = collect::win::split_command_line(line);
  if (split.size() != operands.size() + 1 || split[0] != u"prog") std::abort();
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (split[i + 1] != operands[i]) std::abort();
  }
  return 0;
}
