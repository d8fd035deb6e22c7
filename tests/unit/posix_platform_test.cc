// The POSIX platform's own rules: path join, parents, errno classes, which
// file systems end a file at a short read.

#include <gtest/gtest.h>

#include <optional>

#include <cerrno>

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
  // An empty base gets no separator, because "/a" would turn a relative name into an absolute one.
  // A run such as "dir//" is kept as it stands, and a backslash is an ordinary character here, so
  // a\b still gets a slash before "c".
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
  // Dropping "b" from "a/./b" also takes the dot and both separators before it, which leaves "a".
  // A root survives as a parent with its slash, so "/a" and "/." give "/", while "." alone gives
  // the empty path.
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
  // Some kinds take several codes: EACCES and EPERM are both PermissionDenied, EOPNOTSUPP and
  // ENOSYS both Unsupported. EMFILE, EIO and 0 pin the fallback, Uncategorized.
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
    // Comparing names instead of enum values makes a mismatch print readable kinds.
    EXPECT_EQ(failure_kind_name(platform::classify_os_code(c.code)), failure_kind_name(c.kind));
  }
}

TEST(RenderOsFailure, ShowsTheSystemMessage) {
  // The message is the C library's own wording for the code, so these strings depend on the
  // library and the locale. A code that is no errno, such as -7, must still render, with its sign
  // kept.
  EXPECT_EQ(render_failure(IoFailure::os(ENOENT)),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(render_failure(IoFailure::os(-7)),
            "Os { code: -7, kind: Uncategorized, message: \"Unknown error -7\" }");
}

// Only where a short read is known to end a file may a read stand in for
// the file's status; a pseudo file system, and a directory without a handle,
// never say so.
TEST(ShortReadsEndFiles, OnlyOnFileSystemsKnownToFillReads) {
  const struct {
    const char* path;
    bool opened;
    bool expected;
  } cases[] = {
      {"/proc/self", true, false},
      {"/dev/shm", true, true},  // tmpfs
      {"/dev/shm", false, false},
  };
  for (const auto& c : cases) {
    const Result<platform::Directory> opened = platform::open_root(c.path);
    // The skip leaves the whole test, so the rows after a missing path do not run either.
    if (!opened.ok()) GTEST_SKIP() << c.path << " is not here";
    // This directory is made from the path alone, without opening it; the same /dev/shm then has
    // to answer false, although its opened form answers true.
    const platform::Directory path_only(c.path);
    const platform::Directory& directory = c.opened ? opened.value() : path_only;
    EXPECT_EQ(directory.short_reads_end_files(), c.expected) << c.path << " opened " << c.opened;
    // The second call guards against an answer that changes once the first call has worked it out.
    EXPECT_EQ(directory.short_reads_end_files(), c.expected) << "asked again";
  }
}

}  // namespace
}  // namespace collect
