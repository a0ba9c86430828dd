// Runs one lookup of the DNS resolver with the settings of the location probe's
// interface resolver (port 53, 3 s per attempt, 2 attempts, TCP retry on, hosts file
// off), so end-to-end tests can point it at dnsmasq, natively or under Wine. Logs go
// to standard error; the one JSON result line goes to standard output.
//
//   vantrel-resolver-tool txt <server-ip>... -- <name>    {"records": [["a", "b"], ...]}
//   vantrel-resolver-tool txt system -- <name>            the machine's own DNS
//   vantrel-resolver-tool ip <server-ip> <host>           {"addresses": ["192.0.2.1", ...]}
//
// A character-string that is not UTF-8 is written as {"hex": "<its bytes>"}. A failure
// is {"error": "<display text>"} with exit code 1.
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dns/resolver.hpp"
#include "platform/console.hpp"
#include "tool_main.hpp"
#include "util/log.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

using nlohmann::json;
using namespace vantrel;

namespace {

json string_json(const std::string& bytes) {
    if (util::is_valid_utf8(bytes)) {
        return bytes;
    }
    std::string hex;
    for (const char byte : bytes) {
        hex += fmt::format("{:02x}", static_cast<unsigned char>(byte));
    }
    return json{{"hex", hex}};
}

json error_json(const AgentError& error) { return {{"error", error.display()}}; }

dns::ResolverOptions interface_options() {
    dns::ResolverOptions options;
    options.attempt_timeout = std::chrono::seconds(3);
    options.attempts = 2;
    options.retry_over_tcp = true;
    options.use_hosts_file = false;
    return options;
}

Result<std::unique_ptr<dns::Resolver>> make_resolver(const std::vector<std::string>& servers) {
    dns::ResolverFactory& factory = testing::tool_context().resolvers;
    if (servers.size() == 1 && servers[0] == "system") {
        return factory.from_system(interface_options());
    }
    std::vector<dns::NameServer> parsed;
    for (const std::string& text : servers) {
        std::error_code invalid;
        const asio::ip::address address = asio::ip::make_address(text, invalid);
        if (invalid) {
            return fail(AgentError::validation(fmt::format("not an IP address: {}", text)));
        }
        parsed.push_back(dns::NameServer{address, 53});
    }
    return factory.with_servers(std::move(parsed), interface_options());
}

asio::awaitable<json> query_txt(std::vector<std::string> servers, std::string name) {
    auto resolver = make_resolver(servers);
    if (!resolver) {
        co_return error_json(resolver.error());
    }
    const auto records = co_await (*resolver)->query_txt(std::move(name));
    if (!records) {
        co_return error_json(records.error());
    }
    json out = json::array();
    for (const dns::TxtRecord& record : *records) {
        json strings = json::array();
        for (const std::string& text : record) {
            strings.push_back(string_json(text));
        }
        out.push_back(std::move(strings));
    }
    co_return json{{"records", std::move(out)}};
}

asio::awaitable<json> lookup_ip(std::vector<std::string> servers, std::string host) {
    auto resolver = make_resolver(servers);
    if (!resolver) {
        co_return error_json(resolver.error());
    }
    const auto addresses = co_await (*resolver)->lookup_ip(std::move(host));
    if (!addresses) {
        co_return error_json(addresses.error());
    }
    json out = json::array();
    for (const asio::ip::address& address : *addresses) {
        out.push_back(address.to_string());
    }
    co_return json{{"addresses", std::move(out)}};
}

asio::awaitable<json> run(std::vector<std::string> args) {
    const std::string command = args.empty() ? std::string() : args[0];
    if (command == "txt" && args.size() >= 4 && args[args.size() - 2] == "--") {
        std::vector<std::string> servers(args.begin() + 1, args.end() - 2);
        std::string name = args.back();
        co_return co_await query_txt(std::move(servers), std::move(name));
    }
    if (command == "ip" && args.size() == 3) {
        std::vector<std::string> servers{args[1]};
        std::string host = args[2];
        co_return co_await lookup_ip(std::move(servers), std::move(host));
    }
    co_return json{{"error", "usage: txt <server-ip>... -- <name> | txt system -- <name> | ip <server-ip> <host>"}};
}

}  // namespace

int main(int argc, char** argv) { return testing::run_test_tool(argc, argv, run); }
