// The pipe server's memory under a long run of requests: 10,000 GetStatus requests in
// a row, one connection each, to vantrel-ipc-host (the real server with canned answers,
// started from beside this program on a throw-away simulated machine). The server's
// resident memory (VmRSS of /proc/<pid>/status) is read after a warm-up and after the
// run; a flat figure means nothing is kept per connection.
//
//   vantrel-ipc-bench [requests]      prints one JSON line
//
// The host's pause before closing is cut to 0 ms, or the run would take 100 ms a request.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "ipc_v2/codec.hpp"
#include "ipc_v2/frame.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/system_paths.hpp"
#include "test_support.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"

using namespace vantrel;
using namespace std::chrono_literals;

namespace {

long resident_kib(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Reads a child's output to its end, keeping only whether `wanted` was seen.
asio::awaitable<void> drain(std::unique_ptr<platform::ChildOutput> output, std::shared_ptr<bool> seen,
                            std::string wanted) {
    std::string tail;
    char buffer[4096];
    for (;;) {
        Result<std::size_t> got = co_await output->read_some(buffer);
        if (!got || *got == 0) {
            co_return;
        }
        tail.append(buffer, *got);
        if (tail.find(wanted) != std::string::npos) {
            *seen = true;
        }
        tail.erase(0, tail.size() > wanted.size() ? tail.size() - wanted.size() : 0);
    }
}

asio::awaitable<bool> get_status(const std::string& pipe) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto connected = platform::connect_to_pipe(executor, pipe, 5000ms);
    if (!connected) {
        co_return false;
    }
    static const std::string request = ipc_v2::frame(R"("GetStatus")");
    if (co_await (*connected)
            ->write_all(std::span(reinterpret_cast<const unsigned char*>(request.data()), request.size()))) {
        co_return false;
    }
    ipc_v2::LengthBytes length{};
    if (co_await (*connected)->read_exact(length)) {
        co_return false;
    }
    std::string body(ipc_v2::read_length(length), '\0');
    if (co_await (*connected)->read_exact(std::span(reinterpret_cast<unsigned char*>(body.data()), body.size()))) {
        co_return false;
    }
    co_return std::holds_alternative<ipc_v2::message::StatusResponse>(ipc_v2::decode_message(body).value());
}

asio::awaitable<nlohmann::json> run(int requests) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const std::string pipe = "vantrel_bench";
    const auto host = platform::executable_path().value().parent_path() / "vantrel-ipc-host";
    auto child = platform::spawn(executor, host.string(), {"--pipe", pipe, "--close-pause-ms", "0"});
    if (!child) {
        co_return nlohmann::json{{"error", child.error().display()}};
    }
    auto listening = std::make_shared<bool>(false);
    asio::co_spawn(executor, drain((*child)->take_stdout(), listening, "listening"), asio::detached);
    asio::co_spawn(executor, drain((*child)->take_stderr(), std::make_shared<bool>(), "-"), asio::detached);
    for (int i = 0; i < 500 && !*listening; ++i) {
        co_await util::sleep_for(10ms);
    }
    const std::uint32_t pid = (*child)->pid();
    nlohmann::json result{{"requests", requests}, {"rss_kib_start", resident_kib(pid)}};
    for (int i = 0; i < 200; ++i) {
        co_await get_status(pipe);
    }
    result["rss_kib_before"] = resident_kib(pid);
    int answered = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
        answered += co_await get_status(pipe) ? 1 : 0;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    result["answered"] = answered;
    result["rss_kib_after"] = resident_kib(pid);
    result["seconds"] = took.count();
    (void)(*child)->kill();
    (void)co_await (*child)->wait_exit();
    co_return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 10'000;
    testing::install_quiet_logger();
    testing::TempDir machine;
    ::setenv("VANTREL_SIM_ROOT", machine.path().c_str(), 1);
    auto runtime = util::Runtime::create(1, 2);
    const nlohmann::json result = (*runtime)->block_on(run(requests));
    std::printf("%s\n", result.dump().c_str());
    return result.contains("error") || result.value("answered", 0) != requests ? 1 : 0;
}
