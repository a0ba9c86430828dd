#pragma once

// The text of tools' output. Windows console programs (netsh, PowerShell, getmac) write
// to a pipe in the console's output code page, which is the OEM code page of the
// system's language (CP437, CP850, CP866, CP950, ...) unless the console was switched
// to another; never UTF-8 by themselves. Decoding their output as UTF-8 would turn
// every letter outside ASCII into U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::platform {

inline constexpr std::uint32_t kUtf8CodePage = 65001;

// The code page tools write to a pipe in. Windows: the console's output code page when
// this process has a console (its children share it), else the OEM code page. Linux:
// UTF-8, which the simulated tools write.
[[nodiscard]] std::uint32_t tool_output_code_page();

// `bytes` in Windows code page `code_page` as UTF-8; what cannot be decoded becomes
// U+FFFD. An unknown code page decodes as UTF-8.
[[nodiscard]] std::string decode_code_page(std::string_view bytes, std::uint32_t code_page);

// A tool's output as UTF-8: decode_code_page with tool_output_code_page.
[[nodiscard]] std::string decode_tool_output(std::string_view bytes);

}  // namespace vantrel::platform
