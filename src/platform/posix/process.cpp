#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/child_streams.hpp"
#include "platform/os_error.hpp"
#include "platform/tool_search.hpp"

extern char** environ;

namespace vantrel::platform {

namespace {

// Closes a descriptor that no asio object owns yet.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&&) = delete;
    ~OwnedFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

struct Pipe {
    OwnedFd read_end;
    OwnedFd write_end;
};

// Both ends close-on-exec, so no other child (started by another thread meanwhile)
// inherits them; the child gets its write end through dup2, which clears the flag
// on the copy only.
Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail(io_error(errno));
    }
    return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

using PosixChildOutput = detail::StreamChildOutput<asio::posix::stream_descriptor>;

ChildExit exit_from_status(int status) {
    if (WIFEXITED(status)) {
        return ChildExit{WEXITSTATUS(status)};
    }
    return ChildExit{std::nullopt};
}

// Collects the exit status of a child nobody waits for any more, so it does not stay
// a zombie. A thread of its own does that whatever becomes of the io_context.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

class PosixChildProcess final : public ChildProcess {
public:
    PosixChildProcess(const asio::any_io_executor& executor, pid_t pid, int pidfd, int out_fd, int err_fd)
        : pid_(pid),
          exit_signal_(executor, pidfd),
          stdout_(std::make_unique<PosixChildOutput>(executor, out_fd)),
          stderr_(std::make_unique<PosixChildOutput>(executor, err_fd)) {}

    ~PosixChildProcess() override {
        std::lock_guard lock(mutex_);
        if (!exit_) {
            // The child lives on without us; only its exit status is left to collect.
            reap_in_background(pid_);
        }
    }

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
    std::unique_ptr<ChildOutput> take_stdout() override { return std::move(stdout_); }
    std::unique_ptr<ChildOutput> take_stderr() override { return std::move(stderr_); }

    Result<std::optional<ChildExit>> try_exit() override {
        std::lock_guard lock(mutex_);
        return collect_locked();
    }

    asio::awaitable<Result<ChildExit>> wait_exit() override {
        // The pidfd turns readable when the child has ended.
        auto wait_for_signal = [this]() -> asio::awaitable<std::error_code> {
            std::error_code error;
            co_await exit_signal_.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::redirect_error(asio::use_awaitable, error));
            co_return error;
        };
        co_return co_await detail::wait_for_exit(*this, std::move(wait_for_signal));
    }

    VoidResult kill() override {
        std::lock_guard lock(mutex_);
        if (exit_) {
            return {};
        }
        // Not yet reaped, so the pid still names our child and cannot have been reused.
        if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
            return fail(io_error(errno));
        }
        return {};
    }

private:
    Result<std::optional<ChildExit>> collect_locked() {
        if (exit_) {
            return exit_;
        }
        int status = 0;
        pid_t done = 0;
        do {
            done = ::waitpid(pid_, &status, WNOHANG);
        } while (done < 0 && errno == EINTR);
        if (done < 0) {
            return fail(io_error(errno));
        }
        if (done == 0) {
            return std::optional<ChildExit>();
        }
        exit_ = exit_from_status(status);
        return exit_;
    }

    const pid_t pid_;
    asio::posix::stream_descriptor exit_signal_;
    std::unique_ptr<ChildOutput> stdout_;
    std::unique_ptr<ChildOutput> stderr_;
    std::mutex mutex_;
    std::optional<ChildExit> exit_;
};

// Spawn file actions and attributes, released however spawning ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool have_actions = false;
    bool have_attributes = false;

    ~SpawnSetup() {
        if (have_actions) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (have_attributes) {
            posix_spawnattr_destroy(&attributes);
        }
    }
};

int prepare(SpawnSetup& setup, int out_fd, int err_fd) {
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
        return rc;
    }
    setup.have_actions = true;
    if (int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0); rc != 0) {
        return rc;
    }
    if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO); rc != 0) {
        return rc;
    }
    if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO); rc != 0) {
        return rc;
    }
    // Our own descriptors are all close-on-exec; this also keeps from the child any
    // that this process itself inherited without the flag.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1); rc != 0) {
        return rc;
    }
    if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) {
        return rc;
    }
    setup.have_attributes = true;
    // The child starts with no blocked signals and SIGPIPE at its default, whatever
    // the spawning thread had.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    return posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

bool is_program_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> resolve_program(std::string_view program) {
    if (!is_bare_program_name(program, PathRules::Posix)) {
        return std::string(program);
    }
    ToolSearchPlaces places;
    const char* path = std::getenv("PATH");
    // What execvp searches when PATH is unset.
    places.path_variable = path != nullptr ? std::string(path) : std::string("/bin:/usr/bin");
    if (std::optional<std::string> found = find_tool(program, places, PathRules::Posix, is_program_file)) {
        return std::move(*found);
    }
    return fail(AgentError::io(fmt::format("cannot find {} in PATH", program), ENOENT));
}

Result<std::unique_ptr<ChildProcess>> spawn(const asio::any_io_executor& executor, std::string program,
                                            std::vector<std::string> args) {
    // A NUL would silently cut a word short.
    if (program.empty() || program.find('\0') != std::string::npos) {
        return fail(io_error(program.empty() ? ENOENT : EINVAL));
    }
    for (const std::string& arg : args) {
        if (arg.find('\0') != std::string::npos) {
            return fail(io_error(EINVAL));
        }
    }
    Result<std::string> path = resolve_program(program);
    if (!path) {
        return fail(std::move(path.error()));
    }
    Result<Pipe> out = make_pipe();
    if (!out) {
        return fail(std::move(out.error()));
    }
    Result<Pipe> err = make_pipe();
    if (!err) {
        return fail(std::move(err.error()));
    }
    SpawnSetup setup;
    if (int rc = prepare(setup, out->write_end.get(), err->write_end.get()); rc != 0) {
        return fail(io_error(rc));
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(path->data());
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    // Started by its full path, so no search happens here; a failed exec (such as
    // ENOENT) is reported as posix_spawn's own result.
    if (int rc = posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attributes, argv.data(), environ); rc != 0) {
        return fail(io_error(rc));
    }
    // Our copies of the write ends go now, so the reads see the end of the stream
    // when the child (and whatever inherited them from it) is done.
    {
        OwnedFd drop_out(out->write_end.release());
        OwnedFd drop_err(err->write_end.release());
    }

    // pidfd_open's descriptor is always close-on-exec.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int code = errno;
        // Without a way to wait for the child, it is reaped and forgotten.
        reap_in_background(pid);
        return fail(io_error(code));
    }
    try {
        return std::make_unique<PosixChildProcess>(executor, pid, pidfd, out->read_end.release(),
                                                   err->read_end.release());
    } catch (const std::exception& error) {
        // Out of memory or descriptors for the reactor: rare enough that the
        // descriptors not yet owned by an asio object may leak.
        reap_in_background(pid);
        return fail(AgentError::io(error.what()));
    }
}

}  // namespace vantrel::platform
