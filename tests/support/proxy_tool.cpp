// Drives the DNS proxy supervision through the real process layer and the real
// resolver, so end-to-end tests can run it against the dnsproxy.exe stand-in and the
// simulated taskkill. The program is looked for beside this executable, like the agent
// does. Logs (debug and up) go to standard error; one JSON result line goes to
// standard output.
//
//   vantrel-proxy-tool find
//   vantrel-proxy-tool start <upstream> [--health] [--hold <seconds>] [--no-stop]
//       starts the proxy; then checks its health, stays alive for the pumps and the
//       exit watcher to log, and stops it again, each as asked
//   vantrel-proxy-tool stop
//   vantrel-proxy-tool health
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dns/proxy_supervisor.hpp"
#include "dns/resolver.hpp"
#include "embedded/proxy_executable.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/system_paths.hpp"
#include "runtime/async.hpp"
#include "tool_main.hpp"
#include "util/log.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

using nlohmann::json;
using namespace vantrel;

namespace {

json error_json(const AgentError& error) { return {{"error", error.display()}}; }

struct StartOptions {
    std::string upstream;
    bool health = false;
    bool stop = true;
    std::chrono::milliseconds hold{0};
};

std::optional<StartOptions> parse_start(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        return std::nullopt;
    }
    StartOptions options;
    options.upstream = args[1];
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--health") {
            options.health = true;
        } else if (args[i] == "--no-stop") {
            options.stop = false;
        } else if (args[i] == "--hold" && i + 1 < args.size()) {
            options.hold = std::chrono::milliseconds(static_cast<long>(std::stod(args[++i]) * 1000));
        } else {
            return std::nullopt;
        }
    }
    return options;
}

asio::awaitable<json> start(dns::ProxySupervisor& proxy, StartOptions options) {
    VoidResult started = co_await proxy.start(options.upstream);
    if (!started) {
        co_return error_json(started.error());
    }
    const std::optional<std::uint32_t> pid = co_await proxy.child_pid();
    json result = {{"started", true}, {"pid", pid ? json(*pid) : json()}};
    if (options.health) {
        result["healthy"] = co_await proxy.health_check();
    }
    if (options.hold.count() > 0) {
        co_await util::sleep_for(options.hold);
    }
    if (options.stop) {
        co_await proxy.stop();
    }
    co_return result;
}

// Shorter waits for the tests: VANTREL_PROXY_EARLY_EXIT_MS (how long a start watches for
// an early exit) and VANTREL_PROXY_WATCH_MS (the exit watcher's first look and interval).
dns::ProxyTimings timings_from_environment() {
    const auto milliseconds = [](const char* name) -> std::optional<std::chrono::milliseconds> {
        const std::optional<std::string> text = platform::environment_variable(name);
        if (!text || text->empty()) {
            return std::nullopt;
        }
        return std::chrono::milliseconds(std::stol(*text));
    };
    dns::ProxyTimings timings;
    if (const auto early = milliseconds("VANTREL_PROXY_EARLY_EXIT_MS")) {
        timings.early_exit_wait = *early;
    }
    if (const auto watch = milliseconds("VANTREL_PROXY_WATCH_MS")) {
        timings.watcher_first_pause = *watch;
        timings.watcher_interval = *watch;
    }
    return timings;
}

asio::awaitable<json> run(std::vector<std::string> args) {
    platform::ToolRunner& tools = testing::tool_context().tools;
    dns::ProxySupervisor proxy(tools, testing::tool_context().resolvers, timings_from_environment());
    const std::string command = args.empty() ? std::string() : args[0];
    if (command == "find" && args.size() == 1) {
        const Result<std::filesystem::path> found = co_await embedded::find_dns_proxy_executable(tools);
        co_return found ? json{{"path", util::path_to_utf8(*found)}} : error_json(found.error());
    }
    if (command == "start") {
        if (std::optional<StartOptions> options = parse_start(args)) {
            co_return co_await start(proxy, std::move(*options));
        }
    }
    if (command == "stop" && args.size() == 1) {
        co_await proxy.stop();
        co_return json{{"stopped", true}};
    }
    if (command == "health" && args.size() == 1) {
        const bool healthy = co_await proxy.health_check();
        co_return json{{"healthy", healthy}};
    }
    co_return json{{"error", "usage: find | start UPSTREAM [--health] [--hold SECONDS] [--no-stop] | stop | health"}};
}

}  // namespace

int main(int argc, char** argv) { return testing::run_test_tool(argc, argv, run); }
