#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "errors/agent_error.hpp"
#include "platform/process.hpp"

namespace vantrel::windows_detection {

// The machine's physical DNS host name, case kept. An Io or Windows error from the
// system. Blocks briefly on a system call.
[[nodiscard]] Result<std::string> get_computer_name();

// The physical address of the first adapter getmac lists with one, as
// "08:00:27:3C:31:98". A Windows error (with the system's last error code) when getmac
// cannot run, fails, or lists no address.
[[nodiscard]] asio::awaitable<Result<std::string>> get_mac_address(platform::ToolRunner& tools);

// The first usable address of `getmac /fo csv /nh` output, upper case with colons.
[[nodiscard]] std::optional<std::string> mac_address_from_getmac(std::string_view csv_output);

}  // namespace vantrel::windows_detection
