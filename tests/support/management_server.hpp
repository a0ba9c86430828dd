#pragma once

// A management server for tests: a real HTTP/1.1 server on 127.0.0.1 (an ephemeral
// port), running on a thread of its own inside the test process. Tests script its
// answers and read back every request it received. With VANTREL_TEST_TLS (Linux
// builds) it can also speak HTTPS with a certificate from a test CA.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace asio {
class io_context;
}  // namespace asio

namespace vantrel::testing {

struct ScriptedAnswer {
    std::uint16_t status = 200;
    std::string body;
    std::string reason = "Scripted";
    std::vector<std::pair<std::string, std::string>> headers;
    // Waited after the whole request arrived, before answering.
    std::chrono::milliseconds delay{0};
    // Close the connection after reading the request, without an answer.
    bool drop_connection = false;
    // Send the status line and headers, then close before the promised body.
    bool truncate_body = false;

    static ScriptedAnswer json(std::uint16_t status, std::string body) {
        ScriptedAnswer answer;
        answer.status = status;
        answer.body = std::move(body);
        return answer;
    }
    // Holds the connection open without ever answering (until the server stops).
    static ScriptedAnswer never() {
        ScriptedAnswer answer;
        answer.delay = std::chrono::hours(1);
        return answer;
    }
    static ScriptedAnswer dropped() {
        ScriptedAnswer answer;
        answer.drop_connection = true;
        return answer;
    }
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::steady_clock::time_point received_at;

    // The value of the first header with this name (compared case-insensitively).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Files of a test CA and a server certificate it signed for 127.0.0.1 and
// localhost, made with the openssl command line.
struct TestCertificates {
    std::filesystem::path ca_file;
    std::filesystem::path certificate_file;
    std::filesystem::path key_file;
};

// Makes the files in `directory`; nothing when the openssl tool failed.
[[nodiscard]] std::optional<TestCertificates> make_test_certificates(const std::filesystem::path& directory);

class TestManagementServer {
public:
    // Plain HTTP.
    TestManagementServer();
    // HTTPS with this certificate (needs VANTREL_TEST_TLS; aborts otherwise).
    explicit TestManagementServer(const TestCertificates& certificates);
    ~TestManagementServer();
    TestManagementServer(const TestManagementServer&) = delete;
    TestManagementServer& operator=(const TestManagementServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>/" (or https).
    [[nodiscard]] std::string base_url() const;

    // Answers are given in the order scripted; the last one repeats once the
    // others are used up. Without any, the server answers 500.
    void script(ScriptedAnswer answer);
    void script(std::vector<ScriptedAnswer> answers);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;

    struct State;

private:
    void start(bool tls);

    std::shared_ptr<State> state_;
    std::unique_ptr<asio::io_context> io_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

}  // namespace vantrel::testing
