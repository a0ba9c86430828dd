#pragma once

// The frame shared by the test drivers: log lines at debug level on standard error,
// the one JSON result line on standard output, exit status 1 when the result is an
// error and 2 when the runtime cannot be built.

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/console.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace vantrel::testing {

using ToolCommand = asio::awaitable<nlohmann::json> (*)(std::vector<std::string> args);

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
    std::vector<std::string> args(argv + 1, argv + argc);
    const nlohmann::json result = (*runtime)->block_on(command(std::move(args)));
    platform::write_stdout(result.dump() + "\n");
    return result.contains("error") ? 1 : 0;
}

}  // namespace vantrel::testing
