// The POSIX platform's own rules: path join, parents, errno classes, what
// an opened input is, and what a listing brings.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "main/render.h"
#include "platform/platform.h"

namespace collect {
namespace {

TEST(JoinPath, AddsOneSeparatorUnlessTheBaseEndsWithOne) {
  struct Case {
    std::string base;
    std::string name;
    std::string joined;
  };
  const Case cases[] = {
      {"", "a", "a"},           {"dir", "a", "dir/a"}, {"dir/", "a", "dir/a"},
      {"dir//", "a", "dir//a"}, {"/", "a", "/a"},      {"a\\b", "c", "a\\b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::join_path(c.base, c.name), c.joined);
}

TEST(ParentPath, DropsTheLastComponentWithItsSeparatorsAndDots) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"a", ""},        {"a/b", "a"},   {"a/b/", "a"},        {"a//b//", "a"},       {"a/./b", "a"},
      {"a/b/.", "a/b"}, {"/a", "/"},    {"/", std::nullopt},  {"///", std::nullopt}, {"./a", ""},
      {"../a", ".."},   {"/a/b", "/a"}, {"fresh/.", "fresh"}, {"fresh/./", "fresh"}, {"a/./.", "a"},
      {"/.", "/"},      {".", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<std::string_view> parent = platform::parent_path(c.path);
    ASSERT_EQ(parent.has_value(), c.parent.has_value());
    if (parent) {
      EXPECT_EQ(*parent, *c.parent);
    }
  }
}

TEST(ClassifyOsCode, MapsErrnoToKinds) {
  struct Case {
    int code;
    FailureKind kind;
  };
  const Case cases[] = {
      {ENOENT, FailureKind::NotFound},
      {EACCES, FailureKind::PermissionDenied},
      {EPERM, FailureKind::PermissionDenied},
      {EEXIST, FailureKind::AlreadyExists},
      {ENOTDIR, FailureKind::NotADirectory},
      {EISDIR, FailureKind::IsADirectory},
      {ELOOP, FailureKind::FilesystemLoop},
      {ENOSPC, FailureKind::StorageFull},
      {EROFS, FailureKind::ReadOnlyFilesystem},
      {ENAMETOOLONG, FailureKind::InvalidFilename},
      {EMFILE, FailureKind::Uncategorized},
      {EIO, FailureKind::Uncategorized},
      {ENOMEM, FailureKind::OutOfMemory},
      {EAGAIN, FailureKind::WouldBlock},
      {EINVAL, FailureKind::InvalidInput},
      {EPIPE, FailureKind::BrokenPipe},
      {EOPNOTSUPP, FailureKind::Unsupported},
      {ENOSYS, FailureKind::Unsupported},
      {EDQUOT, FailureKind::QuotaExceeded},
      {EXDEV, FailureKind::CrossesDevices},
      {ETXTBSY, FailureKind::ExecutableFileBusy},
      {E2BIG, FailureKind::ArgumentListTooLong},
      {0, FailureKind::Uncategorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(failure_kind_name(platform::classify_os_code(c.code)), failure_kind_name(c.kind));
  }
}

TEST(RenderOsFailure, ShowsTheSystemMessage) {
  EXPECT_EQ(render_failure(IoFailure::os(ENOENT)),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(render_failure(IoFailure::os(-7)),
            "Os { code: -7, kind: Uncategorized, message: \"Unknown error -7\" }");
}

// What an input is comes from its open handle: only a regular file is
// read, with its size and identity; nothing waits for a writer.
TEST(OpenInput, GivesARegularFileItsSizeAndRefusesEverythingElse) {
  const std::string root = ::testing::TempDir() + "collect-open-input";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/dir");
  { std::ofstream(root + "/file.txt") << "twelve bytes"; }
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  const Result<platform::Directory> directory = platform::open_root(root);
  ASSERT_TRUE(directory.ok());
  const platform::Directory by_path(root);
  for (const platform::Directory* at : {&directory.value(), &by_path}) {
    SCOPED_TRACE(at->handle().is_open() ? "by handle" : "by path");
    const Result<platform::InputFile> file = platform::open_input(*at, "file.txt");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.value().size, std::optional<std::uint64_t>(12));
    struct stat status;
    ASSERT_EQ(stat((root + "/file.txt").c_str(), &status), 0);
    EXPECT_EQ(file.value().identity, (platform::FileIdentity{status.st_dev, status.st_ino}));
    for (const std::string other : {"fifo", "dir"}) {
      SCOPED_TRACE(other);
      const Result<platform::InputFile> refused = platform::open_input(*at, other);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(render_failure(refused.failure()),
                "Error { kind: InvalidInput, message: \"not a regular file\" }");
    }
    const Result<platform::InputFile> missing = platform::open_input(*at, "missing.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure(), IoFailure::os(ENOENT));
  }
  std::filesystem::remove_all(root);
}

// A listing's room for records starts small and grows while reads fill
// it: every entry comes once, whether the directory fits the first room,
// needs it grown, or takes many reads at the largest room, by its handle
// and by its path.
TEST(Listing, BringsEveryEntryOnceWhateverTheDirectoryHolds) {
  const std::string root = ::testing::TempDir() + "collect-listing-" + std::to_string(getpid());
  struct Case {
    const char* name;
    std::size_t entries;
    std::size_t name_length;
  };
  for (const Case& c :
       {Case{"empty", 0, 8}, Case{"a few", 5, 8}, Case{"just past the first room", 70, 20},
        Case{"long names", 40, 255}, Case{"many reads", 3000, 40}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    std::set<std::string> made;
    for (std::size_t i = 0; i < c.entries; ++i) {
      std::string name = std::to_string(i) + "_";
      name.resize(c.name_length, 'n');
      { std::ofstream(root + "/" + name) << i; }
      made.insert(name);
    }
    const Result<platform::Directory> opened = platform::open_root(root);
    ASSERT_TRUE(opened.ok());
    const platform::Directory by_path(root);
    for (const platform::Directory* at : {&opened.value(), &by_path}) {
      SCOPED_TRACE(at->handle().is_open() ? "by handle" : "by path");
      Result<platform::Listing> listing = platform::list(*at);
      ASSERT_TRUE(listing.ok());
      std::multiset<std::string> listed;
      platform::ListedEntry entry;
      for (;;) {
        const Result<bool> next = platform::next_entry(listing.value(), entry);
        ASSERT_TRUE(next.ok());
        if (!next.value()) break;
        listed.emplace(entry.name.view());
      }
      EXPECT_EQ(listed, std::multiset<std::string>(made.begin(), made.end()));
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace collect
