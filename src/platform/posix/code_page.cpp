#include "platform/code_page.hpp"

#include <iconv.h>

#include <cerrno>
#include <string>

#include "util/text.hpp"

namespace vantrel::platform {

std::uint32_t tool_output_code_page() { return kUtf8CodePage; }

std::string decode_code_page(std::string_view bytes, std::uint32_t code_page) {
    if (code_page == kUtf8CodePage || bytes.empty()) {
        return util::to_valid_utf8(bytes);
    }
    const std::string name = "CP" + std::to_string(code_page);
    iconv_t converter = ::iconv_open("UTF-8", name.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return util::to_valid_utf8(bytes);
    }
    std::string out;
    char buffer[1024];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* next = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t done = ::iconv(converter, &in, &in_left, &next, &room);
        out.append(buffer, static_cast<std::size_t>(next - buffer));
        if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // A byte (or an incomplete sequence at the end) the code page does not map.
            out += "\xEF\xBF\xBD";
            ++in;
            --in_left;
        }
    }
    ::iconv_close(converter);
    return out;
}

std::string decode_tool_output(std::string_view bytes) { return decode_code_page(bytes, tool_output_code_page()); }

}  // namespace vantrel::platform
