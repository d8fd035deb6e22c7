#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

namespace collect::e2e {

/// What one run of the program gave back.
struct RunResult {
  int status = -1;      // exit status, or -1 when ended by a signal
  int signal = 0;       // the signal that ended it
  std::string out;
  std::string err;
  bool timed_out = false;
};

/// How to start the program: the real binary (with an optional command
/// prefix from COLLECT_TEST_PREFIX, such as an emulator), in `cwd`.
struct RunOptions {
  std::string cwd;
  bool close_stdout = false;
  std::string stdout_path;  // a file to take standard output instead of a capture
  std::optional<rlim_t> address_space_limit;
  bool unprivileged = false;  // run as nobody when the tests run as root
  int timeout_seconds = 60;
};

RunResult run_collect(const std::vector<std::string>& args, const RunOptions& options);

/// Whether unprivileged runs can be made (the tests run as root, which
/// file permissions do not stop).
bool can_drop_privileges();
inline constexpr unsigned kNobody = 65534;

/// The program under test and the prefix put before it.
std::string collect_binary();
std::vector<std::string> command_prefix();

/// A fresh temporary directory, removed with everything in it on
/// destruction.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  /// Creates a file (and its missing parent directories) holding `contents`.
  void write(const std::string& relative, const std::string& contents) const;
  void mkdir(const std::string& relative) const;
  void symlink(const std::string& target, const std::string& relative) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;

 private:
  std::string root_;
};

/// The names in a directory in the order the system lists them.
std::vector<std::string> listing_order(const std::string& dir);

/// The system's message for an errno value.
std::string errno_message(int code);

/// A bundle block for a file as the program writes it.
std::string block(const std::string& canonical_path, const std::string& contents, bool headers = true);

/// Describes a run for a failure message: the command, its directory, the
/// tree, the status and both streams.
std::string describe(const std::vector<std::string>& args, const RunOptions& options,
                     const RunResult& result);

}  // namespace collect::e2e
