#include "dns_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vantrel::testing {

struct TestDnsServer::State {
    mutable std::mutex mutex;
    std::map<std::string, DnsReply> replies;
    DnsReply others = DnsReply::code(dns_rcode::NxDomain);
    std::vector<ReceivedDnsQuery> queries;
};

namespace {

using Bytes = std::string;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::uint16_t read_u16(const Bytes& data, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(data[at]) << 8) |
                                      static_cast<unsigned char>(data[at + 1]));
}

void put_u16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xff));
}

void put_u32(Bytes& out, std::uint32_t value) {
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
    put_u16(out, static_cast<std::uint16_t>(value & 0xffff));
}

struct Question {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::string name;
    std::uint16_t type = 0;
    // The question section as received, echoed in the answer.
    Bytes section;
};

std::optional<Question> parse_query(const Bytes& data) {
    if (data.size() < 12 || read_u16(data, 4) != 1) {
        return std::nullopt;
    }
    Question question;
    question.id = read_u16(data, 0);
    question.flags = read_u16(data, 2);
    std::size_t at = 12;
    for (;;) {
        if (at >= data.size()) {
            return std::nullopt;
        }
        const auto length = static_cast<unsigned char>(data[at]);
        if (length == 0) {
            ++at;
            break;
        }
        if (length > 63 || at + 1 + length > data.size()) {
            return std::nullopt;
        }
        if (!question.name.empty()) {
            question.name += '.';
        }
        question.name.append(data, at + 1, length);
        at += 1 + length;
    }
    if (at + 4 > data.size()) {
        return std::nullopt;
    }
    question.type = read_u16(data, at);
    question.section = data.substr(12, at + 4 - 12);
    return question;
}

Bytes rdata_of_txt(const std::vector<std::string>& strings) {
    Bytes rdata;
    for (const std::string& text : strings) {
        if (text.size() > 255) {
            throw std::invalid_argument("a TXT character-string holds at most 255 bytes");
        }
        rdata.push_back(static_cast<char>(text.size()));
        rdata += text;
    }
    return rdata;
}

std::vector<Bytes> answer_rdata(const DnsReply& reply, std::uint16_t type) {
    std::vector<Bytes> out;
    if (type == dns_type::TXT) {
        for (const auto& record : reply.txt) {
            out.push_back(rdata_of_txt(record));
        }
    }
    for (const std::string& text : reply.addresses) {
        const asio::ip::address address = asio::ip::make_address(text);
        if (type == dns_type::A && address.is_v4()) {
            const auto bytes = address.to_v4().to_bytes();
            out.emplace_back(bytes.begin(), bytes.end());
        } else if (type == dns_type::AAAA && address.is_v6()) {
            const auto bytes = address.to_v6().to_bytes();
            out.emplace_back(bytes.begin(), bytes.end());
        }
    }
    return out;
}

// The answer to `query`, or nothing when the server stays silent.
std::optional<Bytes> respond(TestDnsServer::State& state, const Bytes& query, bool over_tcp) {
    const std::optional<Question> question = parse_query(query);
    if (!question) {
        return std::nullopt;
    }
    DnsReply reply;
    {
        std::lock_guard lock(state.mutex);
        state.queries.push_back(ReceivedDnsQuery{question->name, question->type, over_tcp});
        const auto found = state.replies.find(lower(question->name));
        reply = found != state.replies.end() ? found->second : state.others;
    }
    if (reply.silent) {
        return std::nullopt;
    }
    std::vector<Bytes> records = answer_rdata(reply, question->type);
    bool truncated = false;
    if (!over_tcp && reply.truncated_over_udp && records.size() > *reply.truncated_over_udp) {
        records.resize(*reply.truncated_over_udp);
        truncated = true;
    }
    // QR, the query's opcode and RD, AA, RA, and TC when cut short.
    const std::uint16_t flags = static_cast<std::uint16_t>(0x8000 | (question->flags & 0x7900) | 0x0400 | 0x0080 |
                                                           (truncated ? 0x0200 : 0) | (reply.rcode & 0x0f));
    Bytes out;
    put_u16(out, question->id);
    put_u16(out, flags);
    put_u16(out, 1);
    put_u16(out, static_cast<std::uint16_t>(records.size()));
    put_u16(out, 0);
    put_u16(out, 0);
    out += question->section;
    for (const Bytes& rdata : records) {
        put_u16(out, 0xc00c);  // the name of the question
        put_u16(out, question->type);
        put_u16(out, 1);  // IN
        put_u32(out, 60);
        put_u16(out, static_cast<std::uint16_t>(rdata.size()));
        out += rdata;
    }
    return out;
}

