// Windows (run under Wine): LockFileEx, MoveFileExW, and Toolhelp32 for processes.
// Wine keeps no per-process record of VANTREL_SIM_ROOT we could read cheaply, so every
// process of the Wine prefix counts as a process of the simulated machine.

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <stdexcept>

#include "machine.hpp"
#include "sim_os.hpp"

namespace fs = std::filesystem;

namespace winsim::os {
namespace {

// The first call only measures the UTF-8 size and the second fills a buffer of exactly that size.
std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::runtime_error os_error(const std::string& what, const fs::path& path) {
    // GetLastError must be read before any other API call that could reset it.
    return std::runtime_error(what + " " + utf8(path.wstring()) + ": error " + std::to_string(GetLastError()));
}

// Returns false on a failed write or a zero-byte write so callers can report it. It loops because
// WriteFile may write only part of the text.
bool write_all(HANDLE handle, std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0)
            return false;
        text.remove_prefix(written);
    }
    return true;
}

// Console programs write to a pipe in the console's output code page, the OEM code
// page unless the console was switched to another; so do the simulated ones.
std::string console_text(std::string_view utf8_text) {
    UINT code_page = GetConsoleOutputCP();
    // GetConsoleOutputCP gives 0 when no console is attached, so the OEM code page is used then.
    if (code_page == 0) code_page = GetOEMCP();
    if (code_page == CP_UTF8 || utf8_text.empty()) return std::string(utf8_text);
    const int length = static_cast<int>(utf8_text.size());
    // The text goes UTF-8 to UTF-16 to the console code page, two calls per step: one to size the
    // buffer, one to convert.
    const int wide_size = MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(), length, nullptr, 0);
    std::wstring wide(static_cast<size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(), length, wide.data(), wide_size);
    const int size = WideCharToMultiByte(code_page, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(code_page, 0, wide.data(), wide_size, out.data(), size, nullptr, nullptr);
    return out;
}

std::string base_name(std::wstring path) {
    // Accepts both separators, since Wine paths may carry either.
    auto slash = path.find_last_of(L"\\/");
    return utf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::optional<fs::path> sim_root() {
    wchar_t buffer[32768];
    // 32768 characters is the environment-variable limit. When the value does not fit, the call
    // returns the size it needs, which is at least the buffer size; that case is treated as unset.
    DWORD n = GetEnvironmentVariableW(L"VANTREL_SIM_ROOT", buffer, 32768);
    if (n == 0 || n >= 32768) return std::nullopt;
    std::wstring value(buffer, n);
    // Example: "/tmp/m" becomes "Z:\tmp\m".
    if (value[0] == L'/') {
        for (auto& c : value) c = c == L'/' ? L'\\' : c;
        value = L"Z:" + value;
    }
    return fs::path(value);
}

FileLock::FileLock(const fs::path& path) {
    // OPEN_ALWAYS creates the lock file if missing. The sharing flags let other processes open it,
    // because the exclusion comes from the byte-range lock, not from the open.
    handle_ =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) throw os_error("cannot open", path);
    OVERLAPPED at{};
    // Locks MAXDWORD:MAXDWORD bytes from offset 0, which covers the whole file. Without
    // LOCKFILE_FAIL_IMMEDIATELY the call waits for other holders. The handle is closed here
    // because the destructor does not run after a constructor throws.
    if (!LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
        CloseHandle(handle_);
        throw os_error("cannot lock", path);
    }
}

FileLock::~FileLock() {
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);  // closing releases the lock
}

std::optional<std::string> read_file(const fs::path& path) {
    // Full sharing, delete included, so an open reader does not block writers or the rename in
    // replace_file.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string text;
    char chunk[65536];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr)) && got > 0) text.append(chunk, got);
    CloseHandle(file);
    if (!ok) return std::nullopt;
    return text;
}

void replace_file(const fs::path& path, std::string_view contents) {
    const fs::path temp = path.wstring() + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw os_error("cannot create", temp);
    // Flushed before the move, so the file under the final name is already on disk.
    const bool written = write_all(file, contents) && FlushFileBuffers(file);
    CloseHandle(file);
    // A reader that opened machine.json without delete sharing blocks the rename for a
    // moment; wait for it rather than fail the command.
    for (int attempt = 0; written && attempt < 100; ++attempt) {
        if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
        Sleep(20);
    }
    // Built before DeleteFileW, so the reported code is the one from the last MoveFileExW.
    auto error = os_error("cannot replace", path);
    DeleteFileW(temp.c_str());
    throw error;
}

void append_file(const fs::path& path, std::string_view text) {
    // FILE_APPEND_DATA alone sends every write to the end of the file.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw os_error("cannot open", path);
    const bool ok = write_all(file, text);
    CloseHandle(file);
    if (!ok) throw os_error("cannot append to", path);
}

// Converted to the console code page, as a real console program's output would be.
void write_stdout(std::string_view text) { write_all(GetStdHandle(STD_OUTPUT_HANDLE), console_text(text)); }
void write_stderr(std::string_view text) { write_all(GetStdHandle(STD_ERROR_HANDLE), console_text(text)); }

// The root is ignored: every process in the snapshot except this one is returned, with a single
// name each.
std::vector<Process> machine_processes(const fs::path&) {
    std::vector<Process> out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId()) continue;
        out.push_back({static_cast<long>(entry.th32ProcessID), {base_name(entry.szExeFile)}});
    }
    CloseHandle(snapshot);
    return out;
}

// force is ignored, and the process always ends at once with exit code 1.
bool end_process(long pid, bool) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!process) return false;
    const bool ok = TerminateProcess(process, 1);
    CloseHandle(process);
    return ok;
}

}  // namespace winsim::os

int wmain(int argc, wchar_t** argv) {
    (void)argv;
    // The tool is the executable's own file name: netsh.exe, powershell.exe, ...
    std::wstring self(MAX_PATH, L'\0');
    DWORD n = 0;
    // GetModuleFileNameW returns the full buffer size when the path was cut short, so the buffer
    // doubles until the path fits.
    while ((n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()))) == self.size())
        self.resize(self.size() * 2);
    self.resize(n);
    std::string tool = winsim::lower(winsim::os::base_name(self));
    if (tool.ends_with(".exe")) tool.resize(tool.size() - 4);
    std::vector<std::string> args;
    // argv[0] is skipped, and the remaining UTF-16 arguments become UTF-8 for the shared tools.
    for (int i = 1; i < argc; ++i) args.push_back(winsim::os::utf8(argv[i]));
    return winsim::run(tool, args);
}
