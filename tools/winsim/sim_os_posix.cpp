// The Linux host: flock, rename, and /proc for the processes of the simulated machine.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "machine.hpp"
#include "sim_os.hpp"

namespace fs = std::filesystem;

namespace winsim::os {
namespace {

// Build the message straight after the failing call, while errno still describes it; any later
// system call could overwrite errno.
std::runtime_error os_error(const std::string& what, const fs::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// Loops because write may accept only part of the text, and retries when a signal interrupts it.
// It stops without any report on any other error or on a zero-byte write.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Paths name the same machine when they name the same directory.
std::string machine_id(const std::string& path) {
    // weakly_canonical resolves symlinks and "." or ".." even when the tail does not exist, so
    // "/tmp/m" and "/tmp/./m" give the same id. On error the raw text is compared instead.
    std::error_code ec;
    auto canonical = fs::weakly_canonical(path, ec);
    return ec ? path : canonical.string();
}

std::string base_name(std::string path) {
    // readlink of /proc/<pid>/exe appends " (deleted)" once the binary is removed; 10 is that
    // suffix's length.
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<fs::path> sim_root() {
    const char* value = std::getenv("VANTREL_SIM_ROOT");
    // An empty value counts as unset, so callers never get an empty root.
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

FileLock::FileLock(const fs::path& path) {
    // O_CREAT lets the first caller create the lock file. The lock lives on this descriptor, so
    // closing it in the destructor releases it.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw os_error("cannot open", path);
    // flock waits until no other descriptor holds the lock; EINTR only restarts the wait.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) throw os_error("cannot lock", path);
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

void replace_file(const fs::path& path, std::string_view contents) {
    // The pid in the temporary name keeps concurrent processes from writing the same temporary
    // file. Keeping it in the same directory lets rename swap it in atomically, so readers see
    // either the old file or the new one whole.
    const fs::path temp = path.string() + "." + std::to_string(::getpid()) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw os_error("cannot create", temp);
    write_all(fd, contents);
    // fsync before rename, so the name never points at contents that have not reached the disk.
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        // The error is captured before unlink can change errno.
        auto error = os_error("cannot replace", path);
        ::unlink(temp.c_str());
        throw error;
    }
}

void append_file(const fs::path& path, std::string_view text) {
    // O_APPEND puts every write at the current end of the file, even with other writers.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw os_error("cannot open", path);
    write_all(fd, text);
    ::close(fd);
}

void write_stdout(std::string_view text) { write_all(1, text); }
void write_stderr(std::string_view text) { write_all(2, text); }

std::vector<Process> machine_processes(const fs::path& root) {
    std::vector<Process> out;
    const std::string wanted = "VANTREL_SIM_ROOT=" + machine_id(root.string());
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips non-numeric entries such as "self", a pid of zero or below, and this process
        // itself.
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        const fs::path dir = fs::path("/proc") / entry->d_name;
        // Only processes we may read belong to us; others are not on this machine.
        const auto environ = read_file(dir / "environ");
        if (!environ) continue;
        bool same_machine = false;
        std::istringstream vars(*environ);
        // environ holds NUL-separated "NAME=value" entries; 17 is the length of
        // "VANTREL_SIM_ROOT=". Both sides go through machine_id, so spellings of the same
        // directory match.
        for (std::string var; std::getline(vars, var, '\0');) {
            if (var.starts_with("VANTREL_SIM_ROOT=")) {
                same_machine = "VANTREL_SIM_ROOT=" + machine_id(var.substr(17)) == wanted;
            }
        }
        if (!same_machine) continue;
        Process process;
        process.pid = pid;
        std::error_code ec;
        // Up to three names: the executable's file, argv[0] from cmdline, and comm, the kernel's
        // short name, which ends in a newline.
        if (auto exe = fs::read_symlink(dir / "exe", ec); !ec) process.images.push_back(base_name(exe.string()));
        if (auto cmdline = read_file(dir / "cmdline"); cmdline && !cmdline->empty()) {
            process.images.push_back(base_name(cmdline->substr(0, cmdline->find('\0'))));
        }
        if (auto comm = read_file(dir / "comm")) {
            if (!comm->empty() && comm->back() == '\n') comm->pop_back();
            process.images.push_back(*comm);
        }
        out.push_back(std::move(process));
    }
    ::closedir(proc);
    return out;
}

// SIGKILL when forced, otherwise SIGTERM. True only means the signal was delivered.
bool end_process(long pid, bool force) { return ::kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM) == 0; }

}  // namespace winsim::os

// The tool comes from the program's own name: "/opt/bin/PowerShell.exe" becomes "powershell". A
// link named netsh or netsh.exe therefore runs the same tool.
int main(int argc, char** argv) {
    std::string tool = argc > 0 ? argv[0] : "";
    if (auto slash = tool.find_last_of('/'); slash != std::string::npos) tool.erase(0, slash + 1);
    tool = winsim::lower(tool);
    if (tool.ends_with(".exe")) tool.resize(tool.size() - 4);
    return winsim::run(tool, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
