// netsh: the interface table and the per-interface DNS commands of the ip, ipv4 and ipv6
// contexts, printing what English Windows prints; `show dns` also speaks French and
// German, as those Windows versions label it. netsh writes its messages, errors
// included, to standard output.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "tools.hpp"

namespace winsim {
namespace {

const std::string kBadName = "The filename, directory name, or volume label syntax is incorrect.";
const std::string kBadServer = "The configured DNS server is incorrect or does not exist.";
const std::string kElevation = "The requested operation requires elevation (Run as administrator).";
const std::string kBadSyntax = "The syntax supplied for this command is not valid. Check help for the correct syntax.";
const std::string kExists = "The object already exists.";
constexpr size_t kValueColumn = 42;  // values start in column 43

Outcome message(const std::string& text, int exit = 1) {
    return {exit, text + std::string(kEol) + std::string(kEol), {}};
}

// netsh keywords are case-insensitive and may be shortened to any unambiguous prefix;
// `min` is the shortest prefix accepted here.
bool keyword(std::string_view word, std::string_view full, size_t min) {
    return word.size() >= min && word.size() <= full.size() && iequals(word, full.substr(0, word.size()));
}

bool is_ipv4(std::string_view text) {
    int parts = 0;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

bool is_ipv6(std::string_view text) {
    if (auto zone = text.find('%'); zone != text.npos) text = text.substr(0, zone);
    size_t colons = 0;
    for (char c : text) {
        if (c == ':')
            ++colons;
        else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.')
            return false;
    }
    return colons >= 2 && colons <= 7 && text.find(":::") == text.npos;
}

std::string register_text(std::string_view word) {
    if (keyword(word, "none", 1)) return "None";
    if (keyword(word, "primary", 1)) return "Primary only";
    if (keyword(word, "both", 1)) return "Both primary and connection-specific";
    return {};
}

std::string show_interfaces(Machine& machine) {
    auto pad = [](std::string text, size_t width) {
        text.resize(std::max(width, text.size() + 1), ' ');
        return text;
    };
    std::string out(kEol);
    out += "Admin State    State          Type             Interface Name";
    out += kEol;
    out += std::string(73, '-');
    out += kEol;
    for (const Json* a : machine.adapters()) {
        const std::string state = adapter::status(*a);
        out += pad(state == "Disabled" ? "Disabled" : "Enabled", 15);
        out += pad(state == "Up" ? "Connected" : "Disconnected", 15);
        out += pad(adapter::type(*a), 17);
        out += adapter::name(*a);
        out += kEol;
    }
    out += kEol;
    return out;
}

// The texts of one `show dns` block in a display language. Labels are padded so the
// values start in the value column, as netsh aligns them.
struct DnsLabels {
    std::string heading_before;  // before the interface name
    std::string heading_after;
    std::string static_label;
    std::string dhcp_label;
    std::string none;
    std::string register_label;
    std::map<std::string, std::string> suffixes;  // English register value -> translation
};

const DnsLabels& labels_for(const std::string& language) {
    static const DnsLabels kEnglish{"Configuration for interface \"",
                                    "\"",
                                    "Statically Configured DNS Servers:",
                                    "DNS servers configured through DHCP:",
                                    "None",
                                    "Register with which suffix:",
                                    {}};
    static const DnsLabels kFrench{
        "Configuration pour l'interface « ",
        " »",
        "Serveurs DNS configurés statiquement :",
        "Serveurs DNS configurés via DHCP :",
        "Aucun",
        "Enregistrer avec quel suffixe :",
        {{"Primary only", "Principal uniquement"},
         {"None", "Aucun"},
         {"Both primary and connection-specific", "Principal et spécifique à la connexion"}}};
    static const DnsLabels kGerman{"Konfiguration der Schnittstelle \"",
                                   "\"",
                                   "Statisch konfigurierte DNS-Server:",
                                   "Über DHCP konfigurierte DNS-Server:",
                                   "Keine",
                                   "Mit folgendem Suffix registrieren:",
                                   {{"Primary only", "Nur primäres"},
                                    {"None", "Keine"},
                                    {"Both primary and connection-specific", "Primäres und verbindungsspezifisches"}}};
    const std::string lang = lower(language);
    if (lang.rfind("fr", 0) == 0) return kFrench;
    if (lang.rfind("de", 0) == 0) return kGerman;
    return kEnglish;
}

// A label followed by blanks up to the value column (counted in characters, not bytes).
std::string label_cell(const std::string& label) {
    size_t characters = 0;
    for (unsigned char c : label) characters += (c & 0xC0) != 0x80;
    return "    " + label + std::string(characters + 4 < kValueColumn ? kValueColumn - 4 - characters : 1, ' ');
}

std::string dns_block(const Json& a, Family family, const DnsLabels& labels) {
    const adapter::Dns dns = adapter::dns(a, family);
    std::string out = labels.heading_before + adapter::name(a) + labels.heading_after;
    out += kEol;
    out += label_cell(dns.is_static ? labels.static_label : labels.dhcp_label);
    if (dns.servers.empty()) {
        out += labels.none;
        out += kEol;
    }
    for (size_t i = 0; i < dns.servers.size(); ++i) {
        if (i > 0) out += std::string(kValueColumn, ' ');
        out += dns.servers[i];
        out += kEol;
    }
    const auto suffix = labels.suffixes.find(dns.register_suffix);
    out += label_cell(labels.register_label) + (suffix == labels.suffixes.end() ? dns.register_suffix : suffix->second);
    out += kEol;
    return out;
}

// An adapter the ip or ipv6 context knows: present, not disabled, and for ipv6 bound to IPv6.
bool in_context(const Json& a, Family family) {
    return adapter::status(a) != "Disabled" && (family == Family::V4 || adapter::has_ipv6(a));
}

// Named ("address=1.2.3.4") and positional parameters, resolved to their names.
std::optional<std::map<std::string, std::string>> parameters(const std::vector<std::string>& words,
                                                             const std::vector<std::string>& names) {
    std::map<std::string, std::string> out;
    size_t next = 0;
    for (const auto& word : words) {
        auto eq = word.find('=');
        if (eq != std::string::npos) {
            const std::string key = word.substr(0, eq);
            auto it =
                std::find_if(names.begin(), names.end(), [&](const std::string& n) { return keyword(key, n, 1); });
            if (it == names.end()) return std::nullopt;
            out[*it] = word.substr(eq + 1);
        } else {
            while (next < names.size() && out.count(names[next])) ++next;
            if (next == names.size()) return std::nullopt;
            out[names[next++]] = word;
        }
    }
    return out;
}

enum class Verb { Show, Set, Add };

struct Change {
    Family family;
    Verb verb;
    std::map<std::string, std::string> params;
};

// Applies a set or add; returns the failure netsh reports, if any.
std::optional<Outcome> apply(Machine& machine, Json& a, const Change& change) {
    auto valid = [&](const std::string& address) {
        return change.family == Family::V4 ? is_ipv4(address) : is_ipv6(address);
    };
    auto param = [&](const char* key) {
        auto it = change.params.find(key);
        return it == change.params.end() ? std::string() : it->second;
    };
    const std::string address = param("address");
    const std::string reg = param("register");
    if (!reg.empty() && register_text(reg).empty()) return message(kBadSyntax);

    if (change.verb == Verb::Set) {
        const std::string source = param("source");
        const bool to_static = keyword(source, "static", 1);
        if (!to_static && !keyword(source, "dhcp", 1)) return message(kBadSyntax);
        if (to_static && address.empty()) return message(kBadSyntax);
        const bool none = iequals(address, "none");
        if (to_static && !none && !valid(address))
            return Outcome{1, std::string(kEol) + kBadServer + std::string(kEol), {}};
        Json& state = machine.dns_for_change(a, change.family);
        state["source"] = to_static ? "static" : "dhcp";
        state["servers"] = Json::array();
        if (to_static && !none) state["servers"].push_back(address);
        if (!reg.empty()) state["register_suffix"] = register_text(reg);
        return std::nullopt;
    }

    if (address.empty()) return message(kBadSyntax);
    if (!valid(address)) return Outcome{1, std::string(kEol) + kBadServer + std::string(kEol), {}};
    size_t index = SIZE_MAX;
    if (const std::string text = param("index"); !text.empty()) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
        if (ec != std::errc() || end != text.data() + text.size() || index == 0) return message(kBadSyntax);
    }
    Json& state = machine.dns_for_change(a, change.family);
    // Adding a server to an interface that takes its DNS from DHCP starts a static list.
    if (state["source"] != "static") state["servers"] = Json::array();
    state["source"] = "static";
    Json& servers = state["servers"];
    for (const auto& s : servers) {
        if (s == address) return message(kExists);
    }
    index = std::min(index - 1, servers.size());
    servers.insert(servers.begin() + static_cast<std::ptrdiff_t>(index), address);
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) out += (out.empty() ? "" : " ") + arg;
    return out;
}

}  // namespace

