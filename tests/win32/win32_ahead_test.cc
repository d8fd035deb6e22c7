// Reading ahead on Windows, over a real tree whose calls the script may
// answer in place of the system: which files readers may open, how they
// open them, and that every file they cannot show whole is left to its
// turn.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ahead/work_ahead.h"
#include "bundle/bundle.h"
#include "common/text.h"
#include "discovery/discovery.h"
#include "main/render.h"
#include "win32/win32_fake.h"

namespace collect {
namespace {

namespace fake = win32_fake;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// As on a machine with processors to spare, however busy this one is.
constexpr unsigned kProcessors = 8;

std::string name_of(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return utf16_to_wtf8(reinterpret_cast<const char16_t*>(
      path.substr(slash == std::wstring::npos ? 0 : slash + 1).c_str()));
}

// The name the walk's last open on this thread asked for.
thread_local std::string last_opened;

class Win32AheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    main_thread_ = std::this_thread::get_id();
    root_ = ::testing::TempDir();
    root_.append("collect-ahead-");
    root_.append(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    for (const std::string& name : named_) {
      std::string relative = "a\\";
      relative.append(name).append(".txt");
      std::string contents = name;
      contents.append(" is here\n");
      write(relative, contents);
    }
    for (int i = 0; i < 400; ++i) {
      std::string relative = "d";
      relative.append(std::to_string(i % 5)).append("\\f").append(std::to_string(i)).append(".txt");
      write(relative,
            std::string(static_cast<std::size_t>(i % 700), static_cast<char>('a' + i % 26)));
    }
    fake::script().drive_type = [](const std::wstring&) { return UINT{DRIVE_FIXED}; };
    fake::script().watch_create_file = [this](const std::wstring& path, DWORD access, DWORD share,
                                              DWORD disposition, DWORD flags) {
      last_opened = name_of(path);
      if (std::this_thread::get_id() == main_thread_) return;
      const std::lock_guard lock(mutex_);
      opened_ahead_.push_back({last_opened, access, share, disposition, flags});
    };
  }

  void TearDown() override {
    fake::reset();
    std::filesystem::remove_all(root_);
  }

  void write(const std::string& relative, const std::string& contents) {
    std::string whole = root_;
    whole.append("\\").append(relative);
    const std::filesystem::path path = whole;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    contents_[path.filename().string()] = contents;
  }

  bool on_a_reader() const { return std::this_thread::get_id() != main_thread_; }

