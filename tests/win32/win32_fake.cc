#include "win32/win32_fake.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "common/text.h"

namespace collect::win32_fake {
namespace {

constexpr std::uintptr_t kFakeHandles = 0xFA0000;

std::string narrow(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  return utf16_to_wtf8(reinterpret_cast<const char16_t*>(text));
}

std::mutex& log_lock() {
  static std::mutex lock;
  return lock;
}

void log(std::string call) {
  const std::lock_guard lock(log_lock());
  calls().push_back(std::move(call));
}

}  // namespace

HANDLE fake_handle(unsigned number) { return reinterpret_cast<HANDLE>(kFakeHandles + number); }

bool is_fake(HANDLE handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  return value >= kFakeHandles && value < kFakeHandles + 0x10000;
}

Script& script() {
  static Script current;
  return current;
}

std::vector<std::string>& calls() {
  static std::vector<std::string> made;
  return made;
}

void reset() {
  script() = Script{};
  calls().clear();
}

HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE model) {
  log("CreateFileW(" + narrow(path) + ")");
  if (script().watch_create_file)
    script().watch_create_file(path, access, share, disposition, flags);
  if (script().create_file) return script().create_file(path, access, disposition, flags);
  return ::CreateFileW(path, access, share, security, disposition, flags, model);
}

BOOL WINAPI CloseHandle(HANDLE handle) {
  log("CloseHandle");
  return is_fake(handle) ? TRUE : ::CloseHandle(handle);
}

BOOL WINAPI GetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info) {
  log("GetFileInformationByHandle");
  if (script().file_information) return script().file_information(handle, info);
  return ::GetFileInformationByHandle(handle, info);
}

BOOL WINAPI GetFileInformationByHandleEx(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                         DWORD size) {
  log("GetFileInformationByHandleEx(" + std::to_string(static_cast<int>(kind)) + ")");
  if (script().file_information_ex) return script().file_information_ex(handle, kind, info, size);
  return ::GetFileInformationByHandleEx(handle, kind, info, size);
}

BOOL WINAPI SetFileInformationByHandle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                       DWORD size) {
  log(std::string("SetFileInformationByHandle(") +
      (kind == FileAllocationInfo  ? "FileAllocationInfo"
       : kind == FileEndOfFileInfo ? "FileEndOfFileInfo"
                                   : std::to_string(static_cast<int>(kind))) +
      ")");
  if (script().set_information) return script().set_information(handle, kind, info, size);
  return ::SetFileInformationByHandle(handle, kind, info, size);
}

HANDLE WINAPI FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data,
                               FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
  log("FindFirstFileExW(" + narrow(pattern) + ")");
  if (script().find_first)
    return script().find_first(pattern, static_cast<WIN32_FIND_DATAW*>(data));
  return ::FindFirstFileExW(pattern, level, data, search, filter, flags);
}

BOOL WINAPI FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
  log("FindNextFileW");
  if (script().find_next) return script().find_next(handle, data);
  return ::FindNextFileW(handle, data);
}

BOOL WINAPI FindClose(HANDLE handle) {
  log("FindClose");
  return is_fake(handle) ? TRUE : ::FindClose(handle);
}

DWORD WINAPI GetFinalPathNameByHandleW(HANDLE handle, LPWSTR buffer, DWORD size, DWORD flags) {
  log("GetFinalPathNameByHandleW(" + std::to_string(size) + ")");
  if (script().final_path) return script().final_path(handle, buffer, size, flags);
  return ::GetFinalPathNameByHandleW(handle, buffer, size, flags);
}

DWORD WINAPI GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* part) {
  log("GetFullPathNameW(" + narrow(path) + ")");
  if (script().full_path) return script().full_path(path, size, buffer);
  return ::GetFullPathNameW(path, size, buffer, part);
}

BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  log("CreateDirectoryW(" + narrow(path) + ")");
  if (script().create_directory) return script().create_directory(path);
  return ::CreateDirectoryW(path, security);
}

BOOL WINAPI GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size) {
  log("GetFileSizeEx");
  if (script().file_size) return script().file_size(handle, size);
  return ::GetFileSizeEx(handle, size);
}

