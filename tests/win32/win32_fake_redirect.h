#pragma once

// Put in front of the platform layer's source for the scripted build: each
// Win32 and NT call it makes goes to the stand-in of the same name.

#include "win32/win32_fake.h"

#define CreateFileW ::collect::win32_fake::CreateFileW
#define CloseHandle ::collect::win32_fake::CloseHandle
#define GetFileInformationByHandle ::collect::win32_fake::GetFileInformationByHandle
#define GetFileInformationByHandleEx ::collect::win32_fake::GetFileInformationByHandleEx
#define SetFileInformationByHandle ::collect::win32_fake::SetFileInformationByHandle
#define FindFirstFileExW ::collect::win32_fake::FindFirstFileExW
#define FindNextFileW ::collect::win32_fake::FindNextFileW
#define FindClose ::collect::win32_fake::FindClose
#define GetFinalPathNameByHandleW ::collect::win32_fake::GetFinalPathNameByHandleW
#define GetFullPathNameW ::collect::win32_fake::GetFullPathNameW
#define CreateDirectoryW ::collect::win32_fake::CreateDirectoryW
#define GetFileSizeEx ::collect::win32_fake::GetFileSizeEx
#define SetFilePointerEx ::collect::win32_fake::SetFilePointerEx
#define NtWriteFile ::collect::win32_fake::NtWriteFile
#define NtReadFile ::collect::win32_fake::NtReadFile
#define RtlNtStatusToDosError ::collect::win32_fake::RtlNtStatusToDosError
#define GetStdHandle ::collect::win32_fake::GetStdHandle
#define GetConsoleMode ::collect::win32_fake::GetConsoleMode
#define GetConsoleOutputCP ::collect::win32_fake::GetConsoleOutputCP
#define MultiByteToWideChar ::collect::win32_fake::MultiByteToWideChar
#define WriteConsoleW ::collect::win32_fake::WriteConsoleW
#define FormatMessageW ::collect::win32_fake::FormatMessageW
#define GetModuleHandleW ::collect::win32_fake::GetModuleHandleW
#define GetModuleFileNameW ::collect::win32_fake::GetModuleFileNameW
#define GetCommandLineW ::collect::win32_fake::GetCommandLineW
#define GetDriveTypeW ::collect::win32_fake::GetDriveTypeW
#define GetFileType ::collect::win32_fake::GetFileType
