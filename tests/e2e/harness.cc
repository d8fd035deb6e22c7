#include "e2e/harness.h"

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace collect::e2e {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + strerror(errno));
}

void remove_tree(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return;
  if (S_ISDIR(status.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

std::string collect_binary() {
  const char* override_path = getenv("COLLECT_TEST_BINARY");
  return override_path != nullptr && *override_path != '\0' ? override_path : COLLECT_BINARY;
}

std::vector<std::string> command_prefix() {
  std::vector<std::string> words;
  const char* prefix = getenv("COLLECT_TEST_PREFIX");
  if (prefix == nullptr) return words;
  std::istringstream in(prefix);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

RunResult run_collect(const std::vector<std::string>& args, const RunOptions& options) {
  char out_template[] = "/tmp/collect-out-XXXXXX";
  char err_template[] = "/tmp/collect-err-XXXXXX";
  const int out_fd = mkstemp(out_template);
  const int err_fd = mkstemp(err_template);
  check(out_fd >= 0 && err_fd >= 0, "mkstemp");

  std::vector<std::string> argv_text = command_prefix();
  argv_text.push_back(collect_binary());
  argv_text.insert(argv_text.end(), args.begin() + 1, args.end());
  // Entry 0 as given by the caller stands in for the binary's own path
  // only when there is no prefix in front of it.
  if (command_prefix().empty() && !args.empty()) argv_text[0] = args[0];
  std::vector<char*> argv;
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string binary = command_prefix().empty() ? collect_binary() : argv_text[0];

  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    if (options.close_stdout) {
      close(STDOUT_FILENO);
    } else if (!options.stdout_path.empty()) {
      const int fd = open(options.stdout_path.c_str(), O_WRONLY);
      if (fd < 0) _exit(127);
      dup2(fd, STDOUT_FILENO);
    } else {
      dup2(out_fd, STDOUT_FILENO);
    }
    dup2(err_fd, STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.unprivileged &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(126);
    }
    if (command_prefix().empty()) {
      execv(binary.c_str(), argv.data());
    } else {
      execvp(binary.c_str(), argv.data());
    }
    _exit(127);
  }
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  int wait_status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &wait_status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wait_status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  close(out_fd);
  close(err_fd);
  result.out = slurp(out_template);
  result.err = slurp(err_template);
  unlink(out_template);
  unlink(err_template);
  return result;
}

bool can_drop_privileges() { return geteuid() == 0; }

TempTree::TempTree() {
  char name[] = "/tmp/collect-test-XXXXXX";
  check(mkdtemp(name) != nullptr, "mkdtemp");
  root_ = name;
  // Open to every user, so that unprivileged runs can reach their fixtures.
  chmod(root_.c_str(), 0777);
}

TempTree::~TempTree() { remove_tree(root_); }

void TempTree::mkdir(const std::string& relative) const {
  std::string partial = root_;
  std::istringstream parts(relative);
  for (std::string part; std::getline(parts, part, '/');) {
    partial += "/" + part;
    check(::mkdir(partial.c_str(), 0777) == 0 || errno == EEXIST, "mkdir " + partial);
    chmod(partial.c_str(), 0777);
  }
}

void TempTree::write(const std::string& relative, const std::string& contents) const {
  const std::size_t slash = relative.rfind('/');
  if (slash != std::string::npos) mkdir(relative.substr(0, slash));
  std::ofstream out(path(relative), std::ios::binary | std::ios::trunc);
  out << contents;
  check(static_cast<bool>(out), "write " + relative);
  out.close();
  chmod(path(relative).c_str(), 0666);
}

void TempTree::symlink(const std::string& target, const std::string& relative) const {
  check(::symlink(target.c_str(), path(relative).c_str()) == 0, "symlink " + relative);
}

std::string TempTree::read(const std::string& relative) const { return slurp(path(relative)); }

bool TempTree::exists(const std::string& relative) const {
  struct stat status;
  return lstat(path(relative).c_str(), &status) == 0;
}

std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  return names;
}

std::string errno_message(int code) { return strerror(code); }

std::string block(const std::string& canonical_path, const std::string& contents, bool headers) {
  std::string text;
  if (headers) {
    text += "-------------------------------------------\n";
    text += "--- " + canonical_path + " ---\n";
    text += "-------------------------------------------\n";
  }
  return text + contents + "\n\n";
}

namespace {

void describe_tree(const std::string& path, const std::string& indent, std::string& out) {
  for (const std::string& name : listing_order(path)) {
    struct stat status;
    const std::string child = path + "/" + name;
    if (lstat(child.c_str(), &status) != 0) continue;
    out += indent + name;
    if (S_ISLNK(status.st_mode)) {
      char target[4096];
      const ssize_t length = readlink(child.c_str(), target, sizeof target - 1);
      out += " -> " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0) + "\n";
    } else if (S_ISDIR(status.st_mode)) {
      out += "/\n";
      if (indent.size() < 16) describe_tree(child, indent + "  ", out);
    } else {
      out += " (" + std::to_string(status.st_size) + " bytes)\n";
    }
  }
}

}  // namespace

std::string describe(const std::vector<std::string>& args, const RunOptions& options,
                     const RunResult& result) {
  std::string text = "command:";
  for (const std::string& word : command_prefix()) text += " " + word;
  for (const std::string& arg : args) text += " '" + arg + "'";
  text += "\ncwd: " + options.cwd + "\ntree:\n";
  if (!options.cwd.empty()) describe_tree(options.cwd, "  ", text);
  text += "status: " + std::to_string(result.status) + " signal: " + std::to_string(result.signal) +
          (result.timed_out ? " (timed out)" : "") + "\nstdout: [" + result.out + "]\nstderr: [" +
          result.err + "]\n";
  return text;
}

}  // namespace collect::e2e
