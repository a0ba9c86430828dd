// libFuzzer target for what a pipe client controls: the request frame and the message
// decoder. Besides "no crash, no sanitizer report", a message that reads must write
// and read back as the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipc_v2/codec.hpp"
#include "ipc_v2/frame.hpp"

using namespace vantrel::ipc_v2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)decode_request_frame(bytes);
    const auto message = decode_message(bytes);
    if (!message) {
        if (message.error().offset > bytes.size()) {
            std::abort();  // an offset outside the body would mislead whoever reads the log
        }
        return 0;
    }
    // Every text that reads is valid UTF-8, so the answer side can always write it.
    const auto encoded = encode_message(*message);
    if (!encoded) {
        std::abort();
    }
    const auto again = decode_message(*encoded);
    if (!again || *again != *message) {
        std::abort();
    }
    return 0;
}
