#include "platform/process.hpp"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/object_handle.hpp>
#include <asio/windows/stream_handle.hpp>
#include <fmt/format.h>

#include "platform/child_streams.hpp"
#include "platform/os_error.hpp"
#include "platform/system_paths.hpp"
#include "platform/tool_search.hpp"
#include "platform/win32/wide.hpp"
#include "util/windows_quote.hpp"

namespace vantrel::platform {

namespace {

class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            OwnedHandle dropped(std::exchange(handle_, std::exchange(other.handle_, nullptr)));
        }
        return *this;
    }
    ~OwnedHandle() {
        if (valid()) {
            CloseHandle(handle_);
        }
    }
    [[nodiscard]] bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE get() const { return handle_; }
    [[nodiscard]] HANDLE release() { return std::exchange(handle_, nullptr); }

private:
    HANDLE handle_ = nullptr;
};

struct OutputPipe {
    OwnedHandle ours;  // overlapped, read through the io_context
    OwnedHandle childs;  // inheritable, synchronous: what the child's runtime expects
};

// Anonymous pipes cannot do overlapped I/O, so each output is a named pipe with a
// name nobody else uses, of which we are the first and only instance.
Result<OutputPipe> make_output_pipe() {
    static std::atomic<unsigned long long> serial{0};
    const std::wstring name = to_wide(fmt::format(R"(\\.\pipe\vantrel-child-{}-{}-{})", GetCurrentProcessId(),
                                                  serial.fetch_add(1), GetTickCount64()));
    OutputPipe pipe;
    pipe.ours = OwnedHandle(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr));
    if (!pipe.ours.valid()) {
        return fail(io_error(static_cast<int>(GetLastError())));
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    pipe.childs = OwnedHandle(
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe.childs.valid()) {
        return fail(io_error(static_cast<int>(GetLastError())));
    }
    return pipe;
}

using Win32ChildOutput = detail::StreamChildOutput<asio::windows::stream_handle>;

// object_handle's waits take no part in per-operation cancellation, so the wait
// installs its own cancellation handler, which cancels the handle's waits (the child
// has one waiter at a time), and removes it when the wait completes.
struct CancelExitWait {
    asio::windows::object_handle* handle;

    void operator()(asio::cancellation_type_t type) const {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) != asio::cancellation_type::none) {
            std::error_code ignored;
            handle->cancel(ignored);
        }
    }
};

struct InitiateExitWait {
    asio::windows::object_handle* handle;

    template <typename Handler>
    void operator()(Handler handler) const {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.template emplace<CancelExitWait>(CancelExitWait{handle});
        }
        auto executor = asio::get_associated_executor(handler, handle->get_executor());
        handle->async_wait(
            asio::bind_executor(executor, [handler = std::move(handler), slot](std::error_code error) mutable {
                if (slot.is_connected()) {
                    slot.clear();
                }
                std::move(handler)(error);
            }));
    }
};

class Win32ChildProcess final : public ChildProcess {
public:
    Win32ChildProcess(const asio::any_io_executor& executor, DWORD pid, HANDLE process, HANDLE out, HANDLE err)
        : pid_(pid),
          process_(executor, process),
          stdout_(std::make_unique<Win32ChildOutput>(executor, out)),
          stderr_(std::make_unique<Win32ChildOutput>(executor, err)) {}

    // Closing our handles is all: a Windows process leaves nothing to reap.
    ~Win32ChildProcess() override = default;

    std::uint32_t pid() const override { return pid_; }
    std::unique_ptr<ChildOutput> take_stdout() override { return std::move(stdout_); }
    std::unique_ptr<ChildOutput> take_stderr() override { return std::move(stderr_); }

    Result<std::optional<ChildExit>> try_exit() override {
        std::lock_guard lock(mutex_);
        if (exit_) {
            return exit_;
        }
        const DWORD state = WaitForSingleObject(process_.native_handle(), 0);
        if (state == WAIT_TIMEOUT) {
            return std::optional<ChildExit>();
        }
        if (state != WAIT_OBJECT_0) {
            return fail(io_error(static_cast<int>(GetLastError())));
        }
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.native_handle(), &code)) {
            return fail(io_error(static_cast<int>(GetLastError())));
        }
        exit_ = ChildExit{static_cast<int>(code)};
        return exit_;
    }

    asio::awaitable<Result<ChildExit>> wait_exit() override {
        auto wait_for_signal = [this]() -> asio::awaitable<std::error_code> {
            std::error_code error;
            auto token = asio::redirect_error(asio::use_awaitable, error);
            auto waiting =
                asio::async_initiate<decltype(token), void(std::error_code)>(InitiateExitWait{&process_}, token);
            co_await std::move(waiting);
            co_return error;
        };
        co_return co_await detail::wait_for_exit(*this, std::move(wait_for_signal));
    }

    VoidResult kill() override {
        std::lock_guard lock(mutex_);
        if (exit_ || TerminateProcess(process_.native_handle(), 1)) {
            return {};
        }
        const DWORD error = GetLastError();
        // Terminating a process that has already ended is refused with access denied.
        if (WaitForSingleObject(process_.native_handle(), 0) == WAIT_OBJECT_0) {
            return {};
        }
        return fail(io_error(static_cast<int>(error)));
    }

