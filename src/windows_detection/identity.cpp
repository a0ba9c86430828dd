#include "windows_detection/identity.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/system_info.hpp"
#include "util/text.hpp"

namespace vantrel::windows_detection {

namespace {

AgentError last_system_error() {
    const int code = platform::last_os_error();
    return AgentError::windows(platform::describe_os_error(code), code);
}

}  // namespace

Result<std::string> get_computer_name() { return platform::computer_name(); }

std::optional<std::string> mac_address_from_getmac(std::string_view csv_output) {
    std::size_t start = 0;
    while (start < csv_output.size()) {
        std::size_t end = csv_output.find('\n', start);
        if (end == std::string_view::npos) {
            end = csv_output.size();
        }
        std::string_view line = csv_output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (util::trim(line).empty()) {
            continue;
        }
        std::string address(util::trim(line.substr(0, line.find(','))));
        std::erase(address, '"');
        std::replace(address.begin(), address.end(), '-', ':');
        std::transform(address.begin(), address.end(), address.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (!address.empty() && address != "N/A") {
            return address;
        }
    }
    return std::nullopt;
}

asio::awaitable<Result<std::string>> get_mac_address(platform::ToolRunner& tools) {
    std::string program = "getmac";
    std::vector<std::string> args{"/fo", "csv", "/nh"};
    Result<platform::ToolOutput> output = co_await tools.run(std::move(program), std::move(args));
    if (!output || !output->success()) {
        co_return fail(last_system_error());
    }
    std::optional<std::string> address = mac_address_from_getmac(output->stdout_text);
    if (!address) {
        co_return fail(last_system_error());
    }
    co_return std::move(*address);
}

}  // namespace vantrel::windows_detection
