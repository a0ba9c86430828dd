#pragma once

// The simulated machine's state as kept in machine.json, with the defaults that let a
// test describe an adapter by its name and description alone. tools/winsim/README.md
// documents every member.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winsim {

using Json = nlohmann::ordered_json;

// What one invocation prints and returns.
struct Outcome {
    int exit = 0;
    std::string out;
    std::string err;
};

enum class Family { V4, V6 };

// A failure injected by a rule of machine.json. `apply` lets a failing netsh change
// still take effect, as Windows does when it cannot validate a new DNS server.
struct Injected {
    Outcome outcome;
    bool apply = false;
};

// Windows console programs end their lines with CR LF.
inline constexpr std::string_view kEol = "\r\n";

bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view text);

class Machine {
public:
    explicit Machine(Json doc) : doc_(std::move(doc)) {}

    const Json& doc() const { return doc_; }
    bool changed() const { return changed_; }

    // Adapters in machine.json order.
    std::vector<Json*> adapters();
    // Looked up like Windows does: the name without regard to letter case.
    Json* find_adapter(std::string_view name);

    std::string product_name() const;
    bool elevated() const;
    // The display language netsh prints in: "en-US" (default), "fr-FR" or "de-DE".
    std::string language() const;

    // The first failure rule that matches this invocation, if any; a rule with a
    // "times" budget is used up one run at a time. `command` names a netsh DNS command
    // ("ip set dns", "ipv6 show dns", ...), `adapter` the interface it works on.
    std::optional<Injected> take_failure(std::string_view tool, const std::vector<std::string>& args,
                                         Json* adapter = nullptr, std::string_view command = {});

    // The DNS state of one family, created on first change from what the adapter
    // shows (its registry view, or the defaults).
    Json& dns_for_change(Json& adapter, Family family);
    // After a change: the adapter's registry view ("tcpip" / "tcpip6"), where it has
    // one, takes the family's new NameServer, as Windows keeps it.
    void sync_registry(Json& adapter, Family family);
    void mark_changed() { changed_ = true; }

private:
    std::optional<Injected> fire(Json& rule);

    Json doc_;
    bool changed_ = false;
};

// Read-only views of one adapter, with defaults for what machine.json leaves out.
namespace adapter {
std::string name(const Json& a);
std::string description(const Json& a);
std::string status(const Json& a);  // "Up", "Disconnected" or "Disabled"; "up": false is "Disconnected"
bool has_ipv6(const Json& a);
std::string type(const Json& a);  // netsh's Type column, "Dedicated" by default
// "XX-XX-XX-XX-XX-XX", derived from the name unless given; nullopt for "mac": null.
std::optional<std::string> mac(const Json& a);
std::string guid(const Json& a);  // derived from the name unless given; without braces
std::string transport(const Json& a);  // getmac's Transport Name column

struct Dns {
    bool is_static = false;
    std::vector<std::string> servers;  // the list netsh shows for the source in use
    std::string register_suffix;
    std::optional<std::vector<std::string>> dhcp_servers;  // what DHCP handed out, where known
};
Dns dns(const Json& a, Family family);
// Servers of a NameServer or DhcpNameServer value (commas or blanks between them).
std::vector<std::string> split_servers(std::string_view value);
}  // namespace adapter

}  // namespace winsim