  // Walks the tree and takes every file as the writer does, now and then
  // waiting so that the readers come ahead: the names of the files that
  // came read ahead, each checked to be whole.
  std::set<std::string> taken_ahead() {
    CollectedFiles files;
    WorkAhead ahead(kProcessors);
    EXPECT_TRUE(collect_files(root_, {"txt"}, files, ahead).ok());
    ahead.start(files, platform::FileIdentity{~0ULL, ~0ULL});
    std::set<std::string> taken;
    order_.clear();
    for (std::size_t index = 0; index < files.size(); ++index) {
      if (index % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string name(files.file(index).name.view());
      order_[name] = index;
      if (const std::optional<FileReadAhead> read = ahead.take(index)) {
        EXPECT_FALSE(read->failure) << name;
        EXPECT_EQ(read->contents, contents_.at(name)) << name;
        taken.insert(name);
      }
    }
    return taken;
  }

  // The bundle a whole run writes, read back, after its failure where it
  // fails.
  std::string bundle_of_a_run(WorkAhead& ahead, bool show_headers = false) {
    CollectedFiles files;
    EXPECT_TRUE(collect_files(root_, {"txt"}, files, ahead).ok());
    std::string output = root_;
    output.append("-out");
    std::string written;
    {
      // The bundle is closed before it is read back.
      const Result<Bundle> bundle = write_bundle(output, files, show_headers, ahead);
      if (!bundle.ok()) written = render_failure(bundle.failure());
    }
    {
      std::string path = output;
      path.append("\\").append(kBundleName);
      std::ifstream in(path, std::ios::binary);
      written.append(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::remove_all(output);
    return written;
  }

  struct OpenAhead {
    std::string name;
    DWORD access, share, disposition, flags;
  };

  std::thread::id main_thread_;
  std::string root_;
  std::vector<std::string> named_ = {
      "offline",  "recall_open", "recall_data", "reparse", "dir_now", "reparse_now", "offline_now",
      "pipe_now", "grown_now",   "shared",      "denied",  "pending", "plain_first", "plain_last"};
  std::map<std::string, std::string> contents_;  // by name
  std::map<std::string, std::size_t> order_;     // by name: where the list has it
  std::mutex mutex_;
  std::vector<OpenAhead> opened_ahead_;
};

TEST_F(Win32AheadTest, ReadsAheadOnlyOnAFixedDiskOrARamDisk) {
  const struct {
    UINT type;
    bool ahead;
  } cases[] = {{DRIVE_FIXED, true},       {DRIVE_RAMDISK, true}, {DRIVE_REMOTE, false},
               {DRIVE_REMOVABLE, false},  {DRIVE_CDROM, false},  {DRIVE_UNKNOWN, false},
               {DRIVE_NO_ROOT_DIR, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<std::string> roots_asked;
    fake::script().drive_type = [&](const std::wstring& root) {
      roots_asked.push_back(utf16_to_wtf8(reinterpret_cast<const char16_t*>(root.c_str())));
      return c.type;
    };
    opened_ahead_.clear();
    const std::set<std::string> taken = taken_ahead();
    EXPECT_EQ(!taken.empty(), c.ahead);
    EXPECT_EQ(!opened_ahead_.empty(), c.ahead);
    // The drive's root alone is asked about, never the tree.
    ASSERT_EQ(roots_asked.size(), 1u);
    std::string drive = root_.substr(0, 2);
    drive.append("\\");
    EXPECT_EQ(roots_asked[0], drive);
  }
}

TEST_F(Win32AheadTest, OpensAFileAsItsTurnOpensIt) {
  const std::set<std::string> taken = taken_ahead();
  EXPECT_FALSE(taken.empty());
  for (const OpenAhead& open : opened_ahead_) {
    SCOPED_TRACE(open.name);
    EXPECT_EQ(open.access, DWORD{GENERIC_READ});
    EXPECT_EQ(open.share, kShareAll);
    EXPECT_EQ(open.disposition, DWORD{OPEN_EXISTING});
    EXPECT_EQ(open.flags, 0u);
  }
}

TEST_F(Win32AheadTest, WhatTheListingShowsOfAPlaceholderOrAReparsePointKeepsItForItsTurn) {
  const std::map<std::string, DWORD> listed = {
      {"offline.txt", FILE_ATTRIBUTE_OFFLINE},
      {"recall_open.txt", FILE_ATTRIBUTE_RECALL_ON_OPEN},
      {"recall_data.txt", FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS},
      {"reparse.txt", FILE_ATTRIBUTE_REPARSE_POINT}};  // a tag that is no link
  const auto mark = [&](WIN32_FIND_DATAW* data) {
    const auto found = listed.find(name_of(data->cFileName));
    if (found != listed.end()) data->dwFileAttributes |= found->second;
  };
  fake::script().find_first = [&](const std::wstring& pattern, WIN32_FIND_DATAW* data) {
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, data,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) mark(data);
    return search;
  };
  fake::script().find_next = [&](HANDLE search, WIN32_FIND_DATAW* data) {
    const BOOL found = ::FindNextFileW(search, data);
    if (found) mark(data);
    return found;
  };
  const std::set<std::string> taken = taken_ahead();
  EXPECT_TRUE(taken.contains("plain_first.txt"));
  for (const auto& [name, attribute] : listed) {
    EXPECT_FALSE(taken.contains(name)) << name;
    for (const OpenAhead& open : opened_ahead_) EXPECT_NE(open.name, name);
  }
}

TEST_F(Win32AheadTest, WhatTheHandleShowsOfAnythingButAPlainFileKeepsItForItsTurn) {
  const std::map<std::string, DWORD> shown = {{"dir_now.txt", FILE_ATTRIBUTE_DIRECTORY},
                                              {"reparse_now.txt", FILE_ATTRIBUTE_REPARSE_POINT},
                                              {"offline_now.txt", FILE_ATTRIBUTE_OFFLINE}};
  fake::script().file_information = [&](HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
    const BOOL got = ::GetFileInformationByHandle(handle, information);
    if (!on_a_reader()) return got;
    if (const auto found = shown.find(last_opened); found != shown.end()) {
      information->dwFileAttributes |= found->second;
    }
    // A size that the read then does not bring.
    if (last_opened == "grown_now.txt") ++information->nFileSizeLow;
    return got;
  };
  fake::script().file_type = [&](HANDLE handle) {
    if (on_a_reader() && last_opened == "pipe_now.txt") return DWORD{FILE_TYPE_PIPE};
    return ::GetFileType(handle);
  };
  const std::set<std::string> taken = taken_ahead();
  EXPECT_TRUE(taken.contains("plain_first.txt"));
  for (const char* name :
       {"dir_now.txt", "reparse_now.txt", "offline_now.txt", "pipe_now.txt", "grown_now.txt"}) {
    EXPECT_FALSE(taken.contains(name)) << name;
  }
}

TEST_F(Win32AheadTest, AnOpenThatFailsAheadLeavesTheFileToItsTurnsOwnOpen) {
  const std::map<std::string, DWORD> refused = {{"shared.txt", ERROR_SHARING_VIOLATION},
                                                {"denied.txt", ERROR_ACCESS_DENIED},
                                                {"pending.txt", ERROR_DELETE_PENDING}};
  WorkAhead plain(kProcessors);
  fake::script().drive_type = [](const std::wstring&) { return UINT{DRIVE_REMOTE}; };
  const std::string expected = bundle_of_a_run(plain);
  ASSERT_FALSE(expected.empty());
  fake::script().drive_type = [](const std::wstring&) { return UINT{DRIVE_FIXED}; };
  fake::script().create_file = [&](const std::wstring& path, DWORD access, DWORD disposition,
                                   DWORD flags) {
    if (const auto found = refused.find(name_of(path)); on_a_reader() && found != refused.end()) {
      SetLastError(found->second);
      return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  };
  const std::set<std::string> taken = taken_ahead();
  for (const auto& [name, error] : refused) EXPECT_FALSE(taken.contains(name)) << name;
  std::set<std::string> tried;
  for (const OpenAhead& open : opened_ahead_) tried.insert(open.name);
  for (const auto& [name, error] : refused) EXPECT_TRUE(tried.contains(name)) << name;
  // The turn opens each again and has its own answer: the bundle is a
  // plain run's.
  WorkAhead ahead(kProcessors);
  EXPECT_EQ(bundle_of_a_run(ahead), expected);
}

TEST_F(Win32AheadTest, BundleIsThatOfReadingEachFileAtItsTurn) {
  write("sizes\\empty.txt", "");
  write("sizes\\largest_ahead.txt", std::string(256 * 1024, 'l'));
  write("sizes\\too_big_ahead.txt", std::string(256 * 1024 + 1, 'b'));
  write("sizes\\two_mebibytes.txt", std::string(2 * 1024 * 1024, 'm'));
  const auto both_ways = [&](bool show_headers) {
    WorkAhead plain(kProcessors);
    fake::script().drive_type = [](const std::wstring&) { return UINT{DRIVE_REMOTE}; };
    const std::string expected = bundle_of_a_run(plain, show_headers);
    fake::script().drive_type = [](const std::wstring&) { return UINT{DRIVE_FIXED}; };
    opened_ahead_.clear();
    WorkAhead ahead(kProcessors);
    EXPECT_EQ(bundle_of_a_run(ahead, show_headers), expected);
    EXPECT_FALSE(opened_ahead_.empty());
  };
  both_ways(false);
  both_ways(true);
  // A run that fails on a file that is not text, with the readers past it.
  write("d3\\not_text.txt", "\xff");
  both_ways(true);
}

TEST_F(Win32AheadTest, AnOpenRefusedForWantOfMemoryStopsEveryReader) {
  std::atomic<bool> refused = false;
  std::atomic<int> opened_after = 0;
  fake::script().create_file = [&](const std::wstring& path, DWORD access, DWORD disposition,
                                   DWORD flags) {
    if (on_a_reader()) {
      if (refused) ++opened_after;
      if (name_of(path) == "f100.txt") {
        refused = true;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
      }
    }
    return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  };
  const std::set<std::string> taken = taken_ahead();
  ASSERT_TRUE(refused);
  // A reader for each processor but the writer's; after the refusal only
  // the files the others had in hand are opened, one each.
  EXPECT_LE(opened_after, static_cast<int>(kProcessors) - 2);
  // Nothing is claimed past the window that the refused file was in.
  for (const std::string& name : taken) EXPECT_LE(order_.at(name), order_.at("f100.txt") + 64);
}

}  // namespace
}  // namespace collect
