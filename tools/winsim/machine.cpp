#include "machine.hpp"

#include <cctype>
#include <cstdint>
#include <algorithm>
#include <cstdio>

namespace winsim {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

namespace {

std::string string_member(const Json& object, const char* key, std::string fallback) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
    return fallback;
}

const char* family_key(Family family) { return family == Family::V4 ? "ipv4" : "ipv6"; }

std::uint64_t fnv1a(std::string_view text, std::uint64_t seed) {
    std::uint64_t h = 14695981039346656037ull ^ seed;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::vector<std::string> strings(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& item : list) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

std::string join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out += ' ';
        out += arg;
    }
    return out;
}

}  // namespace

std::vector<Json*> Machine::adapters() {
    std::vector<Json*> out;
    auto it = doc_.find("adapters");
    if (it == doc_.end() || !it->is_array()) return out;
    for (auto& a : *it) {
        if (a.is_object()) out.push_back(&a);
    }
    return out;
}

Json* Machine::find_adapter(std::string_view name) {
    for (Json* a : adapters()) {
        if (iequals(adapter::name(*a), name)) return a;
    }
    return nullptr;
}

std::string Machine::product_name() const { return string_member(doc_, "product_name", ""); }

std::string Machine::language() const { return string_member(doc_, "language", "en-US"); }

bool Machine::elevated() const {
    auto it = doc_.find("elevated");
    return it == doc_.end() || !it->is_boolean() || it->get<bool>();
}

std::optional<Injected> Machine::fire(Json& rule) {
    if (!rule.is_object()) return std::nullopt;
    if (auto times = rule.find("times"); times != rule.end() && times->is_number_integer()) {
        long left = times->get<long>();
        if (left <= 0) return std::nullopt;
        *times = left - 1;
        changed_ = true;
    }
    Injected injected;
    injected.outcome.exit = rule.value("exit", 1);
    injected.outcome.out = string_member(rule, "stdout", "");
    injected.outcome.err = string_member(rule, "stderr", "");
    injected.apply = rule.value("apply", false);
    return injected;
}

std::optional<Injected> Machine::take_failure(std::string_view tool, const std::vector<std::string>& args,
                                              Json* adapter, std::string_view command) {
    if (adapter && !command.empty()) {
        if (auto fail = adapter->find("fail"); fail != adapter->end() && fail->is_object()) {
            if (auto rule = fail->find(std::string(command)); rule != fail->end()) {
                if (auto hit = fire(*rule)) return hit;
            }
        }
    }
    auto rules = doc_.find("fail");
    if (rules == doc_.end() || !rules->is_array()) return std::nullopt;
    const std::string joined = join(args);
    for (auto& rule : *rules) {
        if (!rule.is_object()) continue;
        if (!iequals(string_member(rule, "tool", std::string(tool)), tool)) continue;
        if (joined.find(string_member(rule, "match", "")) == std::string::npos) continue;
        if (auto hit = fire(rule)) return hit;
    }
    return std::nullopt;
}

Json& Machine::dns_for_change(Json& a, Family family) {
    changed_ = true;
    const adapter::Dns shown = adapter::dns(a, family);
    Json& all = a["dns"];
    if (!all.is_object()) all = Json::object();
    Json& state = all[family_key(family)];
    if (!state.is_object()) {
        // First change of a family described by its registry view: start from it.
        state = Json::object();
        if (shown.is_static) {
            state["source"] = "static";
            state["servers"] = shown.servers;
        }
        if (shown.dhcp_servers) state["dhcp_servers"] = *shown.dhcp_servers;
    }
    if (!state.contains("source")) state["source"] = "dhcp";
    if (!state.contains("servers")) state["servers"] = Json::array();
    return state;
}

void Machine::sync_registry(Json& a, Family family) {
    auto key = a.find(family == Family::V4 ? "tcpip" : "tcpip6");
    if (key == a.end() || !key->is_object()) return;
    const adapter::Dns now = adapter::dns(a, family);
    std::string value;
    if (now.is_static) {
        for (const auto& server : now.servers) value += (value.empty() ? "" : ",") + server;
    }
    (*key)["NameServer"] = value;
    changed_ = true;
}

