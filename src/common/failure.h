#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

namespace collect {

/// The classes of failure, in the order their names are listed to users.
// A table, kept as it reads.
// clang-format off
enum class FailureKind : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
  DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle,
  InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
  QuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock,
  CrossesDevices, TooManyLinks, InvalidFilename, ArgumentListTooLong, Interrupted,
  Unsupported, UnexpectedEof, OutOfMemory, InProgress, Other, Uncategorized,
};
// clang-format on

std::string_view failure_kind_name(FailureKind kind);

/// The failure value of every file-system operation: an OS error code, a
/// kind with a fixed message, or a bare kind. OS codes stay raw here; the
/// platform classifies them when the failure is shown.
class IoFailure {
 public:
  enum class Form : std::uint8_t { kOs, kFixed, kBare };

  static constexpr IoFailure os(std::int32_t code) {
    return {Form::kOs, FailureKind::Other, code, {}};
  }
  /// `message` must outlive the failure; every fixed message is a literal.
  static constexpr IoFailure fixed(FailureKind kind, std::string_view message) {
    return {Form::kFixed, kind, 0, message};
  }
  static constexpr IoFailure bare(FailureKind kind) { return {Form::kBare, kind, 0, {}}; }

  Form form() const { return form_; }
  /// The OS error code; only for the OS form.
  std::int32_t code() const { return code_; }
  /// The kind of a fixed or bare failure; an OS failure's kind comes from
  /// the platform's classification of its code.
  FailureKind fixed_kind() const { return kind_; }
  std::string_view fixed_message() const { return message_; }

  bool operator==(const IoFailure&) const = default;

 private:
  constexpr IoFailure(Form form, FailureKind kind, std::int32_t code, std::string_view message)
      : form_(form), kind_(kind), code_(code), message_(message) {}

  Form form_;
  FailureKind kind_;
  std::int32_t code_;
  std::string_view message_;
};

inline constexpr std::string_view kNotUtf8Message = "stream did not contain valid UTF-8";
inline constexpr std::string_view kWriteZeroMessage = "failed to write whole buffer";
inline constexpr std::string_view kWholeTreeMessage = "failed to create whole tree";

/// Success with a value, or an IoFailure.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(IoFailure failure) : state_(std::in_place_index<1>, failure) {}

  bool ok() const { return state_.index() == 0; }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const IoFailure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, IoFailure> state_;
};

/// Success or an IoFailure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(IoFailure failure) : failure_(failure), failed_(true) {}

  bool ok() const { return !failed_; }
  const IoFailure& failure() const { return failure_; }

 private:
  IoFailure failure_ = IoFailure::bare(FailureKind::Other);
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace collect
