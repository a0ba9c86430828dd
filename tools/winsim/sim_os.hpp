#pragma once

// The few operating-system services the simulated tools need. One implementation per
// build: sim_os_posix.cpp (the Linux host) and sim_os_win32.cpp (Windows, run under Wine).
// Everything else in tools/winsim is shared by both builds.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winsim {

// Entry point shared by both builds: `tool` is the program's own name in lower case
// without ".exe", `args` are the arguments after it, in UTF-8. Returns the exit status.
int run(const std::string& tool, const std::vector<std::string>& args);

namespace os {

// $VANTREL_SIM_ROOT as a native path. On Windows a Unix path ("/tmp/m") is taken as the
// same path on drive Z:, which Wine maps to the Unix root.
std::optional<std::filesystem::path> sim_root();

// Exclusive lock on `path` (created if missing), held until destruction. Blocks.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    void* handle_ = nullptr;
    int fd_ = -1;
};

// Whole-file read; nullopt when the file cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Writes a temporary file beside `path`, flushes it and renames it over `path`.
// Throws std::runtime_error on failure.
void replace_file(const std::filesystem::path& path, std::string_view contents);
// Appends `text` to `path`, creating it. Throws std::runtime_error on failure.
void append_file(const std::filesystem::path& path, std::string_view text);

// Writes bytes as they are (no newline translation on Windows).
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

struct Process {
    long pid = 0;
    std::vector<std::string> images;  // names it may be known by (file names, lower case)
};

// Processes that belong to the simulated machine `root`, this process excluded.
// Linux: processes whose environment carries the same VANTREL_SIM_ROOT.
// Windows (Wine): every process of the Wine prefix, which is the machine there.
std::vector<Process> machine_processes(const std::filesystem::path& root);

// Ends the process: `force` kills it at once, otherwise asks it to end
// (Windows always terminates). Returns false when it could not be ended.
bool end_process(long pid, bool force);

}  // namespace os
}  // namespace winsim
