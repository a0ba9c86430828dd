#include "api/http_client.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "management_server.hpp"
#include "test_support.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAnswer;
using testing::TestManagementServer;

asio::awaitable<Result<HttpResponse>> post(CurlHttpClient& client, std::string url, std::string body) {
    Result<HttpResponse> response = co_await client.post_json(std::move(url), std::move(body));
    co_return response;
}

TEST(CurlHttpClient, FollowsRedirectsKeepingThePostFor307) {
    auto runtime = util::Runtime::create(1, 2).value();
    TestManagementServer server;
    ScriptedAnswer moved = ScriptedAnswer::json(307, "");
    moved.headers.emplace_back("Location", "/elsewhere/");
    server.script({moved, ScriptedAnswer::json(200, R"({"ok":true})")});
    CurlHttpClient client(runtime->blocking_pool());

    const auto response = runtime->block_on(post(client, server.base_url() + "start/", R"({"a":"b"})"));

    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->text().value(), R"({"ok":true})");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/elsewhere/");
    EXPECT_EQ(requests[1].body, R"({"a":"b"})");
}

TEST(CurlHttpClient, RefusesSchemesOtherThanHttp) {
    auto runtime = util::Runtime::create(1, 2).value();
    testing::TempDir dir;
    CurlHttpClient client(runtime->blocking_pool());
    const std::string url = "file://" + util::path_to_utf8(dir.path() / "written");

    const auto response = runtime->block_on(post(client, url, "{}"));

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), ErrorKind::Api);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "written"));
}

TEST(CurlHttpClient, AbandonedTransferFreesItsPoolThreadLongBeforeItsTimeout) {
    // One pool thread: the follow-up work can only run once the transfer let go.
    auto runtime = util::Runtime::create(1, 1).value();
    TestManagementServer server;
    server.script(ScriptedAnswer::never());
    CurlHttpClient client(runtime->blocking_pool(), HttpClientOptions{.timeout = 60s});

    const auto started = std::chrono::steady_clock::now();
    const bool finished = runtime->block_on([&]() -> asio::awaitable<bool> {
        asio::awaitable<Result<HttpResponse>> sending = post(client, server.base_url(), "{}");
        std::optional<Result<HttpResponse>> outcome = co_await util::with_timeout(std::move(sending), 300ms);
        co_return outcome.has_value();
    }());
    EXPECT_FALSE(finished);
    const int answer = runtime->block_on([&pool = runtime->blocking_pool()]() -> asio::awaitable<int> {
        co_return co_await util::run_blocking(pool, [] { return 7; });
    }());
    EXPECT_EQ(answer, 7);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

class CurlHttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#ifdef VANTREL_TEST_TLS
        directory_ = new testing::TempDir;
        certificates_ = testing::make_test_certificates(directory_->path());
#endif
    }
    static void TearDownTestSuite() {
        delete directory_;
        directory_ = nullptr;
    }
    void SetUp() override {
#ifndef VANTREL_TEST_TLS
        GTEST_SKIP() << "the local HTTPS server needs OpenSSL, which only the Linux build has";
#endif
        ASSERT_TRUE(certificates_.has_value()) << "openssl could not make the test certificates";
    }

    static inline testing::TempDir* directory_ = nullptr;
    static inline std::optional<testing::TestCertificates> certificates_;
};

TEST_F(CurlHttpsTest, UntrustedCertificateFailsAndTheTrustedTestCaSucceeds) {
    auto runtime = util::Runtime::create(1, 2).value();
    TestManagementServer server(*certificates_);
    server.script(ScriptedAnswer::json(200, R"({"next":1,"url":""})"));

    CurlHttpClient system_roots(runtime->blocking_pool());
    const auto refused = runtime->block_on(post(system_roots, server.base_url(), "{}"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Api);
    EXPECT_FALSE(refused.error().http_failure().timed_out);
    EXPECT_TRUE(server.requests().empty());

    CurlHttpClient test_ca(runtime->blocking_pool(),
                           HttpClientOptions{.trusted_ca_file = util::path_to_utf8(certificates_->ca_file)});
    const auto accepted = runtime->block_on(post(test_ca, server.base_url(), R"({"x":"y"})"));
    ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
    EXPECT_EQ(accepted->status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, R"({"x":"y"})");
}

}  // namespace
}  // namespace vantrel::api
