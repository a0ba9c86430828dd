#include "platform/code_page.hpp"

#include <windows.h>

#include <string>

#include "platform/win32/wide.hpp"
#include "util/text.hpp"

namespace vantrel::platform {

std::uint32_t tool_output_code_page() {
    // Zero without a console (a service): its children get a console of their own,
    // which starts in the OEM code page.
    const UINT console = GetConsoleOutputCP();
    return console != 0 ? console : GetOEMCP();
}

std::string decode_code_page(std::string_view bytes, std::uint32_t code_page) {
    if (code_page == kUtf8CodePage || bytes.empty()) {
        return util::to_valid_utf8(bytes);
    }
    const int length = static_cast<int>(bytes.size());
    const int size = MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
    if (size <= 0) {
        return util::to_valid_utf8(bytes);
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(code_page, 0, bytes.data(), length, wide.data(), size);
    return from_wide(wide);
}

std::string decode_tool_output(std::string_view bytes) { return decode_code_page(bytes, tool_output_code_page()); }

}  // namespace vantrel::platform
