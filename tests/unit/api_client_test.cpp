#include "api/client.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "management_server.hpp"
#include "test_support.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScriptedAnswer;
using testing::TestManagementServer;

constexpr const char* kCode = "QX7-CODE-9931";
constexpr const char* kRegistered =
    R"({"url":"https://doh.example/dns-query","ident":"ident-7","device":"dev-7","next":60,"aux":"hello","plan":"x"})";

// The pause between attempts in these tests, instead of the real second.
constexpr std::chrono::milliseconds kQuickRetry{50};

class ApiClientTest : public ::testing::Test {
protected:
    // Short failure tests: one attempt unless a test wants the retries.
    AgentConfig config(std::uint32_t attempts = 3) const {
        AgentConfig settings;
        settings.server_url = server_.base_url();
        settings.max_attempts = attempts;
        return settings;
    }

    Result<RegisterDeviceResponse> register_device(const ApiClient& client,
                                                   std::optional<std::string> custom = std::nullopt) {
        return runtime_->block_on(client.register_device(kCode, "0f8fad5b-d9cb-469f-a165-70867728950e",
                                                         "DESKTOP-7Q2M4LD", "00-15-5D-01-02-03",
                                                         "Windows 11 Pro (Build 22631)", std::move(custom)));
    }

    Result<DeviceCheckResponse> check_device(const ApiClient& client) {
        return runtime_->block_on(client.check_device(server_.base_url(), "ident-7", "dev-7", "DESKTOP-7Q2M4LD",
                                                      "00-15-5D-01-02-03", "Windows 11 Pro (Build 22631)"));
    }

    std::unique_ptr<util::Runtime> runtime_ = util::Runtime::create(2, 4).value();
    TestManagementServer server_;
};

TEST_F(ApiClientTest, RegistrationSendsExactBodyAndHeadersToTheEndpoint) {
    server_.script(ScriptedAnswer::json(200, kRegistered));
    const ApiClient client(runtime_->blocking_pool(), config(), kQuickRetry);

    const auto response = register_device(client);

    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(*response, (RegisterDeviceResponse{"https://doh.example/dns-query", "ident-7", "dev-7", 60, "hello"}));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/devices/check/");
    EXPECT_EQ(request.body,
              R"({"code":"QX7-CODE-9931","device":"0f8fad5b-d9cb-469f-a165-70867728950e","hostname":"DESKTOP-7Q2M4LD",)"
              R"j("mac-address":"00-15-5D-01-02-03","osVersion":"Windows 11 Pro (Build 22631)"})j");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_EQ(request.header("User-Agent"), std::nullopt);
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
}

TEST_F(ApiClientTest, CustomServerUrlWithAndWithoutTrailingSlashReachesTheSameEndpoint) {
    server_.script(ScriptedAnswer::json(200, kRegistered));
    AgentConfig settings = config();
    settings.server_url = "http://127.0.0.1:1/";  // never used: the custom URL wins
    const ApiClient client(runtime_->blocking_pool(), settings, kQuickRetry);
    std::string without_slash = server_.base_url();
    without_slash.pop_back();

    ASSERT_TRUE(register_device(client, server_.base_url()).has_value());
    ASSERT_TRUE(register_device(client, without_slash).has_value());

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/v1/devices/check/");
    EXPECT_EQ(requests[1].target, "/api/v1/devices/check/");
}

TEST_F(ApiClientTest, RegistrationLogsTheExchangeButNeverTheCode) {
    server_.script(ScriptedAnswer::json(200, kRegistered));
    const ApiClient client(runtime_->blocking_pool(), config(), kQuickRetry);
    LogCapture logs("info");

    ASSERT_TRUE(register_device(client).has_value());

    const std::string prefix = "INFO vantrel_agent::api: ";
    const std::string endpoint = server_.base_url() + "api/v1/devices/check/";
    const std::vector<std::string> expected{
        prefix + "Registering device with " + server_.base_url() + " (custom_server_url from client: None)",
        prefix + "=== DEBUG: API REQUEST ===",
        prefix + "URL: " + endpoint,
        prefix +
            "Payload: {\n  \"code\": \"***\",\n  \"device\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"hostname\": \"DESKTOP-7Q2M4LD\",\n  \"mac-address\": \"00-15-5D-01-02-03\",\n"
            "  \"osVersion\": \"Windows 11 Pro (Build 22631)\"\n}",
        prefix + "=== DEBUG: API RESPONSE ===",
        prefix + "Raw Response: " + kRegistered,
        prefix + "===========================",
        prefix +
            "Device registration successful: RegisterDeviceResponse { url: \"https://doh.example/dns-query\", "
            "ident: \"ident-7\", device: \"dev-7\", next: 60, aux: Some(\"hello\") }",
    };
    EXPECT_EQ(logs.messages(), expected);
}

