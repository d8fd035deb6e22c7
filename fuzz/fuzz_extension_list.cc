// Parsed entries are non-empty, trimmed, free of commas and appear in the
// text in order; matching agrees with a plain reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "discovery/discovery.h"

namespace {

bool reference_match(std::string_view name, const collect::ExtensionList& list) {
  const std::size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (!collect::is_valid_utf8(extension)) return false;
  for (const std::string& entry : list) {
    if (entry.size() != extension.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < entry.size() && same; ++i) {
      const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      };
      same = lower(entry[i]) == lower(extension[i]);
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The text before the first NUL is the list, the rest a file name.
  const std::size_t split = input.find('\0');
  const std::string_view text = input.substr(0, split);
  const std::string_view name =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  if (!collect::is_valid_utf8(text)) return 0;

  const collect::ExtensionList list = collect::parse_extension_list(text);
  std::size_t at = 0;
  for (const std::string& entry : list) {
    if (entry.empty() || entry.find(',') != std::string::npos) std::abort();
    if (collect::trim_white_space(entry) != entry) std::abort();
    const std::size_t found = text.find(entry, at);
    if (found == std::string_view::npos) std::abort();
    at = found + entry.size();
  }
  if (collect::has_listed_extension(name, list) != reference_match(name, list)) std::abort();
  return 0;
}