private:
    const DWORD pid_;
    asio::windows::object_handle process_;
    std::unique_ptr<ChildOutput> stdout_;
    std::unique_ptr<ChildOutput> stderr_;
    std::mutex mutex_;
    std::optional<ChildExit> exit_;
};

// The attribute list that limits what the child inherits to the handles given.
class InheritList {
public:
    explicit InheritList(std::span<HANDLE> handles) : handles_(handles.begin(), handles.end()) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return;
        }
        initialised_ = true;
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            list_ = list;
        }
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    ~InheritList() {
        if (initialised_) {
            DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
        }
    }

    // Nothing when the system could not build the list.
    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    bool initialised_ = false;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Spawns one at a time: while a child is being created its pipe ends are
// inheritable, and with the handle list unavailable another child started meanwhile
// would inherit them too.
std::mutex g_spawn_mutex;

bool is_program_file(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string system_directory() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            return from_wide(std::wstring_view(buffer.data(), length));
        }
        buffer.resize(length);
    }
}

}  // namespace

Result<std::string> resolve_program(std::string_view program) {
    if (!is_bare_program_name(program, PathRules::Windows)) {
        return std::string(program);
    }
    ToolSearchPlaces places;
    if (Result<std::filesystem::path> self = executable_path()) {
        places.own_directory = from_wide(self->parent_path().native());
    }
    places.system_directory = system_directory();
    places.path_variable = environment_variable("PATH");
    if (std::optional<std::string> found = find_tool(program, places, PathRules::Windows, is_program_file)) {
        return std::move(*found);
    }
    return fail(
        AgentError::io(fmt::format("cannot find {} in the agent's directory, the system directory or PATH", program),
                       ERROR_FILE_NOT_FOUND));
}

Result<std::unique_ptr<ChildProcess>> spawn(const asio::any_io_executor& executor, std::string program,
                                            std::vector<std::string> args) {
    if (program.find('\0') != std::string::npos) {
        return fail(io_error(static_cast<int>(ERROR_INVALID_PARAMETER)));
    }
    Result<std::string> path = resolve_program(program);
    if (!path) {
        return fail(std::move(path.error()));
    }
    if (util::is_windows_batch_program(*path)) {
        // cmd.exe would parse the arguments by rules of its own.
        return fail(AgentError::io("batch scripts are not started as child processes: " + *path));
    }
    // The first word is the full path too, so the child's own idea of where it was
    // started from matches what runs.
    const std::optional<std::string> line = util::windows_command_line(*path, args);
    if (!line) {
        return fail(io_error(static_cast<int>(ERROR_INVALID_PARAMETER)));
    }
    const std::wstring application = to_wide(*path);
    std::wstring command_line = to_wide(*line);  // CreateProcessW may write into it

    std::lock_guard spawning(g_spawn_mutex);
    Result<OutputPipe> out = make_output_pipe();
    if (!out) {
        return fail(std::move(out.error()));
    }
    Result<OutputPipe> err = make_output_pipe();
    if (!err) {
        return fail(std::move(err.error()));
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle null_input(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null_input.valid()) {
        return fail(io_error(static_cast<int>(GetLastError())));
    }

    HANDLE inherited[] = {null_input.get(), out->childs.get(), err->childs.get()};
    InheritList inherit(inherited);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = out->childs.get();
    startup.StartupInfo.hStdError = err->childs.get();
    DWORD flags = 0;
    if (inherit.get() != nullptr) {
        startup.lpAttributeList = inherit.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    } else {
        startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    }
    PROCESS_INFORMATION info{};
    // The application name is the resolved path: without one, Windows would search
    // for the first word itself, the current directory included.
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
        return fail(io_error(static_cast<int>(GetLastError())));
    }
    CloseHandle(info.hThread);
    OwnedHandle process(info.hProcess);
    // The child's ends close here, so our reads see the end of the stream when the
    // child is done with them.
    try {
        return std::make_unique<Win32ChildProcess>(executor, info.dwProcessId, process.release(), out->ours.release(),
                                                   err->ours.release());
    } catch (const std::exception& error) {
        // Registering with the completion port failed; rare enough that the handles
        // not yet owned by an asio object may leak.
        return fail(AgentError::io(error.what()));
    }
}

}  // namespace vantrel::platform
