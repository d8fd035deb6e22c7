#include "discovery/discovery.h"

#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "ahead/work_ahead.h"
#include "common/text.h"
#include "platform/platform.h"

namespace collect {

ExtensionList parse_extension_list(std::string_view text) {
  ExtensionList entries;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = trim_white_space(text.substr(0, comma));
    if (!entry.empty()) entries.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return entries;
}

Extension extension_of(std::string_view file_name) {
  if (file_name.empty() || file_name == "..") return {};
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return {file_name.substr(dot + 1), true};
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool has_listed_extension(std::string_view file_name, const ExtensionList& extensions) {
  const Extension extension = extension_of(file_name);
  if (!extension.has || extensions.empty() || !is_valid_utf8(extension.text)) return false;
  for (const std::string& entry : extensions) {
    if (equal_ignoring_ascii_case(extension.text, entry)) return true;
  }
  return false;
}

namespace {

// One directory the walk is in: its handle, the listing it is reading, and
// its identity, read when a loop check first asks for it.
struct WalkLevel {
  DirectoryId id;
  platform::Directory directory;
  platform::Listing listing;
  std::optional<platform::FileIdentity> identity = std::nullopt;
  bool identity_asked = false;
  ahead::ListedPlace place = {};
};

std::optional<platform::FileIdentity> identity_of(const platform::Directory& directory) {
  const Result<platform::FileIdentity> identity = platform::directory_identity(directory);
  if (!identity.ok()) return std::nullopt;
  return identity.value();
}

// Whether `identity` proves a directory one of those the walk is in. An
// identity that cannot be read proves nothing, so such a directory is
// walked like any other.
bool is_walked_above(std::vector<WalkLevel>& levels,
                     const std::optional<platform::FileIdentity>& identity) {
  if (!identity) return false;
  for (WalkLevel& level : levels) {
    if (!level.identity_asked) {
      level.identity_asked = true;
      level.identity = identity_of(level.directory);
    }
    if (level.identity == identity) return true;
  }
  return false;
}

// Working ahead holds memory of its own: where a step of the walk could not
// have what it needs, the work ahead gives all of it back and the step is
// taken once more, as it would be without it.
template <class Step>
Status within_memory(WorkAhead& ahead, Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    if (!ahead.give_back()) throw;
  }
  return step();
}

class Walk {
 public:
  Walk(const ExtensionList& extensions, CollectedFiles& files, WorkAhead& ahead)
      : extensions_(extensions), files_(files), ahead_(ahead) {}

  Status run(const std::string& dir) {
    stopped_at_ = dir;
    if (dir.empty()) return IoFailure::os(platform::not_found_code());
    Result<platform::Directory> root = platform::open_root(dir);
    if (!root.ok()) return root.failure();
    // Each directory's identity, where the open handle gives it cheaply, is
    // kept: work ahead checks that the directories it opens are the walk's.
    const DirectoryId root_id = files_.add_root(dir);
    Result<ahead::Entered> entered = ahead_.enter_root(std::move(root).value());
    if (!entered.ok()) return entered.failure();
    push(root_id, std::move(entered).value());
    platform::ListedEntry entry;
    while (!levels_.empty()) {
      const Result<bool> next = platform::next_entry(levels_.back().listing, entry);
      if (!next.ok()) {
        stopped_at_ = levels_.back().directory.path();
        return next.failure();
      }
      if (!next.value()) {
        levels_.pop_back();
        continue;
      }
      if (const Status met = within_memory(ahead_, [&] { return meet(entry); }); !met.ok()) {
        stopped_at_ = platform::join_path(levels_.back().directory.path(), entry.name);
        return met;
      }
    }
    return {};
  }

  /// The path of the directory or entry where a failed walk stopped.
  const std::string& stopped_at() const { return stopped_at_; }

 private:
  // Takes in one entry of the directory the walk is in: a file whose
  // extension is listed, or a subdirectory to go into.
  Status meet(const platform::ListedEntry& entry) {
    // Room for one more level first, grown as the vector grows: a step
    // taken once more after memory ran out must not find a directory
    // recorded by the first trial.
    if (levels_.size() == levels_.capacity()) levels_.reserve(2 * levels_.size() + 8);
    WalkLevel& level = levels_.back();
    const platform::EntryStatus status = platform::entry_status(level.directory, entry);
    if (!status.is_directory) {
      if (has_listed_extension(entry.name, extensions_))
        files_.add_file(level.id, entry.name, status.is_link, entry.only_at_its_turn);
      return {};
    }
    Result<ahead::Entered> entered =
        ahead_.enter(level.place, level.directory, entry, levels_.size());
    if (!entered.ok()) return entered.failure();
    ahead::Entered& child = entered.value();
    if (status.needs_loop_check) {
      if (!child.identity) child.identity = identity_of(child.directory);
      if (is_walked_above(levels_, child.identity)) return IoFailure::os(platform::loop_code());
    }
    push(files_.add_directory(level.id, entry.name, status.is_link), std::move(child));
    return {};
  }

  // A listing holds its directory's descriptor by number, which moving the
  // level keeps.
  void push(DirectoryId id, ahead::Entered&& entered) {
    files_.set_identity(id, entered.identity);
    levels_.push_back({id, std::move(entered.directory), std::move(entered.listing),
                       entered.identity, entered.identity.has_value(), entered.place});
  }

  const ExtensionList& extensions_;
  CollectedFiles& files_;
  WorkAhead& ahead_;
  // The walk keeps its own stack of levels, so no depth of tree can exhaust
  // the call stack.
  std::vector<WalkLevel> levels_;
  std::string stopped_at_;
};

}  // namespace

// Names and levels are held in memory: where it runs out, the walk ends
// with that failure like any other.
Status collect_files(const std::string& dir, const ExtensionList& extensions, CollectedFiles& files,
                     WorkAhead& ahead, std::string& stopped_at) {
  Status walked;
  Walk walk(extensions, files, ahead);
  try {
    walked = walk.run(dir);
  } catch (const std::bad_alloc&) {
    walked = IoFailure::bare(FailureKind::OutOfMemory);
  }
  ahead.walk_ended();
  if (!walked.ok()) {
    try {
      stopped_at = walk.stopped_at();
    } catch (const std::bad_alloc&) {
      stopped_at.clear();
    }
  }
  return walked;
}

Status collect_files(const std::string& dir, const ExtensionList& extensions, CollectedFiles& files,
                     WorkAhead& ahead) {
  std::string stopped_at;
  return collect_files(dir, extensions, files, ahead, stopped_at);
}

Status collect_files(const std::string& dir, const ExtensionList& extensions,
                     CollectedFiles& files) {
  WorkAhead ahead;
  return collect_files(dir, extensions, files, ahead);
}

}  // namespace collect
