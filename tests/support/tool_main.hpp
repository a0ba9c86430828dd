#pragma once

// The frame shared by the test drivers: log lines at debug level on standard error,
// the one JSON result line on standard output, exit status 1 when the result is an
// error and 2 when the runtime cannot be built.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dns/resolver.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::testing {

using ToolCommand = asio::awaitable<nlohmann::json> (*)(std::vector<std::string> args);

// What the drivers build the agent's parts from, as the agent's own entry does: the
// system's tools and the c-ares resolvers on the runtime's blocking pool.
struct ToolContext {
    explicit ToolContext(asio::thread_pool& pool) : blocking_pool(pool), resolvers(pool) {}

    asio::thread_pool& blocking_pool;
    platform::SystemToolRunner tools;
    dns::CaresResolverFactory resolvers;
};

// The driver's context while run_test_tool runs its command.
inline std::optional<ToolContext>& tool_context_slot() {
    static std::optional<ToolContext> context;
    return context;
}
inline ToolContext& tool_context() { return *tool_context_slot(); }

inline int run_test_tool(int argc, char** argv, ToolCommand command) {
    log::Settings settings;
    settings.filter = log::Filter::parse("debug").value_or(log::Filter(log::Level::Debug));
    settings.colours = false;
    settings.sink = [](std::string_view line) { platform::write_stderr(line); };
    log::install(std::move(settings));

    auto runtime = util::Runtime::create();
    if (!runtime) {
        return 2;
    }
    tool_context_slot().emplace((*runtime)->blocking_pool());
    std::vector<std::string> args(argv + 1, argv + argc);
    const nlohmann::json result = (*runtime)->block_on(command(std::move(args)));
    platform::write_stdout(result.dump() + "\n");
    return result.contains("error") ? 1 : 0;
}

}  // namespace vantrel::testing
