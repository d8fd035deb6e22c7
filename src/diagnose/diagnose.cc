/*
 * Walks and reads a tree as a run of collect would and reports the first failure that would stop
 * it. run_diagnosis takes the arguments and turns the outcome into an exit code, while diagnose
 * walks the tree and then checks the files found, both steps sharing one CollectedFiles and one
 * WorkAhead. A failure goes to report_stop; where it is invalid data in a known file,
 * first_bad_offset first reads that file again to find the place.
 */
#include "diagnose/diagnose.h"

#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "ahead/work_ahead.h"
#include "bundle/bundle.h"
#include "bundle/directory_chain.h"
#include "common/text.h"
#include "discovery/discovery.h"
#include "main/cli.h"
#include "main/render.h"
#include "platform/platform.h"

namespace collect {

namespace {

// How much of the file is held at a time, so that a large file is never wholly in memory.
constexpr std::size_t kOffsetPiece = 1024 * 1024;

// Where the file's first bad sequence starts, read once more from its
// start: none where it cannot be read again, or has become text meanwhile.
std::optional<std::uint64_t> first_bad_offset(const CollectedFiles& files,
                                              const CollectedFile& file) {
  // Each directory opened beneath the one above it, as the writer opens
  // them: a path too long for the system still leads there.
  DirectoryChain chain;
  const Result<platform::InputFile> input =
      platform::open_input(chain.enter(files, file.directory), file.name);
  if (!input.ok()) return std::nullopt;
  std::vector<char> piece(kOffsetPiece);
  Utf8Offset offset;
  for (;;) {
    const Result<std::size_t> got =
        platform::read_some(input.value().file, piece.data(), piece.size());
    if (!got.ok()) return std::nullopt;
    // A read of zero bytes is the end of the file. Either way out leads to finish, which also
    // counts a character cut short by the end: where the last two of 10 bytes only begin a
    // three-byte character, the offset is 8.
    if (got.value() == 0 || !offset.add(std::string_view(piece.data(), got.value()))) break;
  }
  return offset.finish();
}

Status report_stop(const std::string& path, const IoFailure& failure,
                   std::optional<std::uint64_t> bad_offset) {
  // The path goes out first; if it cannot be written, the error line is not tried and the caller
  // gets the write's failure instead.
  if (const Status shown =
          platform::write_stream(platform::Stream::kOut, platform::display_path(path) + "\n");
      !shown.ok()) {
    return shown;
  }
  std::string error = "Error: " + render_failure(failure) + "\n";
  if (bad_offset) {
    error += "The first sequence that is not UTF-8 starts at byte " + std::to_string(*bad_offset) +
             " (the file's first byte is byte 0).\n";
  }
  return platform::write_stream(platform::Stream::kErr, error);
}

// Whether the run stops: true once the place and the failure are shown.
Result<bool> diagnose(const std::string& dir_input, const ExtensionList& extensions,
                      bool show_headers) {
  CollectedFiles files;
  WorkAhead ahead;
  std::string stopped_at;
  if (const Status walked = collect_files(dir_input, extensions, files, ahead, stopped_at);
      !walked.ok()) {
    if (const Status shown = report_stop(stopped_at, walked.failure(), std::nullopt); !shown.ok())
      return shown.failure();
    return true;
  }
  std::optional<std::size_t> failed;
  if (const Status checked = check_files(files, show_headers, ahead, failed); !checked.ok()) {
    const IoFailure& failure = checked.failure();
    // Where the check fails without naming a file, the input directory stands for the place.
    std::string path = dir_input;
    std::optional<std::uint64_t> bad_offset;
    if (failed) {
      const CollectedFile file = files.file(*failed);
      path = files.path(file);
      // Other failures have no offset to look for, so the file is not opened again for them.
      if (failure_kind(failure) == FailureKind::InvalidData) {
        bad_offset = first_bad_offset(files, file);
      }
    }
    if (const Status shown = report_stop(path, failure, bad_offset); !shown.ok())
      return shown.failure();
    return true;
  }
  const Status shown = platform::write_stream(
      platform::Stream::kOut, "Nothing fails: " + std::to_string(files.size()) +
                                  " matching files in '" + dir_input + "' read and checked.\n");
  if (!shown.ok()) return shown.failure();
  return false;
}

}  // namespace

int run_diagnosis(std::span<const std::string> args) {
  if (args.size() < 2) {
    write_usage(args, "<dir_input> [extensions] [opt_show_headers]", "./input rs,txt");
    return 2;
  }
  const ExtensionList extensions =
      parse_extension_list(args.size() > 2 ? std::string_view(args[2]) : kDefaultExtensions);
  Result<bool> stopped = false;
  try {
    // Only the exact word "false" turns headers off; "False", "0" or a missing argument leaves
    // them on.
    stopped = diagnose(args[1], extensions, !(args.size() > 3 && args[3] == "false"));
  } catch (const std::bad_alloc&) {
    stopped = IoFailure::bare(FailureKind::OutOfMemory);
  }
  // A failure here means the diagnosis itself could not be completed or shown, so it returns 2,
  // apart from the 1 of a run that would stop.
  if (!stopped.ok()) {
    (void)platform::write_stream(platform::Stream::kErr,
                                 "Error: " + render_failure(stopped.failure()) + "\n");
    return 2;
  }
  return stopped.value() ? 1 : 0;
}

}  // namespace collect
