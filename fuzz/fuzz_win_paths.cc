// Windows path rules: a join never grows by more than a separator, joins on
// an extended-length base keep no empty part, preparing a path twice changes
// nothing more, and a parent is a shorter prefix of its path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "platform/win_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view base = input.substr(0, split);
  const std::string name =
      split == std::string_view::npos ? "n" : std::string(input.substr(split + 1));
  if (name.empty() || name.find_first_of("\\/") != std::string::npos) return 0;

  std::string joined;
  collect::win::join_path(base, name, joined);
  if (joined.size() > base.size() + 1 + name.size()) std::abort();
  if (!joined.ends_with(name)) std::abort();
  if (base.starts_with("\\\\?\\")) {
    std::string again;
    collect::win::join_path(joined, name, again);
    std::string expected = joined + "\\" + name;
    if (again != expected) std::abort();
  }

  const collect::win::FullPathFn full_path =
      [](const std::u16string& path) -> collect::Result<std::u16string> {
    if (path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/')) return path;
    if (path.starts_with(u"\\\\") || path.starts_with(u"//")) return path;
    return u"C:\\cwd\\" + path;
  };
  const std::u16string path = collect::wtf8_to_utf16(base);
  const auto once = collect::win::prepare_path(path, full_path);
  if (!once.ok()) std::abort();
  const auto twice = collect::win::prepare_path(once.value(), full_path);
  if (!twice.ok()) std::abort();
  if (once.value().size() > 246 && twice.value() != once.value()) std::abort();
  if (once.value().size() > path.size() + 8 + 7) std::abort();

  if (const auto parent = base.empty() ? std::nullopt : collect::win::parent_path(base)) {
    if (parent->size() >= base.size() || base.substr(0, parent->size()) != *parent) std::abort();
  }
  return 0;
}
