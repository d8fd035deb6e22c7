#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "discovery/collected_files.h"
#include "discovery/directory_chain.h"
#include "platform/platform.h"

namespace collect {

/// Collected files read ahead of their turn, many at a time, where the
/// system can keep reads in flight without a thread of the program's own.
/// It pulls the files itself, in list order, a bounded number ahead of the
/// one being written, and reaches each from a directory of the writer's
/// chain, so that it holds no descriptor of the process's own beyond a
/// moment. It keeps only contents it can show whole by the rule a read at
/// a file's turn follows: a regular file by the status of the opened file,
/// and exactly the size that status gave. Anything else, a file it cannot
/// finish promptly, a file whose turn could not have opened it, and every
/// file once it has given up (a failure of the system's way of reading
/// ahead) is left to be read at its turn. Destroying it waits for what is
/// in flight and gives its memory back.
class ReadAhead {
 public:
  virtual ~ReadAhead() = default;

  /// The contents of file `index` of the list when they were read ahead
  /// whole, else none. `chain` is the writer's, at that file's directory.
  /// Indexes come rising; the contents hold until the next call.
  virtual std::optional<std::string_view> contents(std::size_t index,
                                                   const DirectoryChain& chain) = 0;
};

/// Reading ahead over `files`, never of the file `bundle`, or none where
/// the system offers no such way.
std::unique_ptr<ReadAhead> start_read_ahead(const CollectedFiles& files,
                                            const platform::FileIdentity& bundle);

}  // namespace collect
