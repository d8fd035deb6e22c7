// The harness's platform part on POSIX: fork and exec, realpath, strerror.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>

#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "e2e/harness.h"

namespace collect::e2e {

const std::string kSeparator = "/";
// Filled by position, so the order must match the fields of PlatformCodes.
const PlatformCodes kCodes = {ENOENT, EEXIST, ELOOP, ENOENT, EPIPE};

namespace {

constexpr unsigned kNobody = 65534;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads errno, so it has to follow the failed call with nothing in between that could change it.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

bool can_drop_privileges() { return geteuid() == 0; }

// Lists every path nobody needs, then lets a forked child take on that user and try them in order.
// The child writes the first failure into a pipe; an empty answer means that all of them passed.
std::optional<std::string> why_unprivileged_runs_cannot_work(const std::string& tree_root) {
  if (!can_drop_privileges()) return "needs root to run the program as another user";
  struct Check {
    std::string path;
    int mode;
    std::string failure;
  };
  std::vector<Check> checks;
  // Makes the path absolute and queues its parents before the path itself: "/tmp/x/y" queues
  // search checks for "/tmp" and "/tmp/x", then the wanted mode on "/tmp/x/y". The messages are
  // built here too, before the fork, so that the child only has to send one.
  const auto need = [&checks](const std::string& given, int mode, const std::string& verb) {
    const std::string path = std::filesystem::absolute(given).lexically_normal().string();
    // Each directory on the way first, so that the message names the one
    // that stops the user.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string directory = path.substr(0, slash);
      checks.push_back(
          {directory, X_OK,
           "the user nobody cannot reach " + path + ": it may not search " + directory});
    }
    checks.push_back({path, mode, "the user nobody may not " + verb + " " + path});
  };
  need(tree_root, R_OK | W_OK | X_OK, "list, enter and write in the test's tree");
  need(collect_binary(), X_OK, "run");
  if (*COLLECT_FAULT_SHIM != '\0') need(COLLECT_FAULT_SHIM, R_OK, "load the preloaded library");
  const char* launcher = std::getenv("COLLECT_TEST_LAUNCHER");
  if (launcher != nullptr && *launcher != '\0') need(launcher, X_OK, "run the launcher");
  const std::vector<std::string> prefix = command_prefix();
  // A bare command name is looked up in PATH at exec, so only a prefix with a slash names a file
  // to check.
  if (!prefix.empty() && prefix[0].find('/') != std::string::npos)
    need(prefix[0], X_OK, "run the command prefix");
  const std::string cannot_become = "the user nobody cannot be taken on here";

