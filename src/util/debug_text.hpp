#pragma once

// The debug form of an optional value in log lines: "None", or "Some(<shown>)" with
// the value shown by `show` (util::debug_quoted for a text, util::debug_list for a
// list, plain fmt for a number).

#include <optional>
#include <string>

#include <fmt/format.h>

namespace vantrel::util {

template <typename T, typename Show>
[[nodiscard]] std::string debug_optional(const std::optional<T>& value, Show show) {
    return value ? fmt::format("Some({})", show(*value)) : std::string("None");
}

template <typename T>
[[nodiscard]] std::string debug_optional(const std::optional<T>& value) {
    return debug_optional(value, [](const T& shown) { return fmt::format("{}", shown); });
}

}  // namespace vantrel::util
