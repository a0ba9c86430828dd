// The portable half of the process layer: reading pipes and running a tool to its
// end on top of spawn, which each platform implements.
#include "platform/process.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "platform/code_page.hpp"

namespace vantrel::platform {

asio::awaitable<Result<std::string>> read_to_end(ChildOutput& output) {
    std::string text;
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        Result<std::size_t> got = co_await output.read_some(buffer);
        if (!got) {
            co_return fail(std::move(got.error()));
        }
        if (*got == 0) {
            co_return text;
        }
        text.append(buffer.data(), *got);
    }
}

LineReader::LineReader(std::unique_ptr<ChildOutput> output, std::size_t buffer_size)
    : output_(std::move(output)), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

asio::awaitable<Result<std::optional<std::string>>> LineReader::next_line() {
    for (;;) {
        if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            co_return std::optional<std::string>(std::move(line));
        }
        if (ended_ || output_ == nullptr) {
            if (pending_.empty()) {
                co_return std::optional<std::string>();
            }
            std::string last = std::move(pending_);
            pending_.clear();
            co_return std::optional<std::string>(std::move(last));
        }
        Result<std::size_t> got = co_await output_->read_some(buffer_);
        if (!got) {
            co_return fail(std::move(got.error()));
        }
        if (*got == 0) {
            ended_ = true;
        } else {
            pending_.append(buffer_.data(), *got);
        }
    }
}

asio::awaitable<Result<ToolOutput>> run_tool(std::string program, std::vector<std::string> args) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Result<std::unique_ptr<ChildProcess>> started = spawn(executor, std::move(program), std::move(args));
    if (!started) {
        co_return fail(std::move(started.error()));
    }
    // Abandoned at any wait below, the child is left running and reaped by the
    // ChildProcess when it is destroyed with this frame.
    std::unique_ptr<ChildProcess> child = std::move(*started);
    std::unique_ptr<ChildOutput> out = child->take_stdout();
    std::unique_ptr<ChildOutput> err = child->take_stderr();

    // Both pipes at once: a child that fills one while we wait on the other would
    // never finish.
    using namespace asio::experimental::awaitable_operators;
    asio::awaitable<Result<std::string>> read_out = read_to_end(*out);
    asio::awaitable<Result<std::string>> read_err = read_to_end(*err);
    std::tuple<Result<std::string>, Result<std::string>> texts = co_await (std::move(read_out) && std::move(read_err));
    Result<std::string>& out_text = std::get<0>(texts);
    Result<std::string>& err_text = std::get<1>(texts);
    if (!out_text) {
        co_return fail(std::move(out_text.error()));
    }
    if (!err_text) {
        co_return fail(std::move(err_text.error()));
    }

    Result<ChildExit> exit = co_await child->wait_exit();
    if (!exit) {
        co_return fail(std::move(exit.error()));
    }
    ToolOutput output;
    output.exit_code = exit->code.value_or(-1);
    output.stdout_text = decode_tool_output(*out_text);
    output.stderr_text = decode_tool_output(*err_text);
    co_return output;
}

asio::awaitable<Result<ToolOutput>> SystemToolRunner::run(std::string program, std::vector<std::string> args) {
    co_return co_await run_tool(std::move(program), std::move(args));
}

}  // namespace vantrel::platform
