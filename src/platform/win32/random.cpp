#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <limits>

#include <fmt/format.h>

namespace vantrel::platform {

VoidResult secure_random_bytes(std::span<std::uint8_t> bytes) {
    if (bytes.size() > std::numeric_limits<ULONG>::max()) {
        return fail(AgentError::windows("Too many random bytes requested"));
    }
    const NTSTATUS status =
        BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
        return fail(AgentError::windows(
            fmt::format("BCryptGenRandom failed with status 0x{:08X}", static_cast<std::uint32_t>(status))));
    }
    return {};
}

}  // namespace vantrel::platform
