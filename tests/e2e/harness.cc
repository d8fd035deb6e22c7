/*
 * Builds fixture trees in a temporary directory, finds the binaries to run and turns a finished
 * run into readable text. Paths travel as UTF-8 strings and become filesystem paths only at the
 * point of use, through one pair of converters. A TempTree holds nothing but its root: the
 * constructor claims a new directory, the other methods resolve relative names against it, and the
 * destructor removes the whole tree. Failed setup throws, while the reading and listing helpers
 * return empty or partial results instead.
 */
#include "e2e/harness.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace collect::e2e {
namespace fs = std::filesystem;

namespace {

// Going through char8_t makes the path constructor take the bytes as UTF-8, whatever the
// platform's narrow encoding is; text_of is the inverse.
fs::path native(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string text_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

// A variable that is set but empty counts as unset, so the path compiled in as COLLECT_BINARY is
// used.
std::string collect_binary() {
  const char* override_path = std::getenv("COLLECT_TEST_BINARY");
  return override_path != nullptr && *override_path != '\0' ? override_path : COLLECT_BINARY;
}

// Keeps the directory and extension of collect's binary: "/b/collect.exe" gives
// "/b/collect-diagnose.exe".
std::string diagnose_binary() {
  const fs::path collect = native(collect_binary());
  return text_of(collect.parent_path() / native("collect-diagnose" + text_of(collect.extension())));
}

// Splits at white space with no quoting, so a single word of the prefix cannot contain a space.
std::vector<std::string> command_prefix() {
  std::vector<std::string> words;
  const char* prefix = std::getenv("COLLECT_TEST_PREFIX");
  if (prefix == nullptr) return words;
  std::istringstream in(prefix);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TempTree::TempTree() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (;;) {
    const fs::path candidate =
        fs::temp_directory_path() / ("collect-test-" + std::to_string(random() % 1000000000));
    std::error_code error;
    // create_directory returns false without an error when the name is already taken; the loop
    // then draws another name, so two trees never share a root.
    if (fs::create_directory(candidate, error)) {
      root_ = text_of(candidate);
      break;
    }
    if (error) throw std::runtime_error("cannot make a temporary directory: " + error.message());
  }
  make_private_tree_public(root_);
}

TempTree::~TempTree() { remove_tree(root_); }

std::string TempTree::path(const std::string& relative) const {
  return text_of(native(root_) / native(relative).make_preferred());
}

// Makes one level at a time: "a/b" makes "a", then "a/b". A directory that already exists is no
// error, and each level is opened to other users.
void TempTree::mkdir(const std::string& relative) const {
  fs::path partial = native(root_);
  std::istringstream parts(relative);
  for (std::string part; std::getline(parts, part, '/');) {
    partial /= native(part);
    std::error_code error;
    fs::create_directory(partial, error);
    if (error) throw std::runtime_error("mkdir " + text_of(partial) + ": " + error.message());
    make_private_tree_public(text_of(partial));
  }
}

void TempTree::write(const std::string& relative, const std::string& contents) const {
  const std::size_t slash = relative.rfind('/');
  if (slash != std::string::npos) mkdir(relative.substr(0, slash));
  std::ofstream out(native(path(relative)), std::ios::binary | std::ios::trunc);
  out << contents;
  // Closing flushes the stream, so a failed write shows up in the check that follows.
  out.close();
  if (!out) throw std::runtime_error("write " + relative);
  make_private_tree_public(path(relative));
}

// The target is stored as given, not resolved against the tree, so it may be relative or lead
// nowhere.
bool TempTree::symlink(const std::string& target, const std::string& relative,
                       bool directory) const {
  std::error_code error;
  const fs::path target_path = native(target).make_preferred();
  if (directory) {
    fs::create_directory_symlink(target_path, native(path(relative)), error);
  } else {
    fs::create_symlink(target_path, native(path(relative)), error);
  }
  return !error || make_link_another_way(target, path(relative));
}

// A file that cannot be opened reads as empty, just like an empty file; exists() tells the two
// apart.
std::string TempTree::read(const std::string& relative) const {
  std::ifstream in(native(path(relative)), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool TempTree::exists(const std::string& relative) const {
  std::error_code error;
  // Looks at the entry itself, so a link whose target is missing still exists.
  return fs::exists(fs::symlink_status(native(path(relative)), error));
}

std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  // An error ends the listing and keeps the names found so far; a missing directory gives none.
  for (auto it = fs::directory_iterator(native(dir), error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    names.push_back(text_of(it->path().filename()));
  }
  return names;
}

std::string block(const std::string& canonical, const std::string& contents, bool headers) {
  std::string text;
  if (headers) {
    text += "-------------------------------------------\n";
    text += "--- " + canonical + " ---\n";
    text += "-------------------------------------------\n";
  }
  return text + contents + "\n\n";
}

namespace {

void describe_tree(const fs::path& path, const std::string& indent,
                   const std::vector<std::string>& mounts, std::string& out) {
  for (const std::string& name : listing_order(text_of(path))) {
    const fs::path child = path / native(name);
    // Must come before any status call on the child, since a mounted file system may never answer.
    if (std::find(mounts.begin(), mounts.end(), text_of(child)) != mounts.end()) {
      out += indent + name + "/ (another file system, not looked into)\n";
      continue;
    }
    std::error_code error;
    const fs::file_status status = fs::symlink_status(child, error);
    out += indent + name;
    if (fs::is_symlink(status)) {
      out += " -> " + text_of(fs::read_symlink(child, error)) + "\n";
    } else if (fs::is_directory(status)) {
      out += "/\n";
      // Indents grow by two from 2, and a directory at indent 16 is named but not entered, so at
      // most eight levels appear. Links take the earlier branch, so a link loop cannot recurse.
      if (indent.size() < 16) describe_tree(child, indent + "  ", mounts, out);
    } else {
      const auto size = fs::file_size(child, error);
      out += " (" + std::to_string(error ? 0 : size) + " bytes)\n";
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
  if (!options.cwd.empty()) describe_tree(native(options.cwd), "  ", mount_points(), text);
  text += "status: " + std::to_string(result.status) + " signal: " + std::to_string(result.signal) +
          (result.timed_out ? " (timed out)" : "") + "\nstdout: [" + result.out + "]\nstderr: [" +
          result.err + "]\n";
  return text;
}

}  // namespace collect::e2e
