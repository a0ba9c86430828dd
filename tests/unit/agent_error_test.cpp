#include "errors/agent_error.hpp"
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

#ifdef _WIN32
constexpr int kAccessDenied = 5;
constexpr int kFileNotFound = 2;
#else
constexpr int kAccessDenied = 13;  // EACCES
constexpr int kFileNotFound = 2;  // ENOENT
#endif

struct Case {
    AgentError error;
    std::string display;
    std::string code;
    std::string user;
};

TEST(AgentError, TextsOfEveryVariant) {
    const std::vector<Case> cases = {
        {AgentError::config("bad"), "Configuration error: bad", "CONFIG_ERROR", "Configuration error: bad"},
        {AgentError::io("disk gone", 21), "IO error: disk gone", "IO_ERROR", "File system error: disk gone"},
        {AgentError::dns("no answer"), "DNS error: no answer", "DNS_ERROR", "DNS error: no answer"},
        {AgentError::api("tls failed"), "API error: tls failed", "API_ERROR", "API error: tls failed"},
        {AgentError::serialization("eof"), "Serialization error: eof", "SERIALIZATION_ERROR", "Data format error: eof"},
        {AgentError(ErrorKind::TomlDe, "x"), "TOML deserialization error: x", "TOML_DESERIALIZATION_ERROR",
         "Configuration file error: x"},
        {AgentError(ErrorKind::TomlSer, "y"), "TOML serialization error: y", "TOML_SERIALIZATION_ERROR",
         "Configuration save error: y"},
        {AgentError::windows("Access is denied. (os error 5)", 5), "Windows error: Access is denied. (os error 5)",
         "WINDOWS_ERROR", "Windows system error: Access is denied. (os error 5)"},
        {AgentError::service_management("gone"), "Service management error: gone", "SERVICE_MANAGEMENT_ERROR",
         "Service management error: gone"},
        {AgentError::from_utf8("bad byte"), "UTF-8 conversion error: bad byte", "UTF8_CONVERSION_ERROR",
         "Text encoding error: bad byte"},
        {AgentError::generic("Please retry"), "Generic error: Please retry", "GENERIC_ERROR", "Please retry"},
        {AgentError::validation("Code too short"), "Validation error: Code too short", "VALIDATION_ERROR",
         "Code too short"},
        {AgentError::api_status(500, "Internal Server Error: boom"),
         "API status error: 500 Internal Server Error: boom", "API_STATUS_ERROR",
         "Server error (500): Internal Server Error: boom"},
        {AgentError::timeout("proxy start"), "Timeout error: proxy start", "TIMEOUT_ERROR",
         "Operation timed out: proxy start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.error.kind())));
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(error_code(c.error), c.code);
        EXPECT_EQ(user_message(c.error), c.user);
    }
}

TEST(AgentError, OnlyWrappingVariantsHaveACause) {
    EXPECT_EQ(AgentError::io("inner", 2).cause(), "inner");
    EXPECT_EQ(AgentError::api("inner").cause(), "inner");
    EXPECT_FALSE(AgentError::generic("m").cause());
    EXPECT_FALSE(AgentError::api_status(404, "m").cause());
    EXPECT_FALSE(AgentError::timeout("m").cause());
}

TEST(AgentError, IoAccessDeniedNeedsTheSystemsCode) {
    EXPECT_EQ(user_message(platform::io_error(kAccessDenied)),
              "Access denied. Please ensure the application is running with Administrator privileges.");
    EXPECT_EQ(user_message(platform::io_error(kFileNotFound)),
              "File system error: " + platform::describe_os_error(kFileNotFound));
    // An access-denied text or number alone is not the system refusing access.
    EXPECT_EQ(user_message(AgentError::io("Access is denied.")), "File system error: Access is denied.");
    EXPECT_FALSE(AgentError::io("Access is denied.", kAccessDenied).is_access_denied());
#ifndef _WIN32
    // errno 5 is EIO on Linux, not a refusal.
    EXPECT_EQ(user_message(platform::io_error(5)), "File system error: " + platform::describe_os_error(5));
    EXPECT_TRUE(platform::io_error(1).is_access_denied());
#endif
}

TEST(AgentError, ApiTimeoutWinsOverConnectFailure) {
    EXPECT_EQ(user_message(AgentError::api("t", {.timed_out = true, .connect_failed = true})),
              "Network request timed out. Please check your internet connection.");
    EXPECT_EQ(user_message(AgentError::api("c", {.timed_out = false, .connect_failed = true})),
              "Cannot connect to server. Please check your internet connection.");
}

TEST(AgentError, IoFromErrorCodeKeepsTheNumber) {
    const AgentError error = platform::io_error(std::error_code(kAccessDenied, std::system_category()));
    EXPECT_EQ(error.os_code(), kAccessDenied);
    EXPECT_TRUE(error.is_access_denied());
    EXPECT_NE(error.display().find("(os error " + std::to_string(kAccessDenied) + ")"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
