// One program, four tools: the name it was started by picks netsh, powershell, getmac or
// taskkill. Each run holds the machine lock from reading machine.json to appending its
// line to winsim.log, so concurrent runs (the agent's IPv4 and IPv6 commands) see each
// other's changes and never lose one.

#include <exception>

#include "sim_os.hpp"
#include "tools.hpp"

namespace winsim {
namespace {

Outcome dispatch(const std::string& tool, Machine& machine, const std::vector<std::string>& args,
                 const std::filesystem::path& root) {
    if (tool == "netsh") return netsh(machine, args);
    if (tool == "powershell") return powershell(machine, args);
    if (tool == "getmac") return getmac(machine, args);
    return taskkill(machine, args, root);
}

int fail(const std::string& text) {
    os::write_stderr("winsim: " + text + "\n");
    return 1;
}

}  // namespace

int run(const std::string& tool, const std::vector<std::string>& args) {
    if (tool == "winsim" && !args.empty()) {
        return run(lower(args[0]), std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (tool != "netsh" && tool != "powershell" && tool != "getmac" && tool != "taskkill") {
        return fail("started as \"" + tool + "\"; run me as netsh, powershell, getmac or taskkill");
    }
    const auto root = os::sim_root();
    if (!root) return fail("VANTREL_SIM_ROOT is not set; it must name the simulated machine's directory");

    const auto machine_file = *root / "machine.json";
    Outcome outcome;
    try {
        os::FileLock lock(*root / "machine.json.lock");
        const auto text = os::read_file(machine_file);
        if (!text) return fail("cannot read " + machine_file.string());
        Json doc = Json::parse(*text, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) return fail(machine_file.string() + " is not a JSON object");

        Machine machine(std::move(doc));
        outcome = dispatch(tool, machine, args, *root);
        if (machine.changed()) os::replace_file(machine_file, machine.doc().dump(2) + "\n");
        const Json line{{"tool", tool}, {"args", args}, {"exit", outcome.exit}};
        os::append_file(*root / "winsim.log", line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    os::write_stdout(outcome.out);
    os::write_stderr(outcome.err);
    return outcome.exit;
}

}  // namespace winsim