Outcome netsh(Machine& machine, const std::vector<std::string>& args) {
    const Outcome not_found{1, "The following command was not found: " + joined(args) + "." + std::string(kEol), {}};
    auto injected_or = [&](const Outcome& outcome) {
        if (auto hit = machine.take_failure("netsh", args)) return hit->outcome;
        return outcome;
    };
    if (args.size() < 2 || !keyword(args[0], "interface", 1)) return injected_or(not_found);

    if (args.size() == 3 && keyword(args[1], "show", 2) && keyword(args[2], "interface", 1)) {
        if (auto hit = machine.take_failure("netsh", args, nullptr, "show interface")) return hit->outcome;
        return {0, show_interfaces(machine), {}};
    }

    if (args.size() < 4) return injected_or(not_found);
    Change change{Family::V4, Verb::Show, {}};
    const std::string context = lower(args[1]);
    if (context == "ipv6")
        change.family = Family::V6;
    else if (context != "ip" && context != "ipv4" && context != "i")
        return injected_or(not_found);
    if (keyword(args[2], "show", 2))
        change.verb = Verb::Show;
    else if (keyword(args[2], "set", 2))
        change.verb = Verb::Set;
    else if (keyword(args[2], "add", 1))
        change.verb = Verb::Add;
    else
        return injected_or(not_found);
    const std::string object = lower(args[3]);
    if (object != "dns" && object != "dnsserver" && object != "dnsservers") return injected_or(not_found);

    static const std::map<Verb, std::vector<std::string>> kNames{
        {Verb::Show, {"name"}},
        {Verb::Set, {"name", "source", "address", "register", "validate"}},
        {Verb::Add, {"name", "address", "index", "validate"}},
    };
    auto params = parameters({args.begin() + 4, args.end()}, kNames.at(change.verb));
    if (!params || (change.verb != Verb::Show && !params->count("name"))) return injected_or(message(kBadSyntax));
    change.params = std::move(*params);

    Json* a = nullptr;
    if (auto it = change.params.find("name"); it != change.params.end()) {
        a = machine.find_adapter(it->second);
        if (a && !in_context(*a, change.family)) a = nullptr;
    }
    static const char* kVerbs[] = {"show", "set", "add"};
    const std::string command =
        std::string(change.family == Family::V4 ? "ip " : "ipv6 ") + kVerbs[static_cast<int>(change.verb)] + " dns";
    const auto injected = machine.take_failure("netsh", args, a, command);
    if (injected && !injected->apply) return injected->outcome;

    Outcome result;
    const DnsLabels& labels = labels_for(machine.language());
    if (change.verb == Verb::Show) {
        result.out = std::string(kEol);
        if (!change.params.count("name")) {
            for (const Json* each : machine.adapters()) {
                if (in_context(*each, change.family))
                    result.out += dns_block(*each, change.family, labels) + std::string(kEol);
            }
        } else if (a) {
            result.out += dns_block(*a, change.family, labels) + std::string(kEol);
        } else {
            result = message(kBadName);
        }
    } else if (!machine.elevated()) {
        result = message(kElevation);
    } else if (!a) {
        result = message(kBadName);
    } else if (auto failure = apply(machine, *a, change)) {
        result = *failure;
    } else {
        machine.sync_registry(*a, change.family);
        result.out = std::string(kEol);
    }
    return injected ? injected->outcome : result;
}

}  // namespace winsim
