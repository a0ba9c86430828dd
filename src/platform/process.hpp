#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "errors/agent_error.hpp"

namespace vantrel::platform {

// Child processes. Every wait here honours Asio's per-operation cancellation: a
// time limit abandons it at once with asio::error::operation_aborted (thrown as
// asio::system_error), and the child goes on undisturbed.

// What a finished tool run produced. Output is decoded from the code page the tool
// writes in (platform/code_page.hpp), what cannot be decoded replaced by U+FFFD. A child that ended without an exit code (a POSIX signal) has
// exit_code -1.
struct ToolOutput {
    int exit_code = -1;
    std::string stdout_text;
    std::string stderr_text;

    [[nodiscard]] bool success() const { return exit_code == 0; }
};

// Runs a system tool to its end: a bare program name is found by resolve_program,
// each argument arrives as exactly one argument, standard input is closed, standard
// output and standard error are captured whole. A program that cannot be started is an
// Io error. Cancelling the wait abandons the child (it is not killed, but still reaped).
[[nodiscard]] asio::awaitable<Result<ToolOutput>> run_tool(std::string program, std::vector<std::string> args);

// The full path a program is started by. A bare name ("netsh") is looked for on
// Windows in the running executable's directory, the system directory and PATH, on
// POSIX in PATH only (the simulated host puts its tools there), and never in the
// current directory (tool_search.hpp); a path is used as given. A bare
// name found nowhere is an Io error with the system's file-not-found number, as when
// the system cannot start a program.
[[nodiscard]] Result<std::string> resolve_program(std::string_view program);

// The seam through which modules run tools, so tests can stand in for the system.
class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    [[nodiscard]] virtual asio::awaitable<Result<ToolOutput>> run(std::string program,
                                                                  std::vector<std::string> args) = 0;
};

// The runner that starts real processes through run_tool. The entry makes one and hands
// it down, like the blocking pool.
class SystemToolRunner final : public ToolRunner {
public:
    [[nodiscard]] asio::awaitable<Result<ToolOutput>> run(std::string program, std::vector<std::string> args) override;
};

// ---------------------------------------------------------------------------
// Long-lived children

// How a child ended: its exit code, or nothing when the system reports none (a POSIX
// child ended by a signal, a kill included).
struct ChildExit {
    std::optional<int> code;

    [[nodiscard]] bool success() const { return code == 0; }
};

// Our end of one of a child's output pipes. Raw bytes, not decoded.
class ChildOutput {
public:
    virtual ~ChildOutput() = default;
    // Up to buffer.size() bytes as soon as some are there; 0 at the end of the stream
    // (the child and everything that inherited the pipe closed it).
    [[nodiscard]] virtual asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer) = 0;
};

// Everything up to the end of the stream.
[[nodiscard]] asio::awaitable<Result<std::string>> read_to_end(ChildOutput& output);

// Splits a child's output into lines. A line is returned without its "\n" or "\r\n";
// a last line without a line end still counts. Lines are raw bytes: whether they are
// valid UTF-8 is the caller's decision (util::is_valid_utf8, util::to_valid_utf8).
class LineReader {
public:
    static constexpr std::size_t kDefaultBufferSize = 8 * 1024;

    explicit LineReader(std::unique_ptr<ChildOutput> output, std::size_t buffer_size = kDefaultBufferSize);

    // The next line; nothing at the end of the stream.
    [[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> next_line();

private:
    std::unique_ptr<ChildOutput> output_;
    std::vector<char> buffer_;
    std::string pending_;
    bool ended_ = false;
};

// A running (or finished, not yet forgotten) child process with piped standard output
// and standard error and standard input on the null device.
//
// Destroying the object does not end the child. A child whose exit was never
// collected is reaped in the background, so none is left as a zombie; our pipe ends
// and handles are closed with the object.
//
// try_exit and kill may be called from any thread; wait_exit is awaited by one
// coroutine at a time.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    [[nodiscard]] virtual std::uint32_t pid() const = 0;

    // The output pipes, each handed out once; nullptr afterwards. Whoever spawns a
    // child must read both (or drop them), or a chatty child blocks on a full pipe.
    [[nodiscard]] virtual std::unique_ptr<ChildOutput> take_stdout() = 0;
    [[nodiscard]] virtual std::unique_ptr<ChildOutput> take_stderr() = 0;

    // Waits for the exit and collects it. Once collected it is remembered: later calls
    // return the same at once.
    [[nodiscard]] virtual asio::awaitable<Result<ChildExit>> wait_exit() = 0;
    // The exit if the child has ended, nothing while it runs; never waits.
    [[nodiscard]] virtual Result<std::optional<ChildExit>> try_exit() = 0;
    // Ends the child at once (SIGKILL, TerminateProcess with exit code 1). Succeeds
    // when the child has already ended.
    [[nodiscard]] virtual VoidResult kill() = 0;
};

// Starts `program` with `args`, its I/O objects on `executor`. The program is
// started by the full path resolve_program gives. The child inherits no handle or descriptor of ours besides
// its own pipes and null input. A program that cannot be started is an Io error with
// the system's error number.
[[nodiscard]] Result<std::unique_ptr<ChildProcess>> spawn(const asio::any_io_executor& executor, std::string program,
                                                          std::vector<std::string> args);

}  // namespace vantrel::platform