  // A child become nobody asks; it allocates nothing, for other threads may
  // hold the allocator's lock at the fork.
  int answer[2];
  check(pipe(answer) == 0, "pipe");
  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    close(answer[0]);
    const auto say = [&](const std::string& text) {
      if (write(answer[1], text.data(), text.size()) < 0) _exit(1);
      _exit(0);
    };
    // Groups go first and the user last, because after setuid the process no longer has the right
    // to change its groups. As root, setuid also changes the real user id, which is the one
    // access() judges by.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
      say(cannot_become);
    for (const Check& c : checks) {
      if (access(c.path.c_str(), c.mode) != 0) say(c.failure);
    }
    _exit(0);
  }
  // The parent's copy of the write end has to go, or the read loop below would never see the end
  // of the pipe.
  close(answer[1]);
  std::string reason;
  char buffer[512];
  for (ssize_t got; (got = read(answer[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    reason.append(buffer, static_cast<std::size_t>(got));
  }
  close(answer[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // An empty answer counts as success only if the child exited with 0; a child that was killed or
  // could not write also leaves the pipe empty.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the check of what the user nobody can reach did not finish";
  if (reason.empty()) return std::nullopt;
  return reason;
}

// Takes the fifth field of each mountinfo line, the mount point. Without the table the result is
// empty.
std::vector<std::string> mount_points() {
  std::vector<std::string> points;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    // Spaces and other bytes in the path come escaped as \ooo.
    std::string unescaped;
    for (std::size_t at = 0; at < point.size(); ++at) {
      // A backslash needs three more characters to count as an escape: "a\040b" turns octal 040
      // into 32, a space, and gives "a b".
      if (point[at] == '\\' && at + 3 < point.size()) {
        unescaped += static_cast<char>(std::stoi(point.substr(at + 1, 3), nullptr, 8));
        at += 3;
      } else {
        unescaped += point[at];
      }
    }
    points.push_back(unescaped);
  }
  return points;
}

// Leaves links alone, because chmod would follow them and change the target. The modes are set by
// chmod, which the umask does not reduce.
void make_private_tree_public(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return;
  chmod(path.c_str(), S_ISDIR(status.st_mode) ? 0777 : 0666);
}

bool make_link_another_way(const std::string&, const std::string&) { return false; }

// Each directory gets its owner permissions back before the iterator steps on and tries to enter
// it. Links are skipped, since changing permissions would reach their targets outside the tree.
// Errors are dropped, which lets the TempTree destructor call this without throwing.
void remove_tree(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Locked directories must open up before they can go.
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(root, error);
}

std::string canonical_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  // Returns a readable placeholder instead of throwing, so that a comparison fails with the path
  // in view.
  if (resolved == nullptr) return "(no canonical path for " + path + ")";
  std::string text(resolved);
  free(resolved);
  return text;
}

std::string system_message(int code) { return strerror(code); }

// Builds the argument list, forks, prepares the child's descriptors, environment, limits and user,
// then polls until it ends or times out. Output goes to temporary files rather than pipes, so the
// program can write any amount without the parent having to drain it meanwhile.
RunResult run_collect(const std::vector<std::string>& args, const RunOptions& options) {
  char out_template[] = "/tmp/collect-out-XXXXXX";
  char err_template[] = "/tmp/collect-err-XXXXXX";
  const int out_fd = mkstemp(out_template);
  const int err_fd = mkstemp(err_template);
  check(out_fd >= 0 && err_fd >= 0, "mkstemp");

  char report_template[] = "/tmp/collect-fds-XXXXXX";
  const int report_fd = mkstemp(report_template);
  check(report_fd >= 0, "mkstemp");
  close(report_fd);

  // The order is wrapper, COLLECT_TEST_PREFIX, launcher, program, operands. With wrapper "strace",
  // launcher "L" and args {"collect", "a"}, the words are strace, L, PROGRAM, collect, a.
  std::vector<std::string> prefix = options.wrapper;
  for (const std::string& word : command_prefix()) prefix.push_back(word);
  std::vector<std::string> argv_text = prefix;
  // A launcher (the run's own, or else COLLECT_TEST_LAUNCHER) starts the
  // program with the caller's entry 0: `launcher PROGRAM ARGV0 ARGS...`.
  std::vector<std::string> launcher = options.launcher;
  const char* launcher_from_environment = std::getenv("COLLECT_TEST_LAUNCHER");
  if (launcher.empty() && launcher_from_environment != nullptr &&
      *launcher_from_environment != '\0') {
    launcher.push_back(launcher_from_environment);
  }
  const bool launched = !launcher.empty();
  const std::string program = options.program.empty() ? collect_binary() : options.program;
  if (launched) {
    argv_text.insert(argv_text.end(), launcher.begin(), launcher.end());
    argv_text.push_back(program);
    argv_text.push_back(args.empty() ? std::string() : args[0]);
  } else {
    argv_text.push_back(program);
  }
  argv_text.insert(argv_text.end(), args.begin() + 1, args.end());
  // Without a prefix the caller's entry 0 stands for the program name.
  if (prefix.empty() && !launched && !args.empty()) argv_text[0] = args[0];
  // These pointers refer into argv_text, so that vector and its strings must not change between
  // here and the exec.
  std::vector<char*> argv;
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The file to execute is kept apart from argv[0], which in a direct run is the caller's entry 0
  // and need not be a path.
  const std::string binary = !prefix.empty() ? prefix[0] : launched ? launcher[0] : program;

  int reader_gone[2] = {-1, -1};
  if (options.stdout_reader_gone) {
    check(pipe(reader_gone) == 0, "pipe");
    close(reader_gone[0]);
  }
  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    // A group of its own, so that a timeout ends whatever it started too.
    setpgid(0, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // Standard input reads nothing: /dev/null, or where there is none, a
    // pipe without a writer. It is set first, so that a closed standard
    // output stays closed.
    int input = open("/dev/null", O_RDONLY);
    int ends[2];
    if (input < 0 && pipe(ends) == 0) {
      close(ends[1]);
      input = ends[0];
    }
    if (input >= 0 && input != STDIN_FILENO) {
      dup2(input, STDIN_FILENO);
      close(input);
    }
    if (options.close_stdout) {
      close(STDOUT_FILENO);
    } else if (options.stdout_reader_gone) {
      dup2(reader_gone[1], STDOUT_FILENO);
    } else if (!options.stdout_path.empty()) {
      const int fd = open(options.stdout_path.c_str(), O_WRONLY);
      if (fd < 0) _exit(127);
      dup2(fd, STDOUT_FILENO);
    } else {
      dup2(out_fd, STDOUT_FILENO);
    }
    dup2(err_fd, STDERR_FILENO);
    // Runs after the dup2 calls, whose sources it closes. The program then starts with nothing
    // open above standard error, so what the harness held open is not inherited.
    close_range(3, ~0u, 0);
    if (*COLLECT_FAULT_SHIM != '\0') {
      setenv("LD_PRELOAD", COLLECT_FAULT_SHIM, 1);
      setenv("COLLECT_SHIM_FD_REPORT", report_template, 1);
      setenv("COLLECT_SHIM_IDLE_MACHINE", "1", 1);
      // The sanitizer runtime accepts a library loaded before it.
      const char* asan = getenv("ASAN_OPTIONS");
      std::string asan_options =
          std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
      // The leak checker cannot work under a tracer such as strace.
      if (!options.wrapper.empty()) asan_options += ":detect_leaks=0";
      setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    }
    // Comes after the settings above and overwrites, so a test can replace any of them,
    // ASAN_OPTIONS included.
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    // An unset value keeps the inherited limit. Soft and hard limits get the same number, so an
    // unprivileged program cannot raise its own. A refused limit ends the child with status 125.
    const auto limit = [](int resource, const std::optional<std::uint64_t>& value) {
      if (!value) return;
      const rlimit both{*value, *value};
      if (setrlimit(resource, &both) != 0) _exit(125);
    };
    limit(RLIMIT_NOFILE, options.limits.open_files);
    limit(RLIMIT_AS, options.limits.address_space);
    limit(RLIMIT_STACK, options.limits.stack);
    limit(RLIMIT_FSIZE, options.limits.file_size);
    // Dropped last, so that the steps before it still run with the harness's rights; groups and
    // group id must change before the user id.
    if (options.unprivileged &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(126);
    }
    // A prefix such as strace may be a bare name and is searched for in PATH; a program or
    // launcher started directly is taken as the path it is.
    if (prefix.empty()) {
      execv(binary.c_str(), argv.data());
    } else {
      execvp(binary.c_str(), argv.data());
    }
    _exit(127);
  }
  // Set from both sides: whichever comes first, the group exists before
  // a timeout can name it.
  setpgid(pid, pid);
  if (reader_gone[1] >= 0) close(reader_gone[1]);
  RunResult result;
  // Runs on this thread before the deadline is computed, so the time it takes does not count
  // towards the timeout.
  if (options.while_running) options.while_running();
  std::atomic<bool> ended = false;
  std::thread watcher;
  if (options.watch) watcher = std::thread(options.watch, static_cast<int>(pid), std::cref(ended));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  int wait_status = 0;
  for (;;) {
    // Polls without blocking, so that the deadline is checked between tries.
    if (waitpid(pid, &wait_status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // The negative pid names the whole group; if that fails, the child alone is killed. The wait
      // after it collects the child, and the result then normally shows SIGKILL as its signal.
      if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
      waitpid(pid, &wait_status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Set before the join, because the watcher may be waiting for it; a watcher that ignores it
  // would hold up the run here.
  ended = true;
  if (watcher.joinable()) watcher.join();
  // Only one of these two applies, so after an exit signal stays 0 and after a signal status stays
  // -1.
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  close(out_fd);
  close(err_fd);
  result.out = slurp(out_template);
  result.err = slurp(err_template);
  unlink(out_template);
  unlink(err_template);
  result.leak_report = slurp(report_template);
  // The count is the number the report begins with; an empty report leaves it at -1, unknown.
  if (!result.leak_report.empty())
    result.leaked_descriptors = std::atoi(result.leak_report.c_str());
  unlink(report_template);
  return result;
}

bool make_fifo(const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; }

// remove_tree gives the owner's permissions back, so a directory closed this way can still be
// cleaned up.
bool deny_access(const std::string& path) { return chmod(path.c_str(), 0) == 0; }

}  // namespace collect::e2e
