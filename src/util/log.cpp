#include "util/log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "util/text.hpp"

namespace vantrel::log {

namespace {

bool is_valid_target(std::string_view target) {
    if (target.empty()) {
        return false;
    }
    return std::all_of(target.begin(), target.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// "a::b" covers "a::b" and "a::b::c" but not "a::bc".
bool covers(std::string_view directive_target, std::string_view target) {
    if (target.size() < directive_target.size() || target.substr(0, directive_target.size()) != directive_target) {
        return false;
    }
    return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

std::string_view level_label(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        default: return "TRACE";
    }
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        default: return "\x1b[35m";
    }
}

struct Logger {
    Settings settings;
};

// Built on first use, so a logger installed during static initialisation of another
// file is never overwritten by this file's own initialisation.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<const Logger> logger = std::make_shared<const Logger>();
};

Installed& installed() {
    static Installed instance;
    return instance;
}

std::shared_ptr<const Logger> current() {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    return state.logger;
}

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
    const std::string key = util::ascii_lower(name);
    if (key == "off") return Level::Off;
    if (key == "error") return Level::Error;
    if (key == "warn") return Level::Warn;
    if (key == "info") return Level::Info;
    if (key == "debug") return Level::Debug;
    if (key == "trace") return Level::Trace;
    return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter(Level::Error);
    bool any = false;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = util::trim(text.substr(0, comma));
        if (!item.empty()) {
            const std::size_t equals = item.find('=');
            if (equals == std::string_view::npos) {
                const auto level = parse_level(item);
                if (!level) return std::nullopt;
                filter.default_level_ = *level;
            } else {
                const std::string_view target = util::trim(item.substr(0, equals));
                const auto level = parse_level(util::trim(item.substr(equals + 1)));
                if (!level || !is_valid_target(target)) return std::nullopt;
                filter.directives_.push_back({std::string(target), *level});
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) {
        return std::nullopt;
    }
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
    Level limit = default_level_;
    std::size_t best = 0;
    bool matched = false;
    for (const Directive& directive : directives_) {
        // Later directives win among equally specific ones.
        if (covers(directive.target, target) && (!matched || directive.target.size() >= best)) {
            limit = directive.level;
            best = directive.target.size();
            matched = true;
        }
    }
    return static_cast<int>(level) <= static_cast<int>(limit);
}

Settings settings_from(const std::optional<std::string>& rust_log, const std::optional<std::string>& no_color,
                       std::string_view default_level) {
    Settings settings;
    settings.colours = !(no_color && !no_color->empty());
    std::optional<Filter> filter;
    if (rust_log) {
        filter = Filter::parse(*rust_log);
    }
    if (!filter) {
        filter = Filter::parse(default_level);
    }
    settings.filter = filter.value_or(Filter(Level::Info));
    return settings;
}

void install(Settings settings) {
    auto logger = std::make_shared<const Logger>(Logger{std::move(settings)});
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    state.logger = std::move(logger);
}

bool enabled(Level level, std::string_view target) { return current()->settings.filter.enabled(level, target); }

std::string format_line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                        bool colours) {
    if (!colours) {
        return fmt::format("{} {:>5} {}: {}\n", timestamp, level_label(level), target, message);
    }
    return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", timestamp, level_colour(level),
                       level_label(level), target, message);
}

std::string utc_timestamp() {
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

void write(Level level, std::string_view target, std::string_view message) {
    const auto logger = current();
    const std::string line = format_line(utc_timestamp(), level, target, message, logger->settings.colours);
    if (logger->settings.sink) {
        logger->settings.sink(line);
    } else {
        // Only before the entry installs the console sink, or in a tool without one.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

}  // namespace vantrel::log

namespace vantrel {

void log_banner(std::string_view target, std::initializer_list<std::string_view> titles) {
    static constexpr std::string_view kTop = "╔════════════════════════════════════════════════════════════════╗";
    static constexpr std::string_view kBottom = "╚════════════════════════════════════════════════════════════════╝";
    log_info(target, "{}", kTop);
    for (const std::string_view title : titles) {
        log_info(target, "║{}║", title);
    }
    log_info(target, "{}", kBottom);
}

}  // namespace vantrel
