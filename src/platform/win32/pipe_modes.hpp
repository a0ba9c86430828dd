#pragma once

// The modes the agent's pipe instances are created with, as numbers, so a test can
// check them without <windows.h>: duplex and overlapped, the first instance also
// FILE_FLAG_FIRST_PIPE_INSTANCE (0x00080000); byte stream, remote clients refused.

#include <cstdint>

namespace vantrel::platform::win32 {

[[nodiscard]] std::uint32_t pipe_open_mode(bool first_instance);
[[nodiscard]] std::uint32_t pipe_type_mode();

}  // namespace vantrel::platform::win32
