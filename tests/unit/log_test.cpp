#include "util/log.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace vantrel::log {
namespace {

constexpr std::string_view kDnsManager = "vantrel_agent::dns::manager";

TEST(LogFilter, DirectivesByLevelAndTarget) {
    struct Case {
        std::string filter;
        Level level;
        std::string_view target;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"info", Level::Info, kDnsManager, true},
        {"info", Level::Debug, kDnsManager, false},
        {"debug", Level::Debug, kDnsManager, true},
        {"warn", Level::Info, kDnsManager, false},
        {"error", Level::Warn, kDnsManager, false},
        {"off", Level::Error, kDnsManager, false},
        {"DEBUG", Level::Debug, kDnsManager, true},
        // A target directive covers its target and everything below it...
        {"info,vantrel_agent::dns=debug", Level::Debug, kDnsManager, true},
        {"info,vantrel_agent::dns=debug", Level::Debug, "vantrel_agent::dns", true},
        {"info,vantrel_agent::dns=debug", Level::Debug, "vantrel_agent::api", false},
        // ...but not a sibling that merely shares the letters.
        {"info,vantrel_agent::dns=debug", Level::Debug, "vantrel_agent::dnsx", false},
        // The most specific directive wins, whatever the order.
        {"vantrel_agent::dns::manager=warn,vantrel_agent::dns=debug", Level::Info, kDnsManager, false},
        {"vantrel_agent::dns=debug,vantrel_agent::dns::manager=warn", Level::Info, kDnsManager, false},
        {"vantrel_agent=debug", Level::Debug, kDnsManager, true},
        // Without a bare level, other targets show errors only.
        {"vantrel_agent::api=debug", Level::Warn, kDnsManager, false},
        {"vantrel_agent::api=debug", Level::Error, kDnsManager, true},
        {" info , vantrel_agent::cli = debug ", Level::Debug, "vantrel_agent::cli", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter + " / " + std::string(c.target));
        const auto filter = Filter::parse(c.filter);
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->enabled(c.level, c.target), c.shown);
    }
}

TEST(LogFilter, InvalidTextIsRejected) {
    for (const std::string text : {"", "verbose", "info,loud", "vantrel_agent", "vantrel_agent=", "=debug",
                                   "vantrel_agent=chatty", "a b=info", ",,"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Filter::parse(text));
    }
}

TEST(LogSettings, InvalidOrMissingRustLogFallsBackToInfo) {
    for (const std::optional<std::string>& rust_log :
         {std::optional<std::string>(), std::optional<std::string>("nonsense=")}) {
        const Settings settings = settings_from(rust_log, std::nullopt, "info");
        EXPECT_TRUE(settings.filter.enabled(Level::Info, kDnsManager));
        EXPECT_FALSE(settings.filter.enabled(Level::Debug, kDnsManager));
    }
    EXPECT_TRUE(settings_from("debug", std::nullopt, "info").filter.enabled(Level::Debug, kDnsManager));
}

TEST(LogSettings, NoColorMustBeNonEmpty) {
    EXPECT_TRUE(settings_from(std::nullopt, std::nullopt, "info").colours);
    EXPECT_TRUE(settings_from(std::nullopt, std::string(), "info").colours);
    EXPECT_FALSE(settings_from(std::nullopt, std::string("1"), "info").colours);
}

TEST(LogLine, PlainFormat) {
    const std::string_view ts = "2025-01-31T09:15:02.123456Z";
    EXPECT_EQ(format_line(ts, Level::Info, "vantrel_agent::cli", "Hello ✅", false),
              "2025-01-31T09:15:02.123456Z  INFO vantrel_agent::cli: Hello ✅\n");
    EXPECT_EQ(format_line(ts, Level::Warn, "vantrel_agent", "w", false),
              "2025-01-31T09:15:02.123456Z  WARN vantrel_agent: w\n");
    EXPECT_EQ(format_line(ts, Level::Error, "vantrel_agent", "e", false),
              "2025-01-31T09:15:02.123456Z ERROR vantrel_agent: e\n");
    EXPECT_EQ(format_line(ts, Level::Debug, "vantrel_agent", "  lead", false),
              "2025-01-31T09:15:02.123456Z DEBUG vantrel_agent:   lead\n");
}

TEST(LogLine, ColouredFormatDimsTimeAndTarget) {
    const std::string line = format_line("T", Level::Error, "vantrel_agent::api", "m", true);
    EXPECT_EQ(line, "\x1b[2mT\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mvantrel_agent::api:\x1b[0m m\n");
}

TEST(LogLine, TimestampIsUtcWithMicroseconds) {
    EXPECT_TRUE(std::regex_match(utc_timestamp(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)")));
}

}  // namespace
}  // namespace vantrel::log
