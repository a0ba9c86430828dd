#include "management_server.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#ifdef VANTREL_TEST_TLS
#include <asio/ssl.hpp>
#endif

namespace vantrel::testing {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The request line and headers of `head` (without the blank line).
RecordedRequest parse_head(std::string_view head) {
    RecordedRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t first = request_line.find(' ');
    const std::size_t second = request_line.find(' ', first + 1);
    request.method = std::string(request_line.substr(0, first));
    request.target = std::string(request_line.substr(first + 1, second - first - 1));
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim_blanks(line.substr(colon + 1))));
    }
    return request;
}

std::string render(const ScriptedAnswer& answer) {
    std::string text = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, answer.reason);
    text += fmt::format("Content-Length: {}\r\n", answer.body.size());
    text += "Content-Type: application/json\r\nConnection: close\r\n";
    for (const auto& [name, value] : answer.headers) {
        text += fmt::format("{}: {}\r\n", name, value);
    }
    text += "\r\n";
    if (!answer.truncate_body) {
        text += answer.body;
    }
    return text;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

struct TestManagementServer::State {
    std::mutex mutex;
    std::deque<ScriptedAnswer> answers;
    std::vector<RecordedRequest> requests;
#ifdef VANTREL_TEST_TLS
    std::optional<asio::ssl::context> tls;
#endif

    ScriptedAnswer next_answer() {
        std::lock_guard lock(mutex);
        if (answers.empty()) {
            return ScriptedAnswer::json(500, "no answer scripted");
        }
        ScriptedAnswer answer = answers.front();
        if (answers.size() > 1) {
            answers.pop_front();
        }
        return answer;
    }

    void record(RecordedRequest request) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
    }
};

namespace {

using State = TestManagementServer::State;

template <typename Stream>
asio::awaitable<void> serve_exchange(Stream& stream, std::shared_ptr<State> state) {
    std::string buffer;
    const std::size_t head_size =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
    RecordedRequest request = parse_head(std::string_view(buffer).substr(0, head_size - 2));
    request.received_at = std::chrono::steady_clock::now();
    std::size_t content_length = 0;
    if (const auto length = request.header("Content-Length")) {
        content_length = static_cast<std::size_t>(std::stoull(*length));
    }
    const std::size_t have = buffer.size() - head_size;
    if (have < content_length) {
        co_await asio::async_read(stream, asio::dynamic_buffer(buffer), asio::transfer_exactly(content_length - have),
                                  asio::use_awaitable);
    }
    request.body = buffer.substr(head_size, content_length);
    state->record(std::move(request));

    const ScriptedAnswer answer = state->next_answer();
    if (answer.delay.count() > 0) {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, answer.delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (answer.drop_connection) {
        co_return;
    }
    const std::string text = render(answer);
    co_await asio::async_write(stream, asio::buffer(text), asio::use_awaitable);
}

asio::awaitable<void> serve_plain(asio::ip::tcp::socket socket, std::shared_ptr<State> state) {
    try {
        co_await serve_exchange(socket, std::move(state));
    } catch (const std::exception&) {
        // A client that went away; nothing to record.
    }
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

#ifdef VANTREL_TEST_TLS
asio::awaitable<void> serve_tls(asio::ip::tcp::socket socket, std::shared_ptr<State> state) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *state->tls);
    try {
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve_exchange(stream, std::move(state));
    } catch (const std::exception&) {
        // A refused handshake or a client that went away.
    }
    std::error_code ignored;
    stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream.lowest_layer().close(ignored);
}
#endif

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<State> state, bool tls) {
    for (;;) {
        asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        const asio::any_io_executor executor = acceptor.get_executor();
#ifdef VANTREL_TEST_TLS
        if (tls) {
            asio::co_spawn(executor, serve_tls(std::move(socket), state), asio::detached);
            continue;
        }
#else
        static_cast<void>(tls);
#endif
        asio::co_spawn(executor, serve_plain(std::move(socket), state), asio::detached);
    }
}

}  // namespace

TestManagementServer::TestManagementServer() : state_(std::make_shared<State>()) { start(false); }

TestManagementServer::TestManagementServer(const TestCertificates& certificates) : state_(std::make_shared<State>()) {
#ifdef VANTREL_TEST_TLS
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(certificates.certificate_file.string());
    state_->tls->use_private_key_file(certificates.key_file.string(), asio::ssl::context::pem);
    start(true);
#else
    static_cast<void>(certificates);
    std::abort();
#endif
}

void TestManagementServer::start(bool tls) {
    tls_ = tls;
    io_ = std::make_unique<asio::io_context>(1);
    asio::ip::tcp::acceptor acceptor(*io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(*io_, accept_loop(std::move(acceptor), state_, tls), asio::detached);
    thread_ = std::thread([io = io_.get()] { io->run(); });
}

TestManagementServer::~TestManagementServer() {
    io_->stop();
    thread_.join();
    // Connections still open (a never-answering script) end with the io_context.
    io_.reset();
}

std::string TestManagementServer::base_url() const {
    return fmt::format("{}://127.0.0.1:{}/", tls_ ? "https" : "http", port_);
}

void TestManagementServer::script(ScriptedAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answers.push_back(std::move(answer));
}

void TestManagementServer::script(std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(state_->mutex);
    for (ScriptedAnswer& answer : answers) {
        state_->answers.push_back(std::move(answer));
    }
}

std::vector<RecordedRequest> TestManagementServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::optional<TestCertificates> make_test_certificates(const std::filesystem::path& directory) {
    const auto in = [&](std::string_view name) { return (directory / name).string(); };
    {
        std::ofstream extensions(in("server.ext"));
        extensions << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                      "basicConstraints=CA:FALSE\n"
                      "keyUsage=digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n";
    }
    const std::string quiet = fmt::format(" > \"{}\" 2>&1", in("openssl.log"));
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::vector<std::string> commands{
        fmt::format("openssl req -x509 {} -keyout \"{}\" -out \"{}\" -days 2 -subj \"/CN=Vantrel Test CA\"", key,
                    in("ca.key"), in("ca.pem")),
        fmt::format("openssl req {} -keyout \"{}\" -out \"{}\" -subj \"/CN=127.0.0.1\"", key, in("server.key"),
                    in("server.csr")),
        fmt::format("openssl x509 -req -in \"{}\" -CA \"{}\" -CAkey \"{}\" -CAcreateserial -out \"{}\" -days 2 "
                    "-extfile \"{}\"",
                    in("server.csr"), in("ca.pem"), in("ca.key"), in("server.pem"), in("server.ext")),
    };
    for (const std::string& command : commands) {
        const std::string full = command + quiet;
        if (std::system(full.c_str()) != 0) {
            return std::nullopt;
        }
    }
    return TestCertificates{directory / "ca.pem", directory / "server.pem", directory / "server.key"};
}

}  // namespace vantrel::testing