TEST_F(ApiClientTest, CodeReachesNoLogLineEvenOnFailuresAndDebug) {
    server_.script({ScriptedAnswer::json(503, "busy"), ScriptedAnswer::json(200, R"({"next":"soon"})")});
    const ApiClient client(runtime_->blocking_pool(), config(2), kQuickRetry);
    LogCapture logs("debug");

    const auto response = register_device(client, server_.base_url());

    ASSERT_FALSE(response.has_value());
    ASSERT_FALSE(logs.messages().empty());
    for (const std::string& line : logs.messages()) {
        EXPECT_EQ(line.find(kCode), std::string::npos) << line;
    }
}

TEST_F(ApiClientTest, ServiceUnavailableThreeTimesGivesThreeSendsAPauseApart) {
    server_.script(ScriptedAnswer::json(503, R"({"error":"maintenance"})"));
    const ApiClient client(runtime_->blocking_pool(), config(), kQuickRetry);

    const auto response = register_device(client);

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), ErrorKind::ApiStatus);
    EXPECT_EQ(response.error().status(), 503);
    EXPECT_EQ(response.error().text(), R"(503 Service Unavailable: {"error":"maintenance"})");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const auto pause = requests[i].received_at - requests[i - 1].received_at;
        EXPECT_GE(pause, kQuickRetry - 5ms);
        EXPECT_LT(pause, 5s);
    }
}

TEST_F(ApiClientTest, RetriesOnlyTooManyRequestsAndServerErrors) {
    struct Case {
        std::uint16_t status;
        std::size_t sends;
    };
    for (const Case c : {Case{429, 2}, Case{500, 2}, Case{404, 1}, Case{401, 1}, Case{403, 1}, Case{400, 1}}) {
        SCOPED_TRACE(c.status);
        TestManagementServer server;
        server.script(ScriptedAnswer::json(c.status, "nope"));
        AgentConfig settings = config(2);
        settings.server_url = server.base_url();
        const ApiClient client(runtime_->blocking_pool(), settings, kQuickRetry);

        const auto response = runtime_->block_on(client.check_device(server.base_url(), "i", "d", "h", "m", "o"));

        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind(), ErrorKind::ApiStatus);
        EXPECT_EQ(response.error().status(), c.status);
        EXPECT_EQ(server.requests().size(), c.sends);
    }
}

TEST_F(ApiClientTest, SuccessAfterRetriesReturnsTheAnswer) {
    server_.script({ScriptedAnswer::dropped(), ScriptedAnswer::json(200, R"({"next":30,"url":""})")});
    const ApiClient client(runtime_->blocking_pool(), config(2), kQuickRetry);

    const auto response = check_device(client);

    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->next, 30u);
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(ApiClientTest, UnreadableBodies) {
    // A success whose body breaks off is an Api error and not retried; an error
    // status whose body breaks off still reports the status.
    ScriptedAnswer broken_success = ScriptedAnswer::json(200, R"({"next":30,"url":""})");
    broken_success.truncate_body = true;
    server_.script(broken_success);
    const ApiClient client(runtime_->blocking_pool(), config(3), kQuickRetry);

    const auto success = check_device(client);
    ASSERT_FALSE(success.has_value());
    EXPECT_EQ(success.error().kind(), ErrorKind::Api);
    EXPECT_EQ(server_.requests().size(), 1u);

    TestManagementServer failing;
    ScriptedAnswer broken_failure = ScriptedAnswer::json(404, "gone away");
    broken_failure.truncate_body = true;
    failing.script(broken_failure);
    const auto failure = runtime_->block_on(client.check_device(failing.base_url(), "i", "d", "h", "m", "o"));
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(failure.error().text(), "404 Not Found: Unable to read error body");
}

