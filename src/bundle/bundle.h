#pragma once

#include <string>
#include <string_view>

#include "ahead/work_ahead.h"
#include "common/failure.h"
#include "discovery/collected_files.h"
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

}  // namespace collect
