#include "platform/win_rules.h"

namespace collect::win {
namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_drive_designator(std::string_view path) {
  return path.size() == 2 && is_ascii_letter(path[0]) && path[1] == ':';
}

constexpr std::string_view kVerbatim = "\\\\?\\";
constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";

// The length of the prefix of an extended-length path: "\\?\UNC\server\share",
// "\\?\C:", or "\\?\" and the text up to the next backslash. A letter and a
// colon count as a drive only when a separator or nothing follows: in
// "\\?\C:u" the colon belongs to the name, and taking "C:" for a drive would
// silently turn the path into "\\?\C:\u", another file.
std::size_t verbatim_prefix_length(std::string_view path) {
  // This test comes first because the UNC prefix also starts with the plain one, and "UNC" would
  // otherwise pass for the whole prefix. In "\\?\UNC\srv\share\a" the searches stop at 11 and then
  // 17, so the prefix ends just after "share".
  if (path.starts_with(kVerbatimUnc)) {
    std::size_t end = path.find('\\', kVerbatimUnc.size());
    if (end != std::string_view::npos) end = path.find('\\', end + 1);
    return end == std::string_view::npos ? path.size() : end;
  }
  // The caller must already have checked for kVerbatim; substr throws on a path shorter than that.
  const std::string_view rest = path.substr(kVerbatim.size());
  if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
      (rest.size() == 2 || is_separator(rest[2]))) {
    return kVerbatim.size() + 2;
  }
  const std::size_t end = path.find('\\', kVerbatim.size());
  return end == std::string_view::npos ? path.size() : end;
}

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> args;
  if (line.empty()) return args;

  // Both loops share this index: the operands start where the first word stopped. A line that
  // begins with a blank gives an empty entry 0, and an unclosed quote runs the first word to the
  // end of the line.
  std::size_t i = 0;
  std::u16string program;
  bool quoted = false;
  for (; i < line.size() && (quoted || !is_blank(line[i])); ++i) {
    if (line[i] == u'"') {
      quoted = !quoted;
    } else {
      program.push_back(line[i]);
    }
  }
  args.push_back(std::move(program));

  std::u16string current;
  // Tells an empty quoted operand from no operand: "" sets it without adding a character, so the
  // empty string is still pushed, while a run of blanks pushes nothing.
  bool started = false;
  quoted = false;
  while (i < line.size()) {
    const char16_t c = line[i];
    if (is_blank(c) && !quoted) {
      if (started) args.push_back(std::exchange(current, {}));
      started = false;
      ++i;
      continue;
    }
    started = true;
    if (c == u'\\') {
      // Backslashes are special only in front of a quote, so the whole run is counted before
      // anything is written. Three and a quote give one backslash and a literal quote; two and a
      // quote give one backslash, and the next pass treats the quote as a delimiter.
      std::size_t run = 0;
      while (i < line.size() && line[i] == u'\\') {
        ++run;
        ++i;
      }
      if (i < line.size() && line[i] == u'"') {
        current.append(run / 2, u'\\');
        if (run % 2 == 1) {
          current.push_back(u'"');
          ++i;
        }
        // An even run leaves the quote to open or close a quoted part.
      } else {
        current.append(run, u'\\');
      }
      continue;
    }
    if (c == u'"') {
      // A doubled quote inside a quoted part is one literal quote and the part stays open: "a""b"
      // becomes a"b.
      if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
        current.push_back(u'"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (started) args.push_back(std::move(current));
  return args;
}

// `out` is overwritten before `name` is read, so neither view may point into it. `name` is
// appended as it stands; an absolute one does not replace a non-empty `base`.
void join_path(std::string_view base, std::string_view name, std::string& out) {
  if (base.empty()) {
    out.assign(name);
    return;
  }
  // Windows does not tidy extended-length paths, so the separators are rebuilt here:
  // "\\?\C:\a\\b\" and "c" give "\\?\C:\a\b\c".
  if (base.starts_with(kVerbatim)) {
    const std::size_t prefix = verbatim_prefix_length(base);
    out.assign(base.substr(0, prefix));
    std::string_view rest = base.substr(prefix);
    // Only a drive prefix can be followed by a slash, as in "\\?\C:/a". It is dropped because a
    // backslash is written before each part; later slashes stay inside their names.
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    while (!rest.empty()) {
      const std::size_t cut = rest.find('\\');
      const std::string_view part = rest.substr(0, cut);
      if (!part.empty()) {
        out.push_back('\\');
        out.append(part);
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    out.push_back('\\');
    out.append(name);
    return;
  }
  out.assign(base);
  // A bare "C:" gets no separator: "C:x" is relative to the drive's current directory, while
  // "C:\x" would name the root.
  if (!is_separator(base.back()) && !is_drive_designator(base)) out.push_back('\\');
  out.append(name);
}

std::optional<std::string_view> parent_path(std::string_view path) {
  // The prefix and root that a parent keeps, and which separators count.
  std::size_t keep = 0;
  bool slash_separates = true;
  if (path.starts_with(kVerbatim)) {
    keep = verbatim_prefix_length(path);
    slash_separates = false;
  } else if (path.starts_with("\\\\.\\") || path.starts_with("//./")) {
    // Device paths are handled before shares, since they too begin with two separators. The search
    // skips the four-character prefix, so "\\.\pipe\x" keeps "\\.\pipe".
    const std::size_t end = path.find_first_of("\\/", 4);
    keep = end == std::string_view::npos ? path.size() : end;
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // A share: two separators, a server and a share name.
    std::size_t end = path.find_first_of("\\/", 2);
    if (end != std::string_view::npos) end = path.find_first_of("\\/", end + 1);
    keep = end == std::string_view::npos ? path.size() : end;
  } else if (path.size() >= 2 && path[1] == ':') {
    keep = 2;
  }
  const auto separates = [&](char c) { return c == '\\' || (slash_separates && c == '/'); };
  // The root is the prefix plus the separators right after it. "C:\a" has its root end at 3, but
  // "C:a" at 2, so their parents differ: "C:\" and "C:".
  std::size_t root_end = keep;
  while (root_end < path.size() && separates(path[root_end])) ++root_end;

  // Drops separators and "." components from the end, down to the root.
  const auto trim = [&](std::size_t end) {
    for (;;) {
      while (end > root_end && separates(path[end - 1])) --end;
      // Only a whole "." component goes: "a\.\b" ends up as "a", while ".." stays because the
      // character before its last dot is no separator.
      if (end > root_end && path[end - 1] == '.' &&
          (end - 1 == root_end || separates(path[end - 2]))) {
        --end;
        continue;
      }
      return end;
    }
  };
  std::size_t end = path.size();
  while (end > root_end && separates(path[end - 1])) --end;
  if (end == root_end) {
    // Nothing but a prefix and a root is left: the top of the chain.
    if (root_end > 0) return std::nullopt;
    // An empty path gives an empty parent, not nothing, so a caller climbing a relative path must
    // also stop on an empty result.
    return std::string_view();
  }
  // The last component goes, "." included.
  while (end > root_end && !separates(path[end - 1])) --end;
  end = trim(end);
  // A parent that is only the root keeps it; one that is only a prefix
  // keeps the prefix without a separator.
  if (end == root_end && root_end > keep) end = keep + 1;
  return path.substr(0, end);
}

Result<std::u16string> prepare_path(const std::u16string& path, const FullPathFn& full_path) {
  const auto sep = [](char16_t c) { return c == u'\\' || c == u'/'; };
  if (path.starts_with(u"\\\\?\\") || path.starts_with(u"\\??\\")) return path;
  if (path.size() <= 246) {
    const bool drive_like = path.size() >= 2 && !sep(path[0]) && path[1] == u':';
    // "C:" and "C:\x" pass, but "C:x" depends on the drive's current directory and goes to
    // `full_path`, as do short relative paths.
    if (drive_like && (path.size() == 2 || sep(path[2]))) return path;
    if (path.size() >= 2 && sep(path[0]) && sep(path[1])) return path;
  }
  Result<std::u16string> absolute = full_path(path);
  if (!absolute.ok()) return absolute;
  const std::u16string& full = absolute.value();
  // The order of these tests matters: the device and extended-length forms also start with two
  // backslashes and would be taken for shares by the last one. There, "\\srv\share\a" loses its
  // first two characters and becomes "\\?\UNC\srv\share\a".
  if (full.size() >= 3 && full[1] == u':' && full[2] == u'\\') return u"\\\\?\\" + full;
  if (full.starts_with(u"\\\\.\\")) return u"\\\\?\\" + full.substr(4);
  if (full.starts_with(u"\\\\?\\")) return full;
  if (full.starts_with(u"\\\\")) return u"\\\\?\\UNC\\" + full.substr(2);
  return full;
}

std::optional<std::u16string> drive_root(std::u16string_view full_path) {
  if (full_path.starts_with(u"\\\\?\\")) full_path.remove_prefix(4);
  const auto is_letter = [](char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  };
  if (full_path.size() < 3 || !is_letter(full_path[0]) || full_path[1] != u':' ||
      full_path[2] != u'\\') {
    return std::nullopt;
  }
  return std::u16string{full_path[0], u':', u'\\'};
}

// Several codes fold into one kind, so the number cannot be recovered from the result; a caller
// that wants to report it must keep it.
FailureKind classify_code(std::int32_t code) {
  switch (code) {
    case 2:
    case 3:
    case 15:
    case 53:
    case 67: return FailureKind::NotFound;
    case 5:
    case 10013: return FailureKind::PermissionDenied;
    case 10061: return FailureKind::ConnectionRefused;
    case 10054: return FailureKind::ConnectionReset;
    case 1232:
    case 10065: return FailureKind::HostUnreachable;
    case 1231:
    case 10051: return FailureKind::NetworkUnreachable;
    case 10053: return FailureKind::ConnectionAborted;
    case 10057: return FailureKind::NotConnected;
    case 10048: return FailureKind::AddrInUse;
    case 10049: return FailureKind::AddrNotAvailable;
    case 10050: return FailureKind::NetworkDown;
    case 109:
    case 232: return FailureKind::BrokenPipe;
    case 80:
    case 183: return FailureKind::AlreadyExists;
    case 10035: return FailureKind::WouldBlock;
    case 267: return FailureKind::NotADirectory;
    case 336: return FailureKind::IsADirectory;
    case 145: return FailureKind::DirectoryNotEmpty;
    case 19: return FailureKind::ReadOnlyFilesystem;
    case 1921: return FailureKind::FilesystemLoop;
    case 87:
    case 10022: return FailureKind::InvalidInput;
    case 121:
    case 258:
    case 594:
    case 995:
    case 1053:
    case 1121:
    case 1460:
    case 5910:
    case 7012:
    case 7040:
    case 8014:
    case 8226:
    case 9705:
    case 10060:
    case 13805:
    case 15402:
    case 15403: return FailureKind::TimedOut;
    case 39:
    case 112: return FailureKind::StorageFull;
    case 132: return FailureKind::NotSeekable;
    case 1295:
    case 10069: return FailureKind::QuotaExceeded;
    case 223: return FailureKind::FileTooLarge;
    case 170: return FailureKind::ResourceBusy;
    case 1131: return FailureKind::Deadlock;
    case 17: return FailureKind::CrossesDevices;
    case 1142: return FailureKind::TooManyLinks;
    case 123:
    case 161:
    case 206: return FailureKind::InvalidFilename;
    case 120: return FailureKind::Unsupported;
    case 8:
    case 14: return FailureKind::OutOfMemory;
    // Any code without a case, 0 included, ends here.
    default: return FailureKind::Uncategorized;
  }
}

// `limit` must be at least 1, or no pass would consume text; from 4 up, every whole UTF-8
// character fits in a piece.
std::vector<std::string_view> console_chunks(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> chunks;
  while (!text.empty()) {
    std::size_t cut = std::min(limit, text.size());
    if (cut < text.size()) {
      // Back up to the start of the character that the limit falls into.
      std::size_t start = cut;
      // Bytes of the form 10xxxxxx continue a character, and its first byte lies at most three
      // back, which bounds the search on malformed text. With a limit of 4, "abcé" is cut at 3,
      // before the two bytes of "é".
      while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
             cut - start < 3) {
        --start;
      }
      // Reaching 0 means no earlier boundary was found; cutting at the limit then keeps the piece
      // non-empty and the loop moving.
      if (start > 0) cut = start;
    }
    chunks.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return chunks;
}

}  // namespace collect::win
