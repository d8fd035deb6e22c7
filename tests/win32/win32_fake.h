#pragma once

// A scripted stand-in for the Win32 and NT calls that the platform layer
// makes. The layer's own source is built a second time with
// win32_fake_redirect.h put in front of it, which sends each call here.
// Every call is logged; a call whose slot in the script is set follows the
// script, any other goes through to the real API. Calls may come from
// several threads at once (reading ahead): the log takes them in turn, and
// a script's slots must be safe to call that way.

#include <functional>
#include <string>
#include <vector>

#include "platform/win32_headers.h"

namespace collect::win32_fake {

/// A handle that only the script knows; closing it never reaches the system.
HANDLE fake_handle(unsigned number);
bool is_fake(HANDLE handle);

struct Script {
  std::function<HANDLE(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags)>
      create_file;
  std::function<BOOL(HANDLE, BY_HANDLE_FILE_INFORMATION*)> file_information;
  std::function<BOOL(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD)> file_information_ex;
  std::function<BOOL(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD)> set_information;
  std::function<HANDLE(const std::wstring& pattern, WIN32_FIND_DATAW*)> find_first;
  std::function<BOOL(HANDLE, WIN32_FIND_DATAW*)> find_next;
  std::function<DWORD(HANDLE, LPWSTR, DWORD, DWORD)> final_path;
  std::function<DWORD(const std::wstring& path, DWORD, LPWSTR)> full_path;
  std::function<BOOL(const std::wstring& path)> create_directory;
  std::function<BOOL(HANDLE, PLARGE_INTEGER)> file_size;
  std::function<NTSTATUS(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG)> nt_write;
  std::function<NTSTATUS(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG)> nt_read;
  std::function<HANDLE(DWORD)> std_handle;
  std::function<BOOL(HANDLE, LPDWORD)> console_mode;
  std::function<UINT()> console_output_code_page;
  std::function<BOOL(HANDLE, const wchar_t*, DWORD, LPDWORD)> write_console;
  std::function<DWORD(DWORD flags, HMODULE, DWORD code, LPWSTR, DWORD)> format_message;
  std::function<HMODULE(LPCWSTR)> module_handle;
  std::function<DWORD(LPWSTR, DWORD)> module_file_name;
  std::function<LPWSTR()> command_line;
  std::function<UINT(const std::wstring& root)> drive_type;
  std::function<DWORD(HANDLE)> file_type;
  /// Sees every CreateFileW as it is asked for, before it is made.
  std::function<void(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                     DWORD flags)>
      watch_create_file;
};

/// The script of the running case, emptied by `reset`.
Script& script();
/// Every call made since `reset`, as "Name" or "Name(detail)".
std::vector<std::string>& calls();
void reset();

// The stand-ins, one per call the layer makes.
HANDLE WINAPI CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
BOOL WINAPI CloseHandle(HANDLE);
BOOL WINAPI GetFileInformationByHandle(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
BOOL WINAPI GetFileInformationByHandleEx(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
BOOL WINAPI SetFileInformationByHandle(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
HANDLE WINAPI FindFirstFileExW(LPCWSTR, FINDEX_INFO_LEVELS, LPVOID, FINDEX_SEARCH_OPS, LPVOID,
                               DWORD);
BOOL WINAPI FindNextFileW(HANDLE, LPWIN32_FIND_DATAW);
BOOL WINAPI FindClose(HANDLE);
DWORD WINAPI GetFinalPathNameByHandleW(HANDLE, LPWSTR, DWORD, DWORD);
DWORD WINAPI GetFullPathNameW(LPCWSTR, DWORD, LPWSTR, LPWSTR*);
BOOL WINAPI CreateDirectoryW(LPCWSTR, LPSECURITY_ATTRIBUTES);
BOOL WINAPI GetFileSizeEx(HANDLE, PLARGE_INTEGER);
BOOL WINAPI SetFilePointerEx(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
NTSTATUS NTAPI NtWriteFile(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                           PLARGE_INTEGER, PULONG);
NTSTATUS NTAPI NtReadFile(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                          PLARGE_INTEGER, PULONG);
ULONG NTAPI RtlNtStatusToDosError(NTSTATUS);
HANDLE WINAPI GetStdHandle(DWORD);
BOOL WINAPI GetConsoleMode(HANDLE, LPDWORD);
UINT WINAPI GetConsoleOutputCP();
int WINAPI MultiByteToWideChar(UINT, DWORD, LPCCH, int, LPWSTR, int);
BOOL WINAPI WriteConsoleW(HANDLE, const VOID*, DWORD, LPDWORD, LPVOID);
DWORD WINAPI FormatMessageW(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, va_list*);
HMODULE WINAPI GetModuleHandleW(LPCWSTR);
DWORD WINAPI GetModuleFileNameW(HMODULE, LPWSTR, DWORD);
LPWSTR WINAPI GetCommandLineW();
UINT WINAPI GetDriveTypeW(LPCWSTR);
DWORD WINAPI GetFileType(HANDLE);

}  // namespace collect::win32_fake
