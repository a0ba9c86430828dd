// taskkill: /IM and /PID filters over the processes of this simulated machine only.

#include <algorithm>
#include <cctype>
#include <charconv>

#include "sim_os.hpp"
#include "tools.hpp"

namespace winsim {
namespace {

// "dnsproxy" and "dnsproxy.exe" name the same image.
std::string image_key(std::string_view name) {
    std::string key = lower(name);
    // The size > 4 test keeps a bare ".exe" from becoming an empty key.
    if (key.size() > 4 && key.ends_with(".exe")) key.resize(key.size() - 4);
    return key;
}

// Fields are exit status, stdout, stderr; the syntax error goes to stderr with status 1.
Outcome invalid_syntax(const std::string& detail) {
    return {
        1,
        {},
        "ERROR: Invalid syntax. " + detail + std::string(kEol) + "Type \"TASKKILL /?\" for usage." + std::string(kEol)};
}

}  // namespace

Outcome taskkill(Machine& machine, const std::vector<std::string>& args, const std::filesystem::path& root) {
    // An injected failure answers before any argument is parsed.
    if (auto hit = machine.take_failure("taskkill", args)) return hit->outcome;
    bool force = false;
    std::vector<std::string> images, pids;
    // The one filter the agent uses: "PID ne <n>" leaves that process out.
    std::vector<long> excluded;
    for (size_t i = 0; i < args.size(); ++i) {
        // Option names compare case-insensitively; their values keep the case they were given.
        const std::string option = lower(args[i]);
        if (option == "/f") {
            force = true;
        } else if (option == "/t") {
            // Child processes are not tracked on this machine; /T changes nothing.
        } else if ((option == "/im" || option == "/pid") && i + 1 < args.size()) {
            (option == "/im" ? images : pids).push_back(args[++i]);
        } else if (option == "/fi" && i + 1 < args.size()) {
            // Lowercasing accepts "PID NE 42". The number is read from offset 7, just past "pid ne
            // ". Example: "PID ne 1234" excludes 1234, while "pid ne 12x" leaves text after the
            // number and is rejected.
            const std::string filter = lower(args[++i]);
            long pid = 0;
            const char* number = filter.data() + 7;
            auto [end, ec] = std::from_chars(number, filter.data() + filter.size(), pid);
            if (!filter.starts_with("pid ne ") || ec != std::errc() || end != filter.data() + filter.size()) {
                return {1, {}, "ERROR: The search filter cannot be recognized." + std::string(kEol)};
            }
            excluded.push_back(pid);
        } else if (option == "/im" || option == "/pid" || option == "/fi") {
            return invalid_syntax("Value expected for '" + args[i] + "'.");
        } else {
            return invalid_syntax("Invalid argument/option - '" + args[i] + "'.");
        }
    }
    // At least one /IM or /PID target is needed; /F and /FI alone are a syntax error.
    if (images.empty() && pids.empty()) return invalid_syntax("Neither /PID nor /IM was specified.");

    auto processes = os::machine_processes(root);
    // Excluded pids are removed before any matching, so they are neither ended nor counted as
    // found.
    std::erase_if(processes, [&](const os::Process& p) {
        return std::find(excluded.begin(), excluded.end(), p.pid) != excluded.end();
    });
    // Only an image-only request with a filter can return this INFO line and status 0. With /PID
    // each number still goes through the not-found path below.
    if (!excluded.empty() && pids.empty()) {
        // With a filter, nothing left to end is no error.
        const bool any = std::any_of(processes.begin(), processes.end(), [&](const os::Process& p) {
            return std::any_of(images.begin(), images.end(), [&](const std::string& image) {
                return std::any_of(p.images.begin(), p.images.end(),
                                   [&](const std::string& name) { return image_key(name) == image_key(image); });
            });
        });
        if (!any) return {0, "INFO: No tasks running with the specified criteria." + std::string(kEol), {}};
    }
    Outcome result;
    bool missed = false;
    // Successes go to stdout and failures to stderr. Any failure sets missed, which picks the exit
    // status.
    auto report = [&](bool ended, const std::string& success, const std::string& failure) {
        if (ended) {
            result.out += success + std::string(kEol);
        } else {
            result.err += failure + std::string(kEol);
            missed = true;
        }
    };
    for (const auto& image : images) {
        bool any = false;
        for (const auto& process : processes) {
            bool matches = false;
            // A process matches when any of its names matches. Example: /IM dnsproxy.exe matches a
            // process whose comm is "dnsproxy".
            for (const auto& name : process.images) matches = matches || image_key(name) == image_key(image);
            if (!matches) continue;
            any = true;
            const std::string pid = std::to_string(process.pid);
            report(os::end_process(process.pid, force),
                   force ? "SUCCESS: The process \"" + image + "\" with PID " + pid + " has been terminated."
                         : "SUCCESS: Sent termination signal to the process \"" + image + "\" with PID " + pid + ".",
                   "ERROR: The process \"" + image + "\" with PID " + pid + " could not be terminated.");
        }
        // One error per image that matched no process.
        if (!any) report(false, {}, "ERROR: The process \"" + image + "\" not found.");
    }
    for (const auto& text : pids) {
        long pid = 0;
        // A pid that is not a plain number, or that is not among this machine's remaining
        // processes, is reported as not found rather than ended.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
        const bool number = ec == std::errc() && end == text.data() + text.size();
        const bool known = number && std::any_of(processes.begin(), processes.end(),
                                                 [&](const os::Process& p) { return p.pid == pid; });
        if (!known) {
            report(false, {}, "ERROR: The process \"" + text + "\" not found.");
            continue;
        }
        report(os::end_process(pid, force),
               force ? "SUCCESS: The process with PID " + text + " has been terminated."
                     : "SUCCESS: Sent termination signal to the process with PID " + text + ".",
               "ERROR: The process with PID " + text + " could not be terminated.");
    }
    // taskkill answers 128 when any of its targets was not found or not ended.
    result.exit = missed ? 128 : 0;
    // With several targets, a single missed one makes the whole command exit with 128, even though
    // the others were ended.
    return result;
}

}  // namespace winsim
