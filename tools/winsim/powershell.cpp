// powershell: only the two scripts the agent runs. Anything else fails loudly, so a test
// notices when the agent starts to depend on a script this machine cannot answer.

#include "tools.hpp"

namespace winsim {
namespace {

const std::string kAdapterListing =
    "Get-NetAdapter | Where-Object {$_.Status -eq 'Up' -and $_.InterfaceDescription -notlike '*Loopback*'} "
    "| Select-Object -ExpandProperty Name";
const std::string kProductName = "(Get-ComputerInfo).WindowsProductName";

// Blanks do not matter to PowerShell between tokens; compare scripts with every run of
// white space as one blank.
std::string squeeze(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

Outcome powershell(Machine& machine, const std::vector<std::string>& args) {
    if (auto hit = machine.take_failure("powershell", args)) return hit->outcome;
    // PowerShell joins everything after -Command into one script.
    std::string script;
    bool in_script = false;
    for (const auto& arg : args) {
        if (in_script)
            script += (script.empty() ? "" : " ") + arg;
        else if (iequals(arg, "-Command") || iequals(arg, "-c"))
            in_script = true;
    }
    script = squeeze(script);

    Outcome result;
    if (in_script && script == squeeze(kAdapterListing)) {
        for (const Json* a : machine.adapters()) {
            if (adapter::status(*a) == "Up" && lower(adapter::description(*a)).find("loopback") == std::string::npos)
                result.out += adapter::name(*a) + std::string(kEol);
        }
    } else if (in_script && script == kProductName) {
        // Without a product name Get-ComputerInfo yields nothing, as on machines where
        // the value cannot be read.
        if (const std::string name = machine.product_name(); !name.empty()) result.out = name + std::string(kEol);
    } else {
        result.exit = 1;
        result.err =
            "powershell (winsim): this simulated PowerShell runs only the adapter listing and "
            "(Get-ComputerInfo).WindowsProductName; it was asked to run: " +
            (in_script ? script : std::string("(no -Command)")) + std::string(kEol);
    }
    return result;
}

}  // namespace winsim
