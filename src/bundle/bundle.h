#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ahead/work_ahead.h"
#include "common/failure.h"
#include "files/collected_files.h"
#include "platform/platform.h"

namespace collect {

inline constexpr std::string_view kBundleName = "collect_data_time.clt";

/// Creates the directory `path` with every missing ancestor. An existing
/// directory is fine; an existing file is its creation's failure. A chain
/// that runs out of parents while still not found is the Uncategorized
/// failure "failed to create whole tree".
Status create_directories(const std::string& path);

/// The bundle's path and its file, still open for the caller to close.
struct Bundle {
  std::string path;
  platform::File file;
};

/// Creates `dir_output` as needed, creates or empties the bundle in it, and
/// writes one block per collected file in order: with `show_headers`, three
/// header lines showing the file's canonical path, then the file's bytes
/// (read whole and checked to be UTF-8 before anything of the block is
/// written), then two line feeds. Fails with the first failure; blocks of
/// earlier files stay in the bundle. `files` is not empty. `ahead` reads
/// files ahead of their turn where it can.
Result<Bundle> write_bundle(const std::string& dir_output, const CollectedFiles& files,
                            bool show_headers, WorkAhead& ahead);

/// Reads and checks every collected file in order as `write_bundle` does,
/// forming each header's path where `show_headers`, and writes nothing
/// anywhere, holding a handle where the bundle would be held: a large file
/// is read as into a bundle that is a regular file. Fails with the failure
/// `write_bundle` gives for the first file that fails, `failed` being that
/// file's index (none for a failure of no one file, such as memory for the
/// run's own paths).
Status check_files(const CollectedFiles& files, bool show_headers, WorkAhead& ahead,
                   std::optional<std::size_t>& failed);

}  // namespace collect