BOOL WINAPI SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER position,
                             DWORD method) {
  log("SetFilePointerEx");
  if (is_fake(handle)) {
    position->QuadPart = 0;
    return TRUE;
  }
  return ::SetFilePointerEx(handle, distance, position, method);
}

NTSTATUS NTAPI NtWriteFile(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc, PVOID context,
                           PIO_STATUS_BLOCK status, PVOID buffer, ULONG length,
                           PLARGE_INTEGER offset, PULONG key) {
  log("NtWriteFile(" + std::to_string(length) + ")");
  if (script().nt_write) return script().nt_write(handle, status, buffer, length);
  return ::NtWriteFile(handle, event, apc, context, status, buffer, length, offset, key);
}

NTSTATUS NTAPI NtReadFile(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc, PVOID context,
                          PIO_STATUS_BLOCK status, PVOID buffer, ULONG length,
                          PLARGE_INTEGER offset, PULONG key) {
  log("NtReadFile");
  if (script().nt_read) return script().nt_read(handle, status, buffer, length);
  return ::NtReadFile(handle, event, apc, context, status, buffer, length, offset, key);
}

ULONG NTAPI RtlNtStatusToDosError(NTSTATUS status) {
  const ULONG code = ::RtlNtStatusToDosError(status);
  log("RtlNtStatusToDosError(" + std::to_string(code) + ")");
  return code;
}

HANDLE WINAPI GetStdHandle(DWORD which) {
  log("GetStdHandle");
  if (script().std_handle) return script().std_handle(which);
  return ::GetStdHandle(which);
}

BOOL WINAPI GetConsoleMode(HANDLE handle, LPDWORD mode) {
  log("GetConsoleMode");
  if (script().console_mode) return script().console_mode(handle, mode);
  return ::GetConsoleMode(handle, mode);
}

UINT WINAPI GetConsoleOutputCP() {
  log("GetConsoleOutputCP");
  if (script().console_output_code_page) return script().console_output_code_page();
  return ::GetConsoleOutputCP();
}

int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCCH text, int size, LPWSTR units,
                               int capacity) {
  log("MultiByteToWideChar(" + std::to_string(size) + ")");
  return ::MultiByteToWideChar(code_page, flags, text, size, units, capacity);
}

BOOL WINAPI WriteConsoleW(HANDLE handle, const VOID* units, DWORD count, LPDWORD written,
                          LPVOID reserved) {
  log("WriteConsoleW(" + std::to_string(count) + ")");
  if (script().write_console) {
    return script().write_console(handle, static_cast<const wchar_t*>(units), count, written);
  }
  return ::WriteConsoleW(handle, units, count, written, reserved);
}

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD code, DWORD language, LPWSTR buffer,
                            DWORD size, va_list* arguments) {
  log("FormatMessageW(" + std::to_string(code) + ")");
  if (script().format_message) {
    return script().format_message(flags, static_cast<HMODULE>(const_cast<void*>(source)), code,
                                   buffer, size);
  }
  return ::FormatMessageW(flags, source, code, language, buffer, size, arguments);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
  log("GetModuleHandleW(" + narrow(name) + ")");
  if (script().module_handle) return script().module_handle(name);
  return ::GetModuleHandleW(name);
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  log("GetModuleFileNameW(" + std::to_string(size) + ")");
  if (script().module_file_name) return script().module_file_name(buffer, size);
  return ::GetModuleFileNameW(module, buffer, size);
}

LPWSTR WINAPI GetCommandLineW() {
  log("GetCommandLineW");
  if (script().command_line) return script().command_line();
  return ::GetCommandLineW();
}

UINT WINAPI GetDriveTypeW(LPCWSTR root) {
  log("GetDriveTypeW(" + narrow(root) + ")");
  if (script().drive_type) return script().drive_type(root);
  return ::GetDriveTypeW(root);
}

DWORD WINAPI GetFileType(HANDLE handle) {
  log("GetFileType");
  if (script().file_type) return script().file_type(handle);
  return is_fake(handle) ? FILE_TYPE_DISK : ::GetFileType(handle);
}

}  // namespace collect::win32_fake
