// The POSIX platform's own rules: path join, parents, errno classes.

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

}  // namespace
}  // namespace collect
