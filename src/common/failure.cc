/*
 * Turns a failure kind into its name by using the enumerator's value as an index into a constant
 * table.
 */
#include "common/failure.h"

#include <array>

namespace collect {

std::string_view failure_kind_name(FailureKind kind) {
  // A table, kept as it reads.
  // clang-format off
  static constexpr std::array<std::string_view, 42> kNames = {
      "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset",
      "HostUnreachable", "NetworkUnreachable", "ConnectionAborted", "NotConnected",
      "AddrInUse", "AddrNotAvailable", "NetworkDown", "BrokenPipe", "AlreadyExists",
      "WouldBlock", "NotADirectory", "IsADirectory", "DirectoryNotEmpty",
      "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle", "InvalidInput",
      "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable",
      "QuotaExceeded", "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock",
      "CrossesDevices", "TooManyLinks", "InvalidFilename", "ArgumentListTooLong",
      "Interrupted", "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress",
      "Other", "Uncategorized",
  };
  // clang-format on
  static_assert(kNames.size() == static_cast<std::size_t>(FailureKind::Uncategorized) + 1);
  // The build checks only the number of names, not their order, so a new kind needs its name at
  // the same position in both lists. NotFound is 0 and picks the first entry; Uncategorized is 41
  // and picks the last.
  return kNames[static_cast<std::size_t>(kind)];
}

}  // namespace collect