namespace adapter {

std::string name(const Json& a) { return string_member(a, "name", ""); }
std::string description(const Json& a) { return string_member(a, "description", ""); }
std::string status(const Json& a) {
    if (auto it = a.find("status"); it != a.end() && it->is_string()) return it->get<std::string>();
    auto up = a.find("up");
    return up != a.end() && up->is_boolean() && !up->get<bool>() ? "Disconnected" : "Up";
}
std::string type(const Json& a) { return string_member(a, "type", "Dedicated"); }

bool has_ipv6(const Json& a) {
    auto it = a.find("ipv6");
    if (it != a.end() && it->is_boolean()) return it->get<bool>();
    // A registry view with a Tcpip key and no Tcpip6 key: IPv6 is not bound.
    return !(a.contains("tcpip") && !a.contains("tcpip6"));
}

std::optional<std::string> mac(const Json& a) {
    auto it = a.find("mac");
    if (it != a.end()) {
        if (it->is_string()) return it->get<std::string>();
        return std::nullopt;
    }
    // A stable address of Hyper-V's vendor prefix, so a machine described by names
    // alone still has a physical address to report.
    const std::uint64_t h = fnv1a(name(a), 0);
    char text[18];
    std::snprintf(text, sizeof text, "00-15-5D-%02X-%02X-%02X", static_cast<unsigned>(h & 0xff),
                  static_cast<unsigned>((h >> 8) & 0xff), static_cast<unsigned>((h >> 16) & 0xff));
    return std::string(text);
}

std::string guid(const Json& a) {
    if (auto it = a.find("guid"); it != a.end() && it->is_string()) {
        std::string text = it->get<std::string>();
        if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
        return text;
    }
    const std::uint64_t h1 = fnv1a(name(a), 1), h2 = fnv1a(name(a), 2);
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(h1 >> 32),
                  static_cast<unsigned>((h1 >> 16) & 0xffff), static_cast<unsigned>(h1 & 0xffff),
                  static_cast<unsigned>(h2 >> 48), static_cast<unsigned long long>(h2 & 0xffffffffffffull));
    return text;
}

std::string transport(const Json& a) {
    const std::string state = status(a);
    if (state == "Disabled") return "Disabled";
    if (!mac(a)) return "Hardware not present";
    if (state != "Up") return "Media disconnected";
    return "\\Device\\Tcpip_{" + guid(a) + "}";
}

std::vector<std::string> split_servers(std::string_view value) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < value.size()) {
        const size_t start = value.find_first_not_of(", \t", pos);
        if (start == std::string_view::npos) break;
        const size_t end = std::min(value.find_first_of(", \t", start), value.size());
        out.emplace_back(value.substr(start, end - start));
        pos = end;
    }
    return out;
}

namespace {

// What the registry view of an adapter says about one family, as the DNS state the
// tools keep; nothing without a view of that family.
std::optional<Json> state_from_registry(const Json& a, Family family) {
    auto key = a.find(family == Family::V4 ? "tcpip" : "tcpip6");
    if (key == a.end() || !key->is_object()) return std::nullopt;
    Json state = Json::object();
    const std::vector<std::string> typed = split_servers(string_member(*key, "NameServer", ""));
    state["source"] = typed.empty() ? "dhcp" : "static";
    state["servers"] = typed;
    if (family == Family::V4) {
        if (key->contains("DhcpNameServer"))
            state["dhcp_servers"] = split_servers(string_member(*key, "DhcpNameServer", ""));
    } else if (auto dhcp = a.find("dhcp_ipv6_servers"); dhcp != a.end() && dhcp->is_array()) {
        state["dhcp_servers"] = strings(*dhcp);
    }
    return state;
}

}  // namespace

Dns dns(const Json& a, Family family) {
    Dns out;
    const Json empty = Json::object();
    const Json* state = &empty;
    std::optional<Json> from_registry;
    if (auto all = a.find("dns"); all != a.end() && all->is_object()) {
        if (auto it = all->find(family_key(family)); it != all->end() && it->is_object()) state = &*it;
    }
    if (state == &empty && (from_registry = state_from_registry(a, family))) state = &*from_registry;
    out.is_static = string_member(*state, "source", "dhcp") == "static";
    out.register_suffix = string_member(*state, "register_suffix", "Primary only");
    if (auto dhcp = state->find("dhcp_servers"); dhcp != state->end()) out.dhcp_servers = strings(*dhcp);
    if (out.is_static) {
        out.servers = strings(state->value("servers", Json::array()));
    } else if (out.dhcp_servers) {
        out.servers = *out.dhcp_servers;
    } else if (family == Family::V6) {
        // What Windows shows for an IPv6 interface whose DHCP handed out no DNS server.
        out.servers = {"fec0:0:0:ffff::1%1", "fec0:0:0:ffff::2%1", "fec0:0:0:ffff::3%1"};
    }
    return out;
}

}  // namespace adapter
}  // namespace winsim
