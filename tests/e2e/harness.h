#pragma once

// The end-to-end harness: fixture trees in a temporary directory and runs
// of the real program with its exact status, output and error bytes. The
// process and the platform's own answers (canonical paths, system messages)
// come from one file per platform.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace collect::e2e {

/// What one run of the program gave back.
struct RunResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
  bool timed_out = false;
  int leaked_descriptors = -1;  // open beyond the standard three at exit; -1 unknown
  std::string leak_report;
};

/// Resource limits the program starts with (POSIX only).
struct Limits {
  std::optional<std::uint64_t> open_files;
  std::optional<std::uint64_t> address_space;  // bytes
  std::optional<std::uint64_t> stack;          // bytes
  std::optional<std::uint64_t> file_size;      // bytes
  bool any() const { return open_files || address_space || stack || file_size; }
};

/// How to start the program: the real binary (COLLECT_TEST_BINARY, or the
/// one the build names), with an optional command prefix from
/// COLLECT_TEST_PREFIX, in `cwd`. The options marked POSIX only are refused
/// (the run fails) where the harness cannot give them.
struct RunOptions {
  std::string cwd;
  bool close_stdout = false;
  std::string stdout_path;          // a file to take standard output instead of a capture
  bool stdout_reader_gone = false;  // standard output is a pipe whose reader has gone
  Limits limits;
  bool unprivileged = false;         // run as nobody; POSIX only (the tests run as root)
  std::vector<std::string> wrapper;  // a command put in front, such as strace; POSIX only
  // Starts the program in place of COLLECT_TEST_LAUNCHER's launcher, as
  // `launcher... PROGRAM ARGV0 ARGS...`; POSIX only.
  std::vector<std::string> launcher;
  std::vector<std::pair<std::string, std::string>> environment;  // POSIX only
  std::string program;  // the binary to run in place of collect's, such as diagnose_binary()
  std::function<void()> while_running;  // called once the program has started
  // Called on a thread of its own with the program's process id once it has
  // started, and asked to return once `ended` is set; POSIX only.
  std::function<void(int pid, const std::atomic<bool>& ended)> watch;
  int timeout_seconds = 60;
};

/// Runs the program with `args` (entry 0 stands for the program name).
RunResult run_collect(const std::vector<std::string>& args, const RunOptions& options);

std::string collect_binary();
/// The companion that names where a run stops, beside collect's binary.
std::string diagnose_binary();
std::vector<std::string> command_prefix();

/// Whether unprivileged runs can be made: only as root, which file
/// permissions do not stop.
bool can_drop_privileges();

/// Why a run as nobody with its tree at `tree_root` cannot work here, or
/// nothing when it can: the program, the preloaded library, the launcher
/// and the tree must all be within that user's reach, which a checkout or
/// a temporary folder of root's often is not. POSIX only.
std::optional<std::string> why_unprivileged_runs_cannot_work(const std::string& tree_root);

/// The separator the program puts between a directory and a name.
extern const std::string kSeparator;

/// The directories where another file system is mounted, from the mount
/// table (none where the system keeps none): a report never asks them
/// anything, for a test's own file system may never answer.
std::vector<std::string> mount_points();

/// The canonical path of an existing file as the system reports it.
std::string canonical_path(const std::string& path);

/// The system's message text for an OS error code, without trailing white
/// space, as the program shows it.
std::string system_message(int code);

/// The OS codes the program reports for common cases on this platform.
struct PlatformCodes {
  int missing_input;   // listing a directory that does not exist
  int output_is_file;  // creating a directory where a file is
  int link_loop;       // a directory link back to an ancestor
  int missing_file;    // opening a file that is not there
  int broken_pipe;     // writing to a pipe whose reader has gone
};
extern const PlatformCodes kCodes;

/// A fresh temporary directory, removed with everything in it on
/// destruction. Relative names use "/" on every platform.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const;

  /// Creates a file (and its missing parent directories) holding `contents`.
  void write(const std::string& relative, const std::string& contents) const;
  void mkdir(const std::string& relative) const;
  /// False when the system refuses to make links.
  bool symlink(const std::string& target, const std::string& relative,
               bool directory = false) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;

 private:
  std::string root_;
};

/// The names in a directory in the order the system lists them.
std::vector<std::string> listing_order(const std::string& dir);

/// A bundle block for a file as the program writes it.
std::string block(const std::string& canonical, const std::string& contents, bool headers = true);

/// Describes a run for a failure message: the command, its directory, the
/// tree, the status and both streams.
std::string describe(const std::vector<std::string>& args, const RunOptions& options,
                     const RunResult& result);

// Platform parts used by the shared code.
void make_private_tree_public(const std::string& path);
/// Removes a fixture tree with everything in it, links not followed.
void remove_tree(const std::string& root);
/// Makes a link where the standard library cannot; false when nothing can.
bool make_link_another_way(const std::string& target, const std::string& link);
/// Makes a FIFO at `path`; false where the system has none to make.
bool make_fifo(const std::string& path);
/// Takes every permission from `path`, for a user other than root; false
/// where permissions cannot be taken so.
bool deny_access(const std::string& path);

}  // namespace collect::e2e
