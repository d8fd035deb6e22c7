#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace collect::e2e {

inline const std::string kBundle = "collect_data_time.clt";

/// The "Error: " line of an OS failure, with the system's own message.
inline std::string os_error(int code, const std::string& kind) {
  return "Error: Os { code: " + std::to_string(code) + ", kind: " + kind + ", message: \"" +
         system_message(code) + "\" }\n";
}

inline std::string summary(int count, const std::string& bundle) {
  return "Collected " + std::to_string(count) + " files into '" + bundle + "'.\n";
}

/// A fixture tree, runs in its root, and the walk's order computed from the
/// system's own listings.
class CollectTest : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> operands, RunOptions options = {}) {
    operands.insert(operands.begin(), "collect");
    if (options.cwd.empty()) options.cwd = tree.root();
    last_args = operands;
    last_options = options;
    last = run_collect(operands, options);
    return last;
  }

  std::string describe_last() const { return describe(last_args, last_options, last); }

  std::string canonical(const std::string& relative) const {
    return canonical_path(tree.path(relative));
  }

  // Every non-directory below `dir` (relative) in depth-first listing order,
  // links followed.
  std::vector<std::string> walk_order(const std::string& dir) const {
    std::vector<std::string> files;
    for (const std::string& name : listing_order(tree.path(dir))) {
      const std::string relative = dir + "/" + name;
      std::error_code error;
      const std::string path = tree.path(relative);
      if (std::filesystem::is_directory(
              std::filesystem::path(std::u8string(path.begin(), path.end())), error)) {
        const std::vector<std::string> below = walk_order(relative);
        files.insert(files.end(), below.begin(), below.end());
      } else {
        files.push_back(relative);
      }
    }
    return files;
  }

  // Small files in `dir`'s directories a, b and c: with them a run has
  // enough files for them to be read ahead of their turn, which a handful
  // are not.
  void write_enough_to_read_ahead(const std::string& dir) {
    for (const std::string directory : {"a", "b", "c"}) {
      for (int i = 0; i < 88; ++i) {
        const std::string name = directory + "/more" + std::to_string(i) + ".txt";
        tree.write(dir + "/" + name, name + "\n");
      }
    }
  }

  // The file in the middle of the walk's order below `dir`.
  std::string middle_file(const std::string& dir) const {
    const std::vector<std::string> files = walk_order(dir);
    return files[files.size() / 2];
  }

  // The blocks of the files that the walk meets before `stop`.
  std::string blocks_before(const std::string& dir, const std::string& stop) const {
    std::string blocks;
    for (const std::string& file : walk_order(dir)) {
      if (file == stop) break;
      blocks += block(canonical(file), tree.read(file));
    }
    return blocks;
  }

  void expect_outcome(int status, const std::string& out, const std::string& err) const {
    EXPECT_EQ(last.status, status) << describe_last();
    EXPECT_EQ(last.out, out) << describe_last();
    EXPECT_EQ(last.err, err) << describe_last();
    expect_no_leak();
  }

  // Every handle the program opened is closed by the time it exits.
  void expect_no_leak() const {
    if (last.leaked_descriptors >= 0) {
      EXPECT_EQ(last.leaked_descriptors, 0) << "still open at exit:" << last.leak_report << "\n"
                                            << describe_last();
    }
  }

  TempTree tree;
  std::vector<std::string> last_args;
  RunOptions last_options;
  RunResult last;
};

}  // namespace collect::e2e
