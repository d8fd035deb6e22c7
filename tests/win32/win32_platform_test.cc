// The Windows platform layer against a scripted system: each case makes the
// Win32 and NT calls answer as a real Windows can (links, junctions, a
// console that is not UTF-8, buffers that are too small) and checks what the
// layer makes of it, and the calls in the order that matters.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/write_pieces.h"
#include "common/text.h"
#include "discovery/discovery.h"
#include "platform/platform.h"
#include "unit/test_support.h"
#include "win32/win32_fake.h"

namespace collect {
namespace {

namespace fake = win32_fake;
using platform::Directory;

constexpr DWORD kSymlinkTag = 0xA000000C;   // IO_REPARSE_TAG_SYMLINK, a name surrogate
constexpr DWORD kJunctionTag = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT, a name surrogate
constexpr DWORD kDedupTag = 0x80000013;     // IO_REPARSE_TAG_DEDUP, not a name surrogate
constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011L);
constexpr NTSTATUS kStatusPipeBroken = static_cast<NTSTATUS>(0xC000014BL);     // 109
constexpr NTSTATUS kStatusPipeEmpty = static_cast<NTSTATUS>(0xC00000D9L);      // 232
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022L);   // 5
constexpr NTSTATUS kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008L);  // 6
constexpr NTSTATUS kStatusDiskFull = static_cast<NTSTATUS>(0xC000007FL);       // 112