TEST_F(ApiClientTest, CheckParsesWithoutAuxAndFailsWithoutNext) {
    server_.script({ScriptedAnswer::json(200, R"({"next":45,"url":"https://doh.example/q"})"),
                    ScriptedAnswer::json(200, R"({"url":"https://doh.example/q","aux":"x"})")});
    const ApiClient client(runtime_->blocking_pool(), config(), kQuickRetry);

    const auto parsed = check_device(client);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(*parsed, (DeviceCheckResponse{45, "https://doh.example/q", std::nullopt}));

    LogCapture logs("info");
    const auto failed = check_device(client);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Generic);
    EXPECT_EQ(failed.error().text(),
              "Failed to parse device check response: missing field `next`. Response was: "
              R"({"url":"https://doh.example/q","aux":"x"})");
    const auto lines = logs.messages();
    ASSERT_GE(lines.size(), 5u);
    const std::vector<std::string> tail(lines.end() - 5, lines.end());
    const std::vector<std::string> expected{
        "ERROR vantrel_agent::api: === PARSE ERROR ===",
        "ERROR vantrel_agent::api: Failed to parse device check response: missing field `next`",
        R"(ERROR vantrel_agent::api: Expected format: {"next": 0, "url": "...", "aux": "..."})",
        R"(ERROR vantrel_agent::api: Actual response: {"url":"https://doh.example/q","aux":"x"})",
        "ERROR vantrel_agent::api: ===================",
    };
    EXPECT_EQ(tail, expected);
}

TEST_F(ApiClientTest, CheckBodyHasItsFiveMembersInOrder) {
    server_.script(ScriptedAnswer::json(200, R"({"next":45,"url":""})"));
    const ApiClient client(runtime_->blocking_pool(), config(), kQuickRetry);

    ASSERT_TRUE(check_device(client).has_value());

    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].body,
              R"({"device":"dev-7","hostname":"DESKTOP-7Q2M4LD","ident":"ident-7","mac-address":"00-15-5D-01-02-03",)"
              R"j("osVersion":"Windows 11 Pro (Build 22631)"})j");
}

TEST_F(ApiClientTest, RegistrationWithNextAsStringQuotesTheWholeBody) {
    const std::string body = R"({"url":"","ident":"i","device":"d","next":"60"})";
    server_.script(ScriptedAnswer::json(200, body));
    const ApiClient client(runtime_->blocking_pool(), config(), kQuickRetry);

    const auto response = register_device(client);

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), ErrorKind::Generic);
    EXPECT_TRUE(response.error().text().starts_with("Failed to parse registration response: "))
        << response.error().text();
    EXPECT_TRUE(response.error().text().ends_with(". Response was: " + body)) << response.error().text();
}

TEST_F(ApiClientTest, UnreachableAndSilentServersGiveTheirOwnUserMessages) {
    std::uint16_t closed_port = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = probe.local_endpoint().port();
    }
    const ApiClient client(runtime_->blocking_pool(), config(1), kQuickRetry);
    const auto refused = runtime_->block_on(
        client.check_device(fmt::format("http://127.0.0.1:{}", closed_port), "i", "d", "h", "m", "o"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Api);
    EXPECT_EQ(user_message(refused.error()), "Cannot connect to server. Please check your internet connection.");

    server_.script(ScriptedAnswer::never());
    const ApiClient impatient(
        config(1), std::make_shared<CurlHttpClient>(runtime_->blocking_pool(), HttpClientOptions{.timeout = 500ms}));
    const auto started = std::chrono::steady_clock::now();
    const auto silent = check_device(impatient);
    ASSERT_FALSE(silent.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(silent.error().kind(), ErrorKind::Api);
    EXPECT_EQ(user_message(silent.error()), "Network request timed out. Please check your internet connection.");
}

TEST_F(ApiClientTest, NoAttemptsIsAGenericFailure) {
    const ApiClient client(runtime_->blocking_pool(), config(0), kQuickRetry);
    const auto response = check_device(client);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().display(), "Generic error: All API retry attempts failed");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ApiClientTest, DeviceStatusCheckWaitsForAndHoldsTheApiLock) {
    ScriptedAnswer slow = ScriptedAnswer::json(200, R"({"next":60,"url":"https://doh.example/q","aux":"a"})");
    slow.delay = 300ms;
    server_.script(slow);
    const ApiClient client(runtime_->blocking_pool(), config(), kQuickRetry);
    DeviceRegistration registration{"ident-7", "dev-7", "", "HOST", "00-15-5D-01-02-03", server_.base_url(), {}};
    util::AsyncMutex api_lock;
    std::optional<util::AsyncMutex::Guard> held = api_lock.try_lock();
    LogCapture logs("info");

    std::future<Result<DeviceCheckResponse>> checking = asio::co_spawn(
        runtime_->executor(), client.check_device_status(registration, "Windows 10 Pro", api_lock), asio::use_future);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(logs.messages().empty());

    held.reset();
    const auto started = std::chrono::steady_clock::now();
    while (server_.requests().empty() && std::chrono::steady_clock::now() - started < 5s) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(api_lock.is_locked());  // the answer is still on its way
    ASSERT_EQ(checking.wait_for(10s), std::future_status::ready);
    const auto response = checking.get();
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->aux, "a");
    EXPECT_FALSE(api_lock.is_locked());
    ASSERT_FALSE(logs.messages().empty());
    EXPECT_EQ(logs.messages()[0], "INFO vantrel_agent::api: Checking device status with server: " + server_.base_url() +
                                      "api/v1/devices/check/");
    EXPECT_NE(server_.requests()[0].body.find(R"("osVersion":"Windows 10 Pro")"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::api
