#pragma once

#include <functional>
#include <optional>
#include <string>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vantrel::log {

// Ordered by verbosity: an event passes a filter level when it is not more verbose.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

[[nodiscard]] std::optional<Level> parse_level(std::string_view name);

// A RUST_LOG-style filter: comma-separated directives, each a level name or
// "target=level". A target directive covers that target and every target below it
// ("a::b" covers "a::b::c", not "a::bc"); the most specific directive wins.
class Filter {
public:
    explicit Filter(Level default_level) : default_level_(default_level) {}

    // Nothing when any directive is invalid or there is no directive at all.
    [[nodiscard]] static std::optional<Filter> parse(std::string_view text);

    [[nodiscard]] bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;
        Level level;
    };
    Level default_level_;
    std::vector<Directive> directives_;
};

// Where finished lines go: the console, handed in by the entry, or a test's capture.
using Sink = std::function<void(std::string_view line)>;

struct Settings {
    Filter filter{Level::Info};
    bool colours = true;
    Sink sink;
};

// Settings from the environment: RUST_LOG when set and valid, `default_level`
// otherwise; NO_COLOR set to a non-empty value turns colours off.
[[nodiscard]] Settings settings_from(const std::optional<std::string>& rust_log,
                                     const std::optional<std::string>& no_color, std::string_view default_level);

// Installs the process-wide logger. Until then events pass an "info" filter.
void install(Settings settings);

[[nodiscard]] bool enabled(Level level, std::string_view target);

// The whole line for one event, time stamp first, line break included.
[[nodiscard]] std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                                      std::string_view message, bool colours);

// The current UTC time as 2025-01-31T09:15:02.123456Z.
[[nodiscard]] std::string utc_timestamp();

void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) {
        write(level, target, fmt::format(format, std::forward<Args>(args)...));
    }
}

}  // namespace vantrel::log

namespace vantrel {

template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log::emit(log::Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log::emit(log::Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log::emit(log::Level::Info, target, format, std::forward<Args>(args)...);
}
// A banner box at info level, one record per line: the top border, each title line
// between vertical bars (titles carry their own padding), the bottom border.
void log_banner(std::string_view target, std::initializer_list<std::string_view> titles);

template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log::emit(log::Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace vantrel