HANDLE refused(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

BOOL failed(DWORD error) {
  SetLastError(error);
  return FALSE;
}

void fill_name(WIN32_FIND_DATAW* data, const std::wstring& name, DWORD attributes, DWORD tag = 0) {
  *data = WIN32_FIND_DATAW{};
  data->dwFileAttributes = attributes;
  data->dwReserved0 = tag;
  std::memcpy(data->cFileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
}

// Copies `text` into a buffer the way the filling calls do.
DWORD give(const std::wstring& text, LPWSTR buffer, DWORD size) {
  if (text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return static_cast<DWORD>(text.size());
}

class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override { fake::reset(); }

  // The status open answers with one fake handle whose record says
  // `attributes`, and whose reparse tag query says `tag`.
  void status_open_gives(DWORD attributes, DWORD tag = 0) {
    fake::script().create_file = [](const std::wstring&, DWORD, DWORD, DWORD) {
      return fake::fake_handle(1);
    };
    fake::script().file_information = [attributes](HANDLE, BY_HANDLE_FILE_INFORMATION* info) {
      *info = BY_HANDLE_FILE_INFORMATION{};
      info->dwFileAttributes = attributes;
      return TRUE;
    };
    fake::script().file_information_ex = [tag](HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID out,
                                               DWORD) {
      auto* info = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(out);
      info->FileAttributes = 0;
      info->ReparseTag = tag;
      return TRUE;
    };
  }

  std::vector<std::string>& calls() { return fake::calls(); }
};

// ---- The directory test ---------------------------------------------------------

TEST_F(Win32Test, ReparsePointIsADirectoryOnlyWithoutANameSurrogateTag) {
  struct Case {
    const char* what;
    DWORD attributes;
    DWORD tag;
    bool directory;
  };
  const Case cases[] = {
      {"a plain directory", FILE_ATTRIBUTE_DIRECTORY, 0, true},
      {"a plain file", FILE_ATTRIBUTE_ARCHIVE, 0, false},
      {"a symbolic link", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, kSymlinkTag,
       false},
      {"a junction", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, kJunctionTag, false},
      {"a deduplicated directory", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
       kDedupTag, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    status_open_gives(c.attributes, c.tag);
    EXPECT_EQ(platform::is_directory("C:\\t\\entry"), c.directory);
    std::vector<std::string> expected = {"CreateFileW(C:\\t\\entry)", "GetFileInformationByHandle"};
    // The tag is asked for only when the attributes name a reparse point.
    if ((c.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      expected.push_back("GetFileInformationByHandleEx(" + std::to_string(FileAttributeTagInfo) +
                         ")");
    }
    expected.push_back("CloseHandle");
    EXPECT_EQ(calls(), expected);
  }
}

TEST_F(Win32Test, StatusOpenAsksForNoAccessAndFollowsLinks) {
  DWORD seen_access = 1;
  DWORD seen_flags = 0;
  DWORD seen_disposition = 0;
  status_open_gives(FILE_ATTRIBUTE_DIRECTORY);
  fake::script().create_file = [&](const std::wstring&, DWORD access, DWORD disposition,
                                   DWORD flags) {
    seen_access = access;
    seen_flags = flags;
    seen_disposition = disposition;
    return fake::fake_handle(1);
  };
  EXPECT_TRUE(platform::is_directory("C:\\t\\d"));
  EXPECT_EQ(seen_access, 0u);
  EXPECT_EQ(seen_disposition, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_EQ(seen_flags, static_cast<DWORD>(FILE_FLAG_BACKUP_SEMANTICS));
}

TEST_F(Win32Test, StatusThatCannotBeReadIsNotADirectory) {
  struct Case {
    const char* what;
    bool info_fails;
    bool tag_fails;
  };
  for (const Case& c :
       {Case{"attributes refused", true, false}, {"reparse tag refused", false, true}}) {
    SCOPED_TRACE(c.what);
    fake::reset();
    status_open_gives(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, kDedupTag);
    if (c.info_fails) {
      fake::script().file_information = [](HANDLE, BY_HANDLE_FILE_INFORMATION*) {
        return failed(5);
      };
    }
    if (c.tag_fails) {
      fake::script().file_information_ex = [](HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD) {
        return failed(1);
      };
    }
    EXPECT_FALSE(platform::is_directory("C:\\t\\d"));
    EXPECT_EQ(calls().back(), "CloseHandle");
  }
}

TEST_F(Win32Test, RefusedStatusOpenLooksThePathUpInItsParentsListing) {
  struct Case {
    const char* what;
    DWORD open_error;
    DWORD attributes;  // of the record the lookup finds
    DWORD tag;
    bool found;
    bool directory;
  };
  const Case cases[] = {
      {"access denied, a directory", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_DIRECTORY, 0, true, true},
      {"sharing violation, a directory", ERROR_SHARING_VIOLATION, FILE_ATTRIBUTE_DIRECTORY, 0, true,
       true},
      {"access denied, a file", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_ARCHIVE, 0, true, false},
      {"access denied, a link to a directory", ERROR_ACCESS_DENIED,
       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, kSymlinkTag, true, false},
      {"access denied, a tag without the surrogate bit", ERROR_ACCESS_DENIED,
       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, kDedupTag, true, true},
      // The tag field means nothing without the reparse attribute.
      {"access denied, a stale tag field", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_DIRECTORY,
       kSymlinkTag, true, true},
      {"access denied, the lookup fails too", ERROR_ACCESS_DENIED, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fake::script().create_file = [&c](const std::wstring&, DWORD, DWORD, DWORD) {
      return refused(c.open_error);
    };
    fake::script().find_first = [&c](const std::wstring&, WIN32_FIND_DATAW* data) {
      if (!c.found) return refused(ERROR_FILE_NOT_FOUND);
      fill_name(data, L"d", c.attributes, c.tag);
      return fake::fake_handle(2);
    };
    EXPECT_EQ(platform::is_directory("C:\\t\\d"), c.directory);
    std::vector<std::string> expected = {"CreateFileW(C:\\t\\d)", "FindFirstFileExW(C:\\t\\d)"};
    if (c.found) expected.push_back("FindClose");
    EXPECT_EQ(calls(), expected);
  }
}

TEST_F(Win32Test, StatusOpenRefusedOtherwiseIsNotADirectory) {
  for (DWORD error : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_PATH_NOT_FOUND},
                      DWORD{ERROR_INVALID_NAME}, DWORD{1}}) {
    SCOPED_TRACE(error);
    fake::reset();
    fake::script().create_file = [error](const std::wstring&, DWORD, DWORD, DWORD) {
      return refused(error);
    };
    EXPECT_FALSE(platform::is_directory("C:\\t\\d"));
    EXPECT_EQ(calls(), std::vector<std::string>{"CreateFileW(C:\\t\\d)"});
  }
}

TEST_F(Win32Test, CannotAccessFileRetriesWithLinksNotFollowed) {
  struct Case {
    const char* what;
    DWORD second_error;  // 0: the second open succeeds
    DWORD attributes;
    DWORD tag;
    bool directory;
  };
  const Case cases[] = {
      {"the entry itself is a directory", 0, FILE_ATTRIBUTE_DIRECTORY, 0, true},
      {"the entry itself is a link", 0, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
       kSymlinkTag, false},
      {"the entry itself is a reparse point of another kind", 0,
       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, kDedupTag, true},
      {"the entry itself cannot be opened either", ERROR_FILE_NOT_FOUND, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    status_open_gives(c.attributes, c.tag);
    std::vector<DWORD> flags;
    fake::script().create_file = [&](const std::wstring&, DWORD, DWORD, DWORD given) {
      flags.push_back(given);
      if (flags.size() == 1) return refused(ERROR_CANT_ACCESS_FILE);
      if (c.second_error != 0) return refused(c.second_error);
      return fake::fake_handle(1);
    };
    EXPECT_EQ(platform::is_directory("C:\\t\\d"), c.directory);
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_EQ(flags[0], static_cast<DWORD>(FILE_FLAG_BACKUP_SEMANTICS));
    EXPECT_EQ(flags[1],
              static_cast<DWORD>(FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  }
}

TEST_F(Win32Test, CannotAccessFileThenAccessDeniedLooksTheEntryUp) {
  int opens = 0;
  fake::script().create_file = [&](const std::wstring&, DWORD, DWORD, DWORD) {
    return refused(++opens == 1 ? ERROR_CANT_ACCESS_FILE : ERROR_ACCESS_DENIED);
  };
  fake::script().find_first = [](const std::wstring&, WIN32_FIND_DATAW* data) {
    fill_name(data, L"d", FILE_ATTRIBUTE_DIRECTORY);
    return fake::fake_handle(2);
  };
  EXPECT_TRUE(platform::is_directory("C:\\t\\d"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"CreateFileW(C:\\t\\d)", "CreateFileW(C:\\t\\d)",
                                               "FindFirstFileExW(C:\\t\\d)", "FindClose"}));
}

// ---- The listing ---------------------------------------------------------------------

TEST_F(Win32Test, ListingThatFindsNothingIsEmptyAndClosesNothing) {
  fake::script().find_first = [](const std::wstring&, WIN32_FIND_DATAW*) {
    return refused(ERROR_FILE_NOT_FOUND);
  };
  {
    const Directory directory("C:\\t\\empty");
    Result<platform::Listing> listing = platform::list(directory);
    ASSERT_OK(listing);
    platform::ListedEntry entry;
    const Result<bool> next = platform::next_entry(listing.value(), entry);
    ASSERT_OK(next);
    EXPECT_FALSE(next.value());
  }
  EXPECT_EQ(calls(), std::vector<std::string>{"FindFirstFileExW(C:\\t\\empty\\*)"});
}

TEST_F(Win32Test, ListingThatCannotStartIsThatFailure) {
  fake::script().find_first = [](const std::wstring&, WIN32_FIND_DATAW*) {
    return refused(ERROR_PATH_NOT_FOUND);
  };
  const Result<platform::Listing> listing = platform::list(Directory("C:\\t\\gone"));
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.failure(), IoFailure::os(ERROR_PATH_NOT_FOUND));
}

TEST_F(Win32Test, ListingPassesOverDotsAndEndsAtNoMoreFiles) {
  const std::vector<std::pair<std::wstring, DWORD>> records = {
      {L".", FILE_ATTRIBUTE_DIRECTORY},
      {L"a.rs", FILE_ATTRIBUTE_ARCHIVE},
      {L"..", FILE_ATTRIBUTE_DIRECTORY},
      {L"sub", FILE_ATTRIBUTE_DIRECTORY},
      {L"link", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT}};
  std::size_t at = 0;
  const auto give_record = [&](WIN32_FIND_DATAW* data) {
    if (at == records.size()) return FALSE;
    fill_name(data, records[at].first, records[at].second,
              (records[at].second & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? kJunctionTag : 0);
    ++at;
    return TRUE;
  };
  fake::script().find_first = [&](const std::wstring&, WIN32_FIND_DATAW* data) {
    give_record(data);
    return fake::fake_handle(3);
  };
  fake::script().find_next = [&](HANDLE, WIN32_FIND_DATAW* data) {
    return give_record(data) ? TRUE : failed(ERROR_NO_MORE_FILES);
  };
  std::vector<std::pair<std::string, platform::ListedType>> seen;
  {
    Result<platform::Listing> listing = platform::list(Directory("C:\\t"));
    ASSERT_OK(listing);
    platform::ListedEntry entry;
    for (;;) {
      const Result<bool> next = platform::next_entry(listing.value(), entry);
      ASSERT_OK(next);
      if (!next.value()) break;
      seen.emplace_back(std::string(entry.name.view()), entry.type);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, platform::ListedType>>{
                      {"a.rs", platform::ListedType::kFile},
                      {"sub", platform::ListedType::kDirectory},
                      {"link", platform::ListedType::kLink}}));
  EXPECT_EQ(calls().back(), "FindClose");
}

TEST_F(Win32Test, ListingFailureOtherThanNoMoreFilesIsAFailure) {
  fake::script().find_first = [](const std::wstring&, WIN32_FIND_DATAW* data) {
    fill_name(data, L"a.rs", FILE_ATTRIBUTE_ARCHIVE);
    return fake::fake_handle(3);
  };
  fake::script().find_next = [](HANDLE, WIN32_FIND_DATAW*) {
    return failed(ERROR_NETNAME_DELETED);
  };
  Result<platform::Listing> listing = platform::list(Directory("C:\\t"));
  ASSERT_OK(listing);
  platform::ListedEntry entry;
  ASSERT_OK(platform::next_entry(listing.value(), entry));
  const Result<bool> next = platform::next_entry(listing.value(), entry);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.failure(), IoFailure::os(ERROR_NETNAME_DELETED));
}

// ---- The walk's loop check ---------------------------------------------------------------

// A root "C:\t" holding one directory "sub"; `identity` answers each
// status open made for an identity.
void script_one_subdirectory(
    std::function<BOOL(const std::wstring&, BY_HANDLE_FILE_INFORMATION*)> identity) {
  auto opened = std::make_shared<std::wstring>();
  fake::script().find_first = [](const std::wstring& pattern, WIN32_FIND_DATAW* data) {
    if (pattern == L"C:\\t\\*") {
      fill_name(data, L"sub", FILE_ATTRIBUTE_DIRECTORY);
      return fake::fake_handle(3);
    }
    return refused(ERROR_FILE_NOT_FOUND);
  };
  fake::script().find_next = [](HANDLE, WIN32_FIND_DATAW*) { return failed(ERROR_NO_MORE_FILES); };
  fake::script().create_file = [opened](const std::wstring& path, DWORD, DWORD, DWORD) {
    *opened = path;
    return fake::fake_handle(1);
  };
  fake::script().file_information = [opened, identity](HANDLE, BY_HANDLE_FILE_INFORMATION* info) {
    *info = BY_HANDLE_FILE_INFORMATION{};
    info->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    return identity(*opened, info);
  };
}

TEST_F(Win32Test, DirectoryWhoseIdentityCannotBeReadIsWalkedAnyway) {
  int identity_asked = 0;
  script_one_subdirectory([&](const std::wstring&, BY_HANDLE_FILE_INFORMATION*) {
    // The directory test's status passes; every identity query fails.
    return ++identity_asked == 1 ? TRUE : failed(ERROR_ACCESS_DENIED);
  });
  CollectedFiles files;
  ASSERT_OK(collect_files("C:\\t", {"rs"}, files));
  EXPECT_GE(identity_asked, 2);
}

TEST_F(Win32Test, DirectoryWithTheIdentityOfOneAboveItIsALoop) {
  script_one_subdirectory([](const std::wstring&, BY_HANDLE_FILE_INFORMATION* info) {
    info->dwVolumeSerialNumber = 7;
    info->nFileIndexLow = 42;  // "sub" is "C:\t" again
    return TRUE;
  });
  CollectedFiles files;
  const Status walked = collect_files("C:\\t", {"rs"}, files);
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.failure(), IoFailure::os(ERROR_CANT_RESOLVE_FILENAME));
  EXPECT_EQ(failure_kind(walked.failure()), FailureKind::FilesystemLoop);
}

// ---- Canonical paths --------------------------------------------------------------------------

TEST_F(Win32Test, FinalPathGrowsItsBufferAsTheSystemAsks) {
  struct Case {
    const char* what;
    std::size_t length;  // of the final path
    std::vector<std::string> sizes;
  };
  const Case cases[] = {
      {"fits the first buffer", 100, {"512"}},
      {"asks once for a larger one", 700, {"512", "701"}},
      {"fills the buffer exactly, then asks for more", 2000, {"512", "1024", "2001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    const std::wstring final_path = L"\\\\?\\C:\\" + std::wstring(c.length - 7, L'p');
    fake::script().create_file = [](const std::wstring&, DWORD, DWORD, DWORD) {
      return fake::fake_handle(1);
    };
    std::vector<std::string> sizes;
    fake::script().final_path = [&](HANDLE, LPWSTR buffer, DWORD size, DWORD flags) -> DWORD {
      EXPECT_EQ(flags, 0u);
      sizes.push_back(std::to_string(size));
      // A buffer of exactly 512 units that cannot hold 2000: filled, and
      // the error says it was too small.
      if (c.length == 2000 && size == 512) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
      }
      return give(final_path, buffer, size);
    };
    const Result<std::string> canonical = platform::canonical_file_path(Directory("C:\\t"), "a.rs");
    ASSERT_OK(canonical);
    EXPECT_EQ(canonical.value(),
              utf16_to_wtf8(reinterpret_cast<const char16_t*>(final_path.c_str())));
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(calls().front(), "CreateFileW(C:\\t\\a.rs)");
    EXPECT_EQ(calls().back(), "CloseHandle");
  }
}

TEST_F(Win32Test, FinalPathOfZeroIsAFailureOnlyWithAnError) {
  fake::script().create_file = [](const std::wstring&, DWORD, DWORD, DWORD) {
    return fake::fake_handle(1);
  };
  fake::script().final_path = [](HANDLE, LPWSTR, DWORD, DWORD) -> DWORD {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  };
  const Result<std::string> refused_path =
      platform::canonical_file_path(Directory("C:\\t"), "a.rs");
  ASSERT_FALSE(refused_path.ok());
  EXPECT_EQ(refused_path.failure(), IoFailure::os(ERROR_ACCESS_DENIED));

  fake::script().final_path = [](HANDLE, LPWSTR, DWORD, DWORD) -> DWORD { return 0; };
  const Result<std::string> empty = platform::canonical_file_path(Directory("C:\\t"), "a.rs");
  ASSERT_OK(empty);
  EXPECT_EQ(empty.value(), "");
}

TEST_F(Win32Test, FullPathOfZeroIsAlwaysAFailure) {
  fake::script().full_path = [](const std::wstring&, DWORD, LPWSTR) -> DWORD { return 0; };
  const Status made = platform::create_directory("relative");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.failure(), IoFailure::os(0));
  EXPECT_EQ(calls(), std::vector<std::string>{"GetFullPathNameW(relative)"});
}

// ---- The bundle ------------------------------------------------------------------------------

TEST_F(Win32Test, ExistingBundleIsEmptiedByItsAllocationOrItsEnd) {
  struct Case {
    const char* what;
    bool existed;
    bool allocation_refused;
    bool end_refused;
    std::vector<std::string> settings;
    bool ok;
  };
  const Case cases[] = {
      {"a new bundle", false, false, false, {}, true},
      {"allocation accepted", true, false, false, {"FileAllocationInfo"}, true},
      {"allocation refused, end of file accepted",
       true,
       true,
       false,
       {"FileAllocationInfo", "FileEndOfFileInfo"},
       true},
      {"both refused", true, true, true, {"FileAllocationInfo", "FileEndOfFileInfo"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fake::script().create_file = [&c](const std::wstring&, DWORD access, DWORD disposition, DWORD) {
      EXPECT_EQ(access, static_cast<DWORD>(GENERIC_WRITE));
      EXPECT_EQ(disposition, static_cast<DWORD>(OPEN_ALWAYS));
      SetLastError(c.existed ? ERROR_ALREADY_EXISTS : 0);
      return fake::fake_handle(4);
    };
    std::vector<std::string> settings;
    fake::script().set_information = [&](HANDLE, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                         DWORD) {
      if (kind == FileAllocationInfo) {
        settings.push_back("FileAllocationInfo");
        EXPECT_EQ(static_cast<FILE_ALLOCATION_INFO*>(info)->AllocationSize.QuadPart, 0);
        return c.allocation_refused ? failed(ERROR_INVALID_PARAMETER) : TRUE;
      }
      settings.push_back("FileEndOfFileInfo");
      EXPECT_EQ(static_cast<FILE_END_OF_FILE_INFO*>(info)->EndOfFile.QuadPart, 0);
      return c.end_refused ? failed(ERROR_ACCESS_DENIED) : TRUE;
    };
    Result<platform::File> bundle = platform::create_bundle("C:\\out\\b.clt");
    EXPECT_EQ(settings, c.settings);
    EXPECT_EQ(bundle.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(bundle.failure(), IoFailure::os(ERROR_ACCESS_DENIED))
          << "the failure of the last call";
      EXPECT_EQ(calls().back(), "CloseHandle");
    } else {
      (void)bundle.value().release();  // a fake handle: nothing to close
    }
  }
}

TEST_F(Win32Test, CreateDirectoriesMakesTheParentThenTriesAgain) {
  std::vector<std::wstring> made;
  fake::script().create_directory = [&](const std::wstring& path) {
    made.push_back(path);
    if (path == L"C:\\out\\new" && made.size() == 1) return failed(ERROR_PATH_NOT_FOUND);
    return TRUE;
  };
  ASSERT_OK(create_directories("C:\\out\\new"));
  EXPECT_EQ(made, (std::vector<std::wstring>{L"C:\\out\\new", L"C:\\out", L"C:\\out\\new"}));
}

TEST_F(Win32Test, SecondAttemptThatFailsIsFineOnlyForADirectory) {
  for (const bool now_a_directory : {true, false}) {
    SCOPED_TRACE(now_a_directory ? "made meanwhile" : "still missing");
    fake::reset();
    int attempts = 0;
    fake::script().create_directory = [&](const std::wstring& path) {
      if (path == L"C:\\out") return TRUE;
      return failed(++attempts == 1 ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    };
    fake::script().create_file = [&](const std::wstring&, DWORD, DWORD, DWORD) {
      return now_a_directory ? fake::fake_handle(1) : refused(ERROR_FILE_NOT_FOUND);
    };
    fake::script().file_information = [](HANDLE, BY_HANDLE_FILE_INFORMATION* info) {
      *info = BY_HANDLE_FILE_INFORMATION{};
      info->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
      return TRUE;
    };
    const Status made = create_directories("C:\\out\\new");
    EXPECT_EQ(attempts, 2);
    if (now_a_directory) {
      ASSERT_OK(made);
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.failure(), IoFailure::os(ERROR_ACCESS_DENIED));
    }
  }
}

TEST_F(Win32Test, BundleWritesGoOnAfterShortWritesAndStopAtZero) {
  std::string written;
  std::vector<ULONG> offered;
  std::size_t limit = 3;
  fake::script().nt_write = [&](HANDLE, PIO_STATUS_BLOCK status, PVOID buffer, ULONG length) {
    offered.push_back(length);
    const std::size_t taken = std::min<std::size_t>(length, limit);
    written.append(static_cast<const char*>(buffer), taken);
    status->Information = taken;
    return NTSTATUS{0};
  };
  const platform::File bundle(reinterpret_cast<std::intptr_t>(fake::fake_handle(4)));
  const auto write = [&](std::span<const std::string_view> pieces) {
    return platform::write_some(bundle, pieces);
  };
  std::vector<std::string_view> pieces = {"head", "", "tail"};
  ASSERT_OK(write_pieces(std::span<std::string_view>(pieces), write));
  EXPECT_EQ(written, "headtail");
  // One piece a call, the rest of it after a short write.
  EXPECT_EQ(offered, (std::vector<ULONG>{4, 1, 4, 1}));

  limit = 0;
  pieces = {"more"};
  const Status zero = write_pieces(std::span<std::string_view>(pieces), write);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.failure(), IoFailure::fixed(FailureKind::WriteZero, kWriteZeroMessage));

  fake::script().nt_write = [](HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG) { return kStatusDiskFull; };
  pieces = {"more"};
  const Status full = write_pieces(std::span<std::string_view>(pieces), write);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.failure(), IoFailure::os(ERROR_DISK_FULL));
  EXPECT_EQ(calls().back(), "RtlNtStatusToDosError(112)");
  (void)const_cast<platform::File&>(bundle).release();
}

// ---- Reads ------------------------------------------------------------------------------------

TEST_F(Win32Test, ReadsEndAtEndOfFileAndAtABrokenPipe) {
  struct Case {
    const char* what;
    NTSTATUS status;
    bool end;
    int code;
  };
  const Case cases[] = {
      {"end of file", kStatusEndOfFile, true, 0},
      {"broken pipe (109)", kStatusPipeBroken, true, 0},
      {"no data (232)", kStatusPipeEmpty, true, 0},
      {"access denied", kStatusAccessDenied, false, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fake::script().nt_read = [&c](HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG) { return c.status; };
    platform::File input(reinterpret_cast<std::intptr_t>(fake::fake_handle(5)));
    char buffer[16];
    const Result<std::size_t> got = platform::read_some(input, buffer, sizeof buffer);
    (void)input.release();
    if (c.end) {
      ASSERT_OK(got);
      EXPECT_EQ(got.value(), 0u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure(), IoFailure::os(c.code));
    }
  }
}

// ---- Standard streams -------------------------------------------------------------------------

TEST_F(Win32Test, StreamWithoutAUsableHandleTakesTheText) {
  struct Case {
    const char* what;
    HANDLE handle;
    NTSTATUS write_status;
  };
  const Case cases[] = {
      {"no handle", nullptr, 0},
      {"the invalid handle value", INVALID_HANDLE_VALUE, 0},
      {"a handle the system calls invalid (6)", fake::fake_handle(6), kStatusInvalidHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fake::script().std_handle = [&c](DWORD) { return c.handle; };
    fake::script().console_mode = [](HANDLE, LPDWORD) { return failed(ERROR_INVALID_HANDLE); };
    fake::script().nt_write = [&c](HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG) {
      return c.write_status;
    };
    ASSERT_OK(platform::write_stream(platform::Stream::kErr, "text\n"));
  }
}

TEST_F(Win32Test, StreamWriteThatFailsOtherwiseIsThatFailure) {
  fake::script().std_handle = [](DWORD) { return fake::fake_handle(6); };
  fake::script().console_mode = [](HANDLE, LPDWORD) { return failed(ERROR_INVALID_HANDLE); };
  fake::script().nt_write = [](HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG) { return kStatusDiskFull; };
  const Status written = platform::write_stream(platform::Stream::kErr, "text\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.failure(), IoFailure::os(ERROR_DISK_FULL));
}

TEST_F(Win32Test, ConsoleNotInUtf8ReceivesUtf16InPiecesThatKeepCharactersWhole) {
  fake::script().std_handle = [](DWORD) { return fake::fake_handle(7); };
  fake::script().console_mode = [](HANDLE, LPDWORD mode) {
    *mode = ENABLE_PROCESSED_OUTPUT;
    return TRUE;
  };
  fake::script().console_output_code_page = [] { return UINT{437}; };
  std::u16string shown;
  fake::script().write_console = [&](HANDLE, const wchar_t* units, DWORD count, LPDWORD written) {
    shown.append(reinterpret_cast<const char16_t*>(units), count);
    *written = count;
    return TRUE;
  };
  // 3,000 three-byte characters: 9,000 bytes, so three pieces of text.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "\xe2\x82\xac";  // the euro sign
  text += "\n";
  ASSERT_OK(platform::write_stream(platform::Stream::kErr, text));
  EXPECT_EQ(utf16_to_wtf8(shown), text);
  std::vector<std::string> conversions;
  for (const std::string& call : calls()) {
    if (call.starts_with("MultiByteToWideChar")) conversions.push_back(call);
  }
  // At most 4,096 bytes a piece, and never a character cut: 4,095 bytes.
  EXPECT_EQ(conversions,
            (std::vector<std::string>{"MultiByteToWideChar(4095)", "MultiByteToWideChar(4095)",
                                      "MultiByteToWideChar(811)"}));
  for (const std::string& call : calls()) EXPECT_FALSE(call.starts_with("NtWriteFile")) << call;
}

TEST_F(Win32Test, ConsoleThatRefusesTheTextIsAFailure) {
  fake::script().std_handle = [](DWORD) { return fake::fake_handle(7); };
  fake::script().console_mode = [](HANDLE, LPDWORD) { return TRUE; };
  fake::script().console_output_code_page = [] { return UINT{850}; };
  fake::script().write_console = [](HANDLE, const wchar_t*, DWORD, LPDWORD) {
    return failed(ERROR_NOT_ENOUGH_MEMORY);
  };
  const Status written = platform::write_stream(platform::Stream::kErr, "text\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.failure(), IoFailure::os(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(Win32Test, ConsoleAlreadyInUtf8ReceivesTheBytesUnchanged) {
  fake::script().std_handle = [](DWORD) { return fake::fake_handle(7); };
  fake::script().console_mode = [](HANDLE, LPDWORD) { return TRUE; };
  fake::script().console_output_code_page = [] { return UINT{CP_UTF8}; };
  std::string bytes;
  fake::script().nt_write = [&](HANDLE, PIO_STATUS_BLOCK status, PVOID buffer, ULONG length) {
    bytes.append(static_cast<const char*>(buffer), length);
    status->Information = length;
    return NTSTATUS{0};
  };
  ASSERT_OK(platform::write_stream(platform::Stream::kErr, "caf\xc3\xa9\n"));
  EXPECT_EQ(bytes, "caf\xc3\xa9\n");
  for (const std::string& call : calls()) EXPECT_FALSE(call.starts_with("WriteConsoleW")) << call;
}

// ---- Messages ---------------------------------------------------------------------------------

TEST_F(Win32Test, MessageThatCannotBeHadSaysWhy) {
  fake::script().format_message = [](DWORD, HMODULE, DWORD, LPWSTR, DWORD) -> DWORD {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  };
  EXPECT_EQ(platform::os_message(5), "OS Error 5 (FormatMessageW() returned error 317)");

  fake::script().format_message = [](DWORD, HMODULE, DWORD, LPWSTR buffer, DWORD size) -> DWORD {
    return give(std::wstring(L"bad \xD800 text"), buffer, size);
  };
  EXPECT_EQ(platform::os_message(5), "OS Error 5 (FormatMessageW() returned invalid UTF-16)");
}

TEST_F(Win32Test, MessageIsAskedForTheWayTheCodeSays) {
  struct Case {
    const char* what;
    std::int32_t code;
    bool ntdll_loaded;
    DWORD looked_up;
    bool from_module;
    std::string failure_text;  // when the lookup fails
  };
  const Case cases[] = {
      {"a system code", 5, true, 5, false, "OS Error 5 (FormatMessageW() returned error 317)"},
      {"an NTDLL code", 0x10000022, true, 0x22, true,
       "OS Error 34 (FormatMessageW() returned error 317)"},
      {"an NTDLL code without NTDLL", 0x10000022, false, 0x10000022, false,
       "OS Error 268435490 (FormatMessageW() returned error 317)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    const HMODULE ntdll = reinterpret_cast<HMODULE>(fake::fake_handle(8));
    fake::script().module_handle = [&](LPCWSTR name) {
      EXPECT_EQ(std::wstring(name), L"NTDLL.DLL");
      return c.ntdll_loaded ? ntdll : nullptr;
    };
    fake::script().format_message = [&](DWORD flags, HMODULE module, DWORD code, LPWSTR,
                                        DWORD size) -> DWORD {
      EXPECT_EQ(code, c.looked_up);
      EXPECT_EQ(size, 2048u);
      EXPECT_NE(flags & FORMAT_MESSAGE_FROM_SYSTEM, 0u);
      EXPECT_NE(flags & FORMAT_MESSAGE_IGNORE_INSERTS, 0u);
      EXPECT_EQ((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0, c.from_module);
      EXPECT_EQ(module, c.from_module ? ntdll : nullptr);
      SetLastError(ERROR_MR_MID_NOT_FOUND);
      return 0;
    };
    EXPECT_EQ(platform::os_message(c.code), c.failure_text);
    const bool asked_module =
        std::find(calls().begin(), calls().end(), "GetModuleHandleW(NTDLL.DLL)") != calls().end();
    EXPECT_EQ(asked_module, c.code == 0x10000022);
  }
}

TEST_F(Win32Test, MessageLosesOnlyItsTrailingWhiteSpace) {
  fake::script().format_message = [](DWORD, HMODULE, DWORD, LPWSTR buffer, DWORD size) -> DWORD {
    return give(L"First line.\r\nSecond\u00a0line.\u3000\u2029 \t\r\n", buffer, size);
  };
  EXPECT_EQ(platform::os_message(1), "First line.\r\nSecond\xc2\xa0line.");
}

// ---- Start-up ---------------------------------------------------------------------------------

TEST_F(Win32Test, EmptyCommandLineNamesTheModule) {
  static wchar_t empty[] = L"";
  fake::script().command_line = [] { return empty; };
  fake::script().module_file_name = [](LPWSTR buffer, DWORD size) {
    return give(L"C:\\Program Files\\collect\\collect.exe", buffer, size);
  };
  const Result<std::vector<std::string>> named = platform::command_line(0, nullptr);
  ASSERT_OK(named);
  EXPECT_EQ(named.value(), std::vector<std::string>{"C:\\Program Files\\collect\\collect.exe"});

  fake::script().module_file_name = [](LPWSTR, DWORD) -> DWORD {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  };
  const Result<std::vector<std::string>> unnamed = platform::command_line(0, nullptr);
  ASSERT_OK(unnamed);
  EXPECT_EQ(unnamed.value(), std::vector<std::string>{""});
}

TEST_F(Win32Test, CommandLineIsSplitByTheStartUpRules) {
  static wchar_t line[] = L"\"C:\\my dir\\collect.exe\" in \"out dir\" a\\\\\\\"b";
  fake::script().command_line = [] { return line; };
  const Result<std::vector<std::string>> args = platform::command_line(0, nullptr);
  ASSERT_OK(args);
  EXPECT_EQ(args.value(),
            (std::vector<std::string>{"C:\\my dir\\collect.exe", "in", "out dir", "a\\\"b"}));
}

}  // namespace
}  // namespace collect
