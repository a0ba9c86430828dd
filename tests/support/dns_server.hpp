#pragma once

// A DNS server for tests: UDP and TCP on one OS-chosen port of a loopback address,
// running on a thread of its own inside the test process. Tests script the answer
// for each name and read back every query it received. It speaks just enough DNS
// for a stub resolver: one question per query, answers of type A, AAAA and TXT.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio {
class io_context;
}  // namespace asio

namespace vantrel::testing {

namespace dns_type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
}  // namespace dns_type

namespace dns_rcode {
inline constexpr std::uint8_t NoError = 0;
inline constexpr std::uint8_t ServFail = 2;
inline constexpr std::uint8_t NxDomain = 3;
inline constexpr std::uint8_t Refused = 5;
}  // namespace dns_rcode

// The answer for one name. A query gets the records of its own type: TXT records,
// or the addresses of its family (A: IPv4, AAAA: IPv6); none of its type is an
// answer without data.
struct DnsReply {
    std::uint8_t rcode = dns_rcode::NoError;
    // TXT records, each a list of character-strings (raw bytes, at most 255 each).
    std::vector<std::vector<std::string>> txt;
    std::vector<std::string> addresses;
    // Over UDP: the truncation bit set and only this many records sent. Over TCP
    // the whole answer.
    std::optional<std::size_t> truncated_over_udp;
    // No answer at all, over either transport.
    bool silent = false;

    static DnsReply records(std::vector<std::vector<std::string>> txt) {
        DnsReply reply;
        reply.txt = std::move(txt);
        return reply;
    }
    static DnsReply code(std::uint8_t rcode) {
        DnsReply reply;
        reply.rcode = rcode;
        return reply;
    }
    static DnsReply none() {
        DnsReply reply;
        reply.silent = true;
        return reply;
    }
};

struct ReceivedDnsQuery {
    std::string name;
    std::uint16_t type = 0;
    bool over_tcp = false;
};

class TestDnsServer {
public:
    // On 127.0.0.1, or on `address` (such as "::1").
    explicit TestDnsServer(const std::string& address = "127.0.0.1");
    ~TestDnsServer();
    TestDnsServer(const TestDnsServer&) = delete;
    TestDnsServer& operator=(const TestDnsServer&) = delete;

    [[nodiscard]] const std::string& address() const { return address_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

    // The answer for `name` (compared without regard to case).
    void answer(const std::string& name, DnsReply reply);
    // The answer for every name without one of its own; NXDOMAIN unless set.
    void answer_others(DnsReply reply);

    [[nodiscard]] std::vector<ReceivedDnsQuery> queries() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<asio::io_context> io_;
    std::thread thread_;
    std::string address_;
    std::uint16_t port_ = 0;
};

// A loopback UDP port that nothing listens on: queries sent there are refused by
// the system.
[[nodiscard]] std::uint16_t closed_udp_port();

}  // namespace vantrel::testing
