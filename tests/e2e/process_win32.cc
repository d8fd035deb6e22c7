// The harness's platform part on Windows: CreateProcessW with an exact
// command line, GetFinalPathNameByHandleW, FormatMessageW.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/text.h"
#include "e2e/harness.h"
#include "e2e/process_win32.h"

namespace collect::e2e {

const std::string kSeparator = "\\";
const PlatformCodes kCodes = {ERROR_PATH_NOT_FOUND, ERROR_ALREADY_EXISTS, 1921,
                              ERROR_FILE_NOT_FOUND, ERROR_NO_DATA};

namespace {

std::wstring wide(const std::string& text) {
  const std::u16string units = wtf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(const wchar_t* text, std::size_t length) {
  return utf16_to_wtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

// The build names the program by its Unix path; Wine shows "/" as Z:.
std::string windows_binary(const RunOptions& options) {
  std::string path = options.program.empty() ? collect_binary() : options.program;
  if (!path.empty() && path[0] == '/') {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    path = "Z:" + path;
  }
  return path;
}

// Quotes one operand so that the start-up rules give it back unchanged.
std::string quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string slurp(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One handle of the harness's, closed when it goes.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

Handle inheritable_file(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
  return Handle(CreateFileW(path.c_str(), access,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &security,
                            disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Options that only the POSIX harness can give would be ignored here: a
// case that asks for one is a mistake, not a run.
void refuse_unsupported(const RunOptions& options) {
  if (options.limits.any())
    throw std::invalid_argument("the Windows harness sets no resource limits");
  if (options.unprivileged)
    throw std::invalid_argument("the Windows harness cannot run as another user");
  if (!options.wrapper.empty())
    throw std::invalid_argument("the Windows harness runs no wrapper command");
  if (!options.launcher.empty())
    throw std::invalid_argument("the Windows harness runs no launcher");
  if (!options.environment.empty())
    throw std::invalid_argument("the Windows harness changes no environment");
}

}  // namespace

bool can_drop_privileges() { return false; }

std::optional<std::string> why_unprivileged_runs_cannot_work(const std::string&) {
  return "the Windows harness cannot run the program as another user";
}

std::vector<std::string> mount_points() { return {}; }

void make_private_tree_public(const std::string&) {}

// Wine makes no links of its own, but it can start the host's ln, which
// makes a Unix link that Wine then shows like any other entry.
namespace {

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Runs one of the host's own commands from inside Wine, in `directory`.
bool run_host_command(const std::string& program, const std::string& arguments,
                      const std::string& directory) {
  std::wstring command = wide(program + " " + arguments);
  const std::wstring application = wide("Z:\\usr\\bin\\" + program);
  const std::wstring cwd = wide(directory);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      cwd.c_str(), &startup, &process)) {
    return false;
  }
  const Handle thread(process.hThread);
  const Handle child(process.hProcess);
  WaitForSingleObject(child.get(), 30000);
  return true;
}

std::pair<std::string, std::string> split_last(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// Wine makes no links of its own, but it can start the host's ln, which
// makes a Unix link that Wine then shows like any other entry.
bool make_link_another_way(const std::string& target, const std::string& link) {
  if (!under_wine()) return false;
  const auto [directory, name] = split_last(link);
  if (!run_host_command("ln", "-s " + target + " " + name, directory)) return false;
  // Wine does not wait for a host process to end: look for the entry itself
  // (even one that leads nowhere) until it shows.
  for (int i = 0; i < 200; ++i) {
    WIN32_FIND_DATAW data;
    const HANDLE found = FindFirstFileW(wide(link).c_str(), &data);
    if (found != INVALID_HANDLE_VALUE) {
      FindClose(found);
      return true;
    }
    Sleep(10);
  }
  return false;
}

// Under Wine the host's rm takes the tree down without following the links
// that Wine cannot tell from directories.
void remove_tree(const std::string& root) {
  if (under_wine()) {
    const auto [directory, name] = split_last(root);
    if (run_host_command("rm", "-rf " + name, directory)) return;
  }
  std::error_code error;
  std::filesystem::remove_all(std::filesystem::path(wide(root)), error);
}

std::string canonical_path(const std::string& path) {
  const Handle handle(CreateFileW(wide(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return "(no canonical path for " + path + ")";
  wchar_t buffer[32768];
  const DWORD length = GetFinalPathNameByHandleW(handle.get(), buffer, 32768, 0);
  if (length == 0 || length >= 32768) return "(no canonical path for " + path + ")";
  return narrow(buffer, length);
}

std::string system_message(int code) {
  wchar_t buffer[2048];
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, static_cast<DWORD>(code), 0, buffer, 2048, nullptr);
  std::string text = narrow(buffer, length);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

RunResult run_exact_command_line(const std::string& line, const RunOptions& options) {
  refuse_unsupported(options);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  wchar_t out_path[MAX_PATH];
  wchar_t err_path[MAX_PATH];
  GetTempFileNameW(temp, L"out", 0, out_path);
  GetTempFileNameW(temp, L"err", 0, err_path);
  RunResult result;
  {
    const Handle out = inheritable_file(out_path, GENERIC_WRITE, CREATE_ALWAYS);
    const Handle err = inheritable_file(err_path, GENERIC_WRITE, CREATE_ALWAYS);
    const Handle in = inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING);
    Handle other_out;
    HANDLE given_out = out.get();
    if (options.close_stdout) given_out = nullptr;
    if (!options.stdout_path.empty()) {
      other_out = inheritable_file(wide(options.stdout_path), GENERIC_WRITE, OPEN_EXISTING);
      given_out = other_out.get();
    }
    if (options.stdout_reader_gone) {
      SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
      HANDLE read_end = nullptr;
      HANDLE write_end = nullptr;
      if (!CreatePipe(&read_end, &write_end, &security, 0))
        throw std::runtime_error("CreatePipe failed");
      const Handle reader(read_end);  // gone before the program starts
      other_out = Handle(write_end);
      given_out = other_out.get();
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.get();
    startup.hStdOutput = given_out;
    startup.hStdError = err.get();
    PROCESS_INFORMATION process{};
    std::wstring command = wide(line);
    const std::wstring application = wide(windows_binary(options));
    const std::wstring cwd = wide(options.cwd);
    // Wine now and then fails to start a process with an internal error on
    // a busy machine; the same start a moment later succeeds.
    BOOL started = FALSE;
    DWORD start_error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) Sleep(200);
      started = CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
      start_error = started ? 0 : GetLastError();
      if (started || start_error != ERROR_INTERNAL_ERROR) break;
    }
    if (started) {
      const Handle thread(process.hThread);
      const Handle child(process.hProcess);
      if (WaitForSingleObject(child.get(), static_cast<DWORD>(options.timeout_seconds) * 1000) ==
          WAIT_TIMEOUT) {
        TerminateProcess(child.get(), 1);
        WaitForSingleObject(child.get(), INFINITE);
        result.timed_out = true;
      }
      DWORD code = 0;
      GetExitCodeProcess(child.get(), &code);
      result.status = static_cast<int>(code);
    } else {
      result.err = "CreateProcessW failed with " + std::to_string(start_error);
    }
  }
  result.out = slurp(out_path);
  result.err += slurp(err_path);
  DeleteFileW(out_path);
  DeleteFileW(err_path);
  return result;
}

RunResult run_command_line(const std::string& arguments, const RunOptions& options) {
  std::string line = "\"";
  line.append(windows_binary(options)).append("\" ").append(arguments);
  return run_exact_command_line(line, options);
}

RunResult run_collect(const std::vector<std::string>& args, const RunOptions& options) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line.append(quote(args[i]));
  }
  return run_exact_command_line(line, options);
}

bool make_fifo(const std::string&) { return false; }

bool deny_access(const std::string&) { return false; }

}  // namespace collect::e2e
