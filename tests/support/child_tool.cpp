// A child process for the process layer's tests: it does what its arguments say, in
// order, so one program covers argument passing, separate output streams, invalid
// UTF-8, exit statuses and slow or long-running children on both targets.
//
//   vantrel-test-child <action>...
//     args <word>...     each following word as a JSON string on a line of its own
//                        (non-ASCII as UTF-8); takes the rest of the command line
//     out <text>         writes <text> to standard output; \n \r \t \\ and \xHH
//                        stand for those bytes
//     err <text>         the same on standard error
//     lines <n> <ms>     n lines "line 1".."line n" on standard output, <ms> apart
//     both <n> <text>    <text> and a line end n times on each stream, in turns
//     sleep <ms>         waits
//     exit <code>        ends with that exit code (default 0 after the last action)
//     fds                the entries of /proc/self/fd, one per line (Linux only):
//                        what the child inherited, plus the one listing them
//     self               the path of its own executable, on a line
//
// With VANTREL_TEST_CHILD_MARKER set, it first appends a line with its own path to that
// file, so a copy planted under a tool's name shows whether it was run.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/command_line.hpp"
#include "platform/console.hpp"
#include "platform/system_paths.hpp"
#include "util/text.hpp"

namespace {

std::string unescape(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            bytes.push_back(text[i]);
            continue;
        }
        const char next = text[++i];
        if (next == 'n') {
            bytes.push_back('\n');
        } else if (next == 'r') {
            bytes.push_back('\r');
        } else if (next == 't') {
            bytes.push_back('\t');
        } else if (next == 'x' && i + 2 < text.size()) {
            bytes.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            bytes.push_back(next);
        }
    }
    return bytes;
}

int usage(const std::string& problem) {
    vantrel::platform::write_stderr("vantrel-test-child: " + problem + "\n");
    return 2;
}

void leave_marker() {
    const auto marker = vantrel::platform::environment_variable("VANTREL_TEST_CHILD_MARKER");
    if (!marker || marker->empty()) {
        return;
    }
    const auto self = vantrel::platform::executable_path();
    std::ofstream file(vantrel::util::path_from_utf8(*marker), std::ios::app);
    file << (self ? vantrel::util::path_to_utf8(*self) : std::string("?")) << "\n";
}

int run(const std::vector<std::string>& words) {
    using vantrel::platform::write_stderr;
    using vantrel::platform::write_stdout;
    leave_marker();
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& action = words[i];
        const auto operand = [&](std::size_t n) -> const std::string* {
            return i + n < words.size() ? &words[i + n] : nullptr;
        };
        if (action == "args") {
            for (std::size_t a = i + 1; a < words.size(); ++a) {
                const nlohmann::json word = words[a];
                // ASCII JSON (\u escapes): it reads the same in whatever code page the
                // reader decodes tool output.
                write_stdout(word.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n");
            }
            return 0;
        }
        if ((action == "out" || action == "err") && operand(1) != nullptr) {
            const std::string bytes = unescape(*operand(1));
            action == "out" ? write_stdout(bytes) : write_stderr(bytes);
            i += 1;
        } else if (action == "lines" && operand(2) != nullptr) {
            const int count = std::stoi(*operand(1));
            const auto pause = std::chrono::milliseconds(std::stoi(*operand(2)));
            for (int n = 1; n <= count; ++n) {
                if (n > 1) {
                    std::this_thread::sleep_for(pause);
                }
                write_stdout("line " + std::to_string(n) + "\n");
            }
            i += 2;
        } else if (action == "both" && operand(2) != nullptr) {
            const int count = std::stoi(*operand(1));
            const std::string line = *operand(2) + "\n";
            for (int n = 0; n < count; ++n) {
                write_stdout(line);
                write_stderr(line);
            }
            i += 2;
        } else if (action == "sleep" && operand(1) != nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(*operand(1))));
            i += 1;
        } else if (action == "fds") {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
                write_stdout(entry.path().filename().string() + "\n");
            }
        } else if (action == "self") {
            const auto self = vantrel::platform::executable_path();
            write_stdout((self ? vantrel::util::path_to_utf8(*self) : std::string("?")) + "\n");
        } else if (action == "exit" && operand(1) != nullptr) {
            return std::stoi(*operand(1));
        } else {
            return usage("cannot do \"" + action + "\"");
        }
    }
    return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(vantrel::platform::arguments_from(argc, argv)); }
#else
int main(int argc, char** argv) { return run(vantrel::platform::arguments_from(argc, argv)); }
#endif
