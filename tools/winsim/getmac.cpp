// getmac: physical address and transport of every adapter, as a table or as CSV, with the
// connection name and adapter description in front under /v.

#include "tools.hpp"

namespace winsim {
namespace {

std::string quoted(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& field : fields) out += (out.empty() ? "\"" : ",\"") + field + "\"";
    return out + std::string(kEol);
}

}  // namespace

Outcome getmac(Machine& machine, const std::vector<std::string>& args) {
    if (auto hit = machine.take_failure("getmac", args)) return hit->outcome;
    bool csv = false, header = true, verbose = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (iequals(args[i], "/fo") && i + 1 < args.size()) {
            const std::string format = lower(args[++i]);
            if (format != "csv" && format != "table") {
                return {1,
                        {},
                        "ERROR: Invalid value for '/FO' option. Valid values are: 'TABLE', 'LIST', 'CSV'." +
                            std::string(kEol)};
            }
            csv = format == "csv";
        } else if (iequals(args[i], "/nh")) {
            header = false;
        } else if (iequals(args[i], "/v")) {
            verbose = true;
        } else {
            return {1,
                    {},
                    "ERROR: Invalid argument/option - '" + args[i] + "'." + std::string(kEol) +
                        "Type \"GETMAC /?\" for usage." + std::string(kEol)};
        }
    }

    std::vector<std::vector<std::string>> rows;
    for (const Json* a : machine.adapters()) {
        std::vector<std::string> row;
        if (verbose) row = {adapter::name(*a), adapter::description(*a)};
        row.push_back(adapter::mac(*a).value_or("N/A"));
        row.push_back(adapter::transport(*a));
        rows.push_back(std::move(row));
    }

    Outcome result;
    if (csv) {
        if (header) {
            result.out += verbose ? quoted({"Connection Name", "Network Adapter", "Physical Address", "Transport Name"})
                                  : quoted({"Physical Address", "Transport Name"});
        }
        for (const auto& row : rows) result.out += quoted(row);
        return result;
    }
    // The table: each column as wide as its ruler, one blank between columns.
    const std::vector<size_t> widths = verbose ? std::vector<size_t>{20, 20, 19, 58} : std::vector<size_t>{19, 58};
    const std::vector<std::string> titles =
        verbose ? std::vector<std::string>{"Connection Name", "Network Adapter", "Physical Address", "Transport Name"}
                : std::vector<std::string>{"Physical Address", "Transport Name"};
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (size_t i = 0; i < cells.size(); ++i) {
            std::string cell = cells[i].substr(0, widths[i]);
            if (i + 1 < cells.size()) cell.resize(widths[i] + 1, ' ');
            text += cell;
        }
        return text + std::string(kEol);
    };
    result.out = std::string(kEol);
    if (header) {
        result.out += line(titles);
        std::vector<std::string> rulers;
        for (size_t w : widths) rulers.push_back(std::string(w, '='));
        result.out += line(rulers);
    }
    for (const auto& row : rows) result.out += line(row);
    return result;
}

}  // namespace winsim
