#include "cli/dispatch.hpp"

#include <functional>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/agent_config.hpp"
#include "cli/console.hpp"
#include "cli/data_commands.hpp"
#include "cli/help.hpp"
#include "platform/process.hpp"
#include "cli/register_command.hpp"
#include "cli/run_modes.hpp"
#include "cli/service_commands.hpp"
#include "platform/console.hpp"
#include "platform/system_paths.hpp"
#include "runtime/async.hpp"
#include "util/log.hpp"

namespace vantrel::cli {

namespace {

constexpr std::string_view kRootTarget = "vantrel_agent";

struct Invocation {
    std::string prog;
    std::optional<std::string> value;  // the second argument, for the options that take one
    std::optional<std::string> extra;  // the third: --register's custom server URL
};

using Handler = std::function<asio::awaitable<CommandResult>(const Invocation&)>;

// Runs a blocking console command on the blocking pool, off the agent executor.
Handler blocking(asio::thread_pool& pool, CommandResult (DataCommands::*command)() const) {
    return [&pool, command](const Invocation& invocation) -> asio::awaitable<CommandResult> {
        auto work = [prog = invocation.prog, command] { return (DataCommands(prog).*command)(); };
        CommandResult result = co_await util::run_blocking(pool, std::move(work));
        co_return result;
    };
}

struct Option {
    std::string_view name;
    Handler handler;
};

// The commands reach the system through the pool and the tool runner, both owned by the
// entry for the whole run.
std::vector<Option> option_table(asio::thread_pool& pool, platform::ToolRunner& tools) {
    return {
        {"--daemon", [&pool, &tools](const Invocation&) { return run_daemon_mode(pool, tools, true); }},
        {"--service", [&pool](const Invocation&) { return run_service_mode(pool); }},
        {"--install", [&tools](const Invocation&) { return install_command(tools); }},
        {"--install-fresh", [&pool, &tools](const Invocation&) { return install_fresh_command(pool, tools); }},
        {"--uninstall", [&pool, &tools](const Invocation&) { return uninstall_command(pool, tools, false); }},
        {"--uninstall-preserve-data",
         [&pool, &tools](const Invocation&) { return uninstall_command(pool, tools, true); }},
        {"--start", [&tools](const Invocation&) { return start_command(tools); }},
        {"--stop", [&tools](const Invocation&) { return stop_command(tools); }},
        {"--restart", [&tools](const Invocation&) { return restart_command(tools); }},
        {"--force-restart", [&tools](const Invocation&) { return force_restart_command(tools); }},
        {"--kill-process", [&tools](const Invocation&) { return kill_process_command(tools); }},
        {"--status", [&tools](const Invocation&) { return status_command(tools); }},
        {"--register",
         [&pool, &tools](const Invocation& invocation) {
             return register_device(invocation.prog, invocation.value, invocation.extra, pool, tools);
         }},
        {"--enable-auto-start", [&tools](const Invocation&) { return enable_auto_start_command(tools); }},
        {"--check-service-type", [&tools](const Invocation&) { return check_service_type_command(tools); }},
        {"--fix-disabled-service", [&tools](const Invocation&) { return fix_disabled_service_command(tools); }},
        {"--backup-data", blocking(pool, &DataCommands::backup_data)},
        {"--restore-data",
         [&pool](const Invocation& invocation) -> asio::awaitable<CommandResult> {
             auto work = [invocation] { return DataCommands(invocation.prog).restore_data(invocation.value); };
             CommandResult result = co_await util::run_blocking(pool, std::move(work));
             co_return result;
         }},
        {"--clear-data", blocking(pool, &DataCommands::clear_data)},
        {"--show-saved-dns", blocking(pool, &DataCommands::show_saved_dns)},
        {"--clear-saved-dns", blocking(pool, &DataCommands::clear_saved_dns)},
    };
}

void install_logger(const AgentConfig& config) {
    log::Settings settings = log::settings_from(platform::environment_variable("RUST_LOG"),
                                                platform::environment_variable("NO_COLOR"), config.log_level);
    settings.sink = [](std::string_view line) { platform::write_stdout(line); };
    log::install(std::move(settings));
}

}  // namespace

asio::awaitable<int> async_main(std::vector<std::string> args, asio::thread_pool& blocking_pool) {
    const AgentConfig config;
    install_logger(config);

    const Invocation invocation{
        .prog = args.empty() ? std::string() : args[0],
        .value = args.size() > 2 ? std::optional<std::string>(args[2]) : std::nullopt,
        .extra = args.size() > 3 ? std::optional<std::string>(args[3]) : std::nullopt,
    };

    platform::SystemToolRunner tools;
    Handler handler;
    if (args.size() < 2) {
        handler = [&blocking_pool, &tools](const Invocation&) { return run_daemon_mode(blocking_pool, tools, false); };
    } else if (args[1] == "--help" || args[1] == "-h") {
        platform::write_stdout(help_text(invocation.prog));
        co_return 0;
    } else {
        for (Option& option : option_table(blocking_pool, tools)) {
            if (option.name == args[1]) {
                handler = std::move(option.handler);
                break;
            }
        }
        if (!handler) {
            platform::write_stderr(fmt::format("Unknown argument: {}\n", args[1]));
            platform::write_stdout(help_text(invocation.prog));
            co_return 1;
        }
    }

    asio::awaitable<CommandResult> command = handler(invocation);
    const int code = co_await exit_code_of(std::move(command));
    co_return code;
}

asio::awaitable<int> exit_code_of(asio::awaitable<CommandResult> command) {
    // Nothing in a command should throw, but a library may; the process then still
    // ends with its error line and exit code instead of std::terminate.
    std::optional<std::string> failure;
    try {
        const CommandResult result = co_await std::move(command);
        if (!result) {
            failure = result.error();
        }
    } catch (const std::exception& error) {
        failure = AgentError::generic(error.what()).display();
    } catch (...) {
        failure = AgentError::generic("unknown exception").display();
    }
    if (failure) {
        log_error(kRootTarget, "{}", *failure);
        co_return 1;
    }
    co_return 0;
}

}  // namespace vantrel::cli