asio::awaitable<void> serve_udp(asio::ip::udp::socket socket, std::shared_ptr<TestDnsServer::State> state) {
    std::array<char, 65536> buffer{};
    for (;;) {
        asio::ip::udp::endpoint sender;
        std::size_t size = 0;
        try {
            size = co_await socket.async_receive_from(asio::buffer(buffer), sender, asio::use_awaitable);
        } catch (const std::system_error& error) {
            // An ICMP error about an earlier answer, which Windows reports on the
            // next receive: the socket goes on.
            if (error.code() == asio::error::connection_reset || error.code() == asio::error::connection_refused) {
                continue;
            }
            co_return;
        }
        const Bytes query(buffer.data(), size);
        const std::optional<Bytes> answer = respond(*state, query, false);
        if (answer) {
            std::error_code ignored;
            socket.send_to(asio::buffer(*answer), sender, 0, ignored);
        }
    }
}

asio::awaitable<void> serve_tcp_client(asio::ip::tcp::socket socket, std::shared_ptr<TestDnsServer::State> state) {
    try {
        for (;;) {
            std::array<unsigned char, 2> prefix{};
            co_await asio::async_read(socket, asio::buffer(prefix), asio::use_awaitable);
            Bytes query(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]), '\0');
            co_await asio::async_read(socket, asio::buffer(query), asio::use_awaitable);
            const std::optional<Bytes> answer = respond(*state, query, true);
            if (!answer) {
                continue;
            }
            Bytes framed;
            put_u16(framed, static_cast<std::uint16_t>(answer->size()));
            framed += *answer;
            co_await asio::async_write(socket, asio::buffer(framed), asio::use_awaitable);
        }
    } catch (const std::exception&) {
        // The client closed the connection.
    }
}

asio::awaitable<void> accept_tcp(asio::ip::tcp::acceptor acceptor, std::shared_ptr<TestDnsServer::State> state) {
    for (;;) {
        asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        const asio::any_io_executor executor = acceptor.get_executor();
        asio::co_spawn(executor, serve_tcp_client(std::move(socket), state), asio::detached);
    }
}

}  // namespace

TestDnsServer::TestDnsServer(const std::string& address) : state_(std::make_shared<State>()), address_(address) {
    io_ = std::make_unique<asio::io_context>(1);
    const asio::ip::address bound = asio::ip::make_address(address);
    // UDP and TCP on the same port, as a resolver expects: take a free UDP port and
    // try for TCP on it, a few times over.
    for (int round = 0; round < 50; ++round) {
        asio::ip::udp::socket udp(*io_, asio::ip::udp::endpoint(bound, 0));
        const std::uint16_t port = udp.local_endpoint().port();
        asio::ip::tcp::acceptor tcp(*io_);
        std::error_code failed;
        tcp.open(bound.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), failed);
        if (!failed) {
            tcp.bind(asio::ip::tcp::endpoint(bound, port), failed);
        }
        if (!failed) {
            tcp.listen(asio::socket_base::max_listen_connections, failed);
        }
        if (failed) {
            continue;
        }
        port_ = port;
        asio::co_spawn(*io_, serve_udp(std::move(udp), state_), asio::detached);
        asio::co_spawn(*io_, accept_tcp(std::move(tcp), state_), asio::detached);
        thread_ = std::thread([io = io_.get()] { io->run(); });
        return;
    }
    throw std::runtime_error("no port free for both UDP and TCP");
}

TestDnsServer::~TestDnsServer() {
    io_->stop();
    thread_.join();
    io_.reset();
}

void TestDnsServer::answer(const std::string& name, DnsReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->replies[lower(name)] = std::move(reply);
}

void TestDnsServer::answer_others(DnsReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->others = std::move(reply);
}

std::vector<ReceivedDnsQuery> TestDnsServer::queries() const {
    std::lock_guard lock(state_->mutex);
    return state_->queries;
}

std::uint16_t closed_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return socket.local_endpoint().port();
}

}  // namespace vantrel::testing
