#pragma once

// The Windows rules that are pure text work. They are built and tested on
// every host; win32.cc uses them for the real program.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"

namespace collect::win {

/// Splits a command line: entry 0 is the first word up to a blank outside
/// double quotes, quotes removed and backslashes literal; the operands after
/// it follow the quoting and backslash rules of the Windows start-up code.
/// An empty command line gives an empty list.
std::vector<std::u16string> split_command_line(std::u16string_view line);

/// `base` and `name` joined by the Windows rule, including the
/// extended-length forms (UTF-8 or WTF-8 text).
void join_path(std::string_view base, std::string_view name, std::string& out);

/// The parent for creating a directory chain, or nothing when the last
/// component is a root or a prefix (drive, share, extended-length or device).
std::optional<std::string_view> parent_path(std::string_view path);

/// Turns `path` (UTF-16) into the form handed to the system: unchanged when
/// it is short and absolute enough, else made absolute by `full_path` and
/// given the extended-length prefix. `full_path` returns the absolute form
/// or the OS failure of the lookup.
using FullPathFn = std::function<Result<std::u16string>(const std::u16string&)>;
Result<std::u16string> prepare_path(const std::u16string& path, const FullPathFn& full_path);

/// The root of the drive an absolute path lies on, as "X:\\", for a path
/// on a drive letter (also in its extended-length form); none for any other
/// (a share, a device, a volume named by its GUID).
std::optional<std::u16string> drive_root(std::u16string_view full_path);

/// The class of a Windows error code.
FailureKind classify_code(std::int32_t code);

/// Standard output's line buffering: text up to and including its last line
/// feed goes out at once (with whatever was held before it); the rest is
/// held in at most `capacity` bytes, and what does not fit goes out
/// directly. `Sink` takes a string_view and returns a Status.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t capacity = 1024) : capacity_(capacity) {}

  template <class Sink>
  Status write(std::string_view text, Sink&& sink) {
    const std::size_t last_line_feed = text.rfind('\n');
    if (last_line_feed != std::string_view::npos) {
      held_.append(text.substr(0, last_line_feed + 1));
      text.remove_prefix(last_line_feed + 1);
      if (const Status flushed = flush(sink); !flushed.ok()) return flushed;
    }
    if (held_.size() + text.size() > capacity_) {
      if (const Status flushed = flush(sink); !flushed.ok()) return flushed;
    }
    if (text.size() >= capacity_) return sink(text);
    held_.append(text);
    return {};
  }

  /// Hands over whatever is held.
  template <class Sink>
  Status flush(Sink&& sink) {
    if (held_.empty()) return {};
    const Status written = sink(std::string_view(held_));
    held_.clear();
    return written;
  }

 private:
  std::size_t capacity_;
  std::string held_;
};

/// Splits UTF-8 `text` into pieces of at most `limit` bytes that never cut
/// a character in two.
std::vector<std::string_view> console_chunks(std::string_view text, std::size_t limit = 4096);

}  // namespace collect::win
