#include "api/responses.hpp"

#include "util/debug_text.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

#include <array>
#include <exception>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel::api {

namespace {

using nlohmann::json;
using ParseError = tl::unexpected<std::string>;

// The JSON text, or the parse error; a key repeated in the top-level object is an
// error (the reader would silently keep the last one), and so is a NUL byte anywhere.
tl::expected<json, std::string> read_json(std::string_view body) {
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> repeated;
    const json::parser_callback_t watch_keys = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) {
                    open_objects.pop_back();
                }
                break;
            case json::parse_event_t::key:
                if (open_objects.size() == 1 && !repeated && parsed.is_string() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second) {
                    repeated = parsed.get<std::string>();
                }
                break;
            default: break;
        }
        return true;
    };
    if (auto problem = util::json_text_problem(body)) {
        return ParseError(std::move(*problem));
    }
    try {
        json value = json::parse(body.begin(), body.end(), watch_keys);
        if (repeated) {
            return ParseError(fmt::format("duplicate field `{}`", *repeated));
        }
        return value;
    } catch (const std::exception& error) {
        return ParseError(error.what());
    }
}

std::string describe_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case json::value_t::string:
            return fmt::format("string {}", util::debug_quoted(value.get_ref<const std::string&>()));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

tl::expected<std::string, std::string> read_string(const json& value) {
    if (!value.is_string()) {
        return ParseError(fmt::format("invalid type: {}, expected a string", describe_value(value)));
    }
    return value.get<std::string>();
}

tl::expected<std::uint64_t, std::string> read_u64(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        return ParseError(fmt::format("invalid value: {}, expected u64", describe_value(value)));
    }
    return ParseError(fmt::format("invalid type: {}, expected u64", describe_value(value)));
}

tl::expected<std::optional<std::string>, std::string> read_optional_string(const json* value) {
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>();
    }
    return read_string(*value).map([](std::string text) { return std::optional<std::string>(std::move(text)); });
}

// The fields of a record in declaration order; the last one may be left out.
template <std::size_t N>
struct Layout {
    std::string_view record;
    std::array<std::string_view, N> fields;
};

// The member values of an object or an array in field order; nullptr for a field
// that is absent (only the optional last field may be).
template <std::size_t N>
tl::expected<std::array<const json*, N>, std::string> fields_of(const json& value, const Layout<N>& layout) {
    std::array<const json*, N> found{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < N; ++i) {
            const auto member = value.find(std::string(layout.fields[i]));
            if (member != value.end()) {
                found[i] = &*member;
            } else if (i + 1 < N) {
                return ParseError(fmt::format("missing field `{}`", layout.fields[i]));
            }
        }
        return found;
    }
    if (value.is_array()) {
        if (value.size() + 1 < N || value.size() > N) {
            return ParseError(
                fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), layout.record, N));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            found[i] = &value[i];
        }
        return found;
    }
    return ParseError(fmt::format("invalid type: {}, expected struct {}", describe_value(value), layout.record));
}

// A reader's error with the field it was reading.
template <typename T>
tl::expected<T, std::string> field(std::string_view name, tl::expected<T, std::string> read) {
    if (!read) {
        return ParseError(fmt::format("{} for field `{}`", read.error(), name));
    }
    return read;
}

constexpr Layout<5> kRegisterLayout{"RegisterDeviceResponse", {"url", "ident", "device", "next", "aux"}};
constexpr Layout<3> kCheckLayout{"DeviceCheckResponse", {"next", "url", "aux"}};

}  // namespace

tl::expected<RegisterDeviceResponse, std::string> parse_register_device_response(std::string_view body) {
    const auto value = read_json(body);
    if (!value) {
        return ParseError(value.error());
    }
    const auto members = fields_of(*value, kRegisterLayout);
    if (!members) {
        return ParseError(members.error());
    }
    const auto& m = *members;
    auto url = field("url", read_string(*m[0]));
    if (!url) return ParseError(url.error());
    auto ident = field("ident", read_string(*m[1]));
    if (!ident) return ParseError(ident.error());
    auto device = field("device", read_string(*m[2]));
    if (!device) return ParseError(device.error());
    auto next = field("next", read_u64(*m[3]));
    if (!next) return ParseError(next.error());
    auto aux = field("aux", read_optional_string(m[4]));
    if (!aux) return ParseError(aux.error());
    return RegisterDeviceResponse{std::move(*url), std::move(*ident), std::move(*device), *next, std::move(*aux)};
}

tl::expected<DeviceCheckResponse, std::string> parse_device_check_response(std::string_view body) {
    const auto value = read_json(body);
    if (!value) {
        return ParseError(value.error());
    }
    const auto members = fields_of(*value, kCheckLayout);
    if (!members) {
        return ParseError(members.error());
    }
    const auto& m = *members;
    auto next = field("next", read_u64(*m[0]));
    if (!next) return ParseError(next.error());
    auto url = field("url", read_string(*m[1]));
    if (!url) return ParseError(url.error());
    auto aux = field("aux", read_optional_string(m[2]));
    if (!aux) return ParseError(aux.error());
    return DeviceCheckResponse{*next, std::move(*url), std::move(*aux)};
}

std::string debug_optional(const std::optional<std::string>& text) {
    return util::debug_optional(text, util::debug_quoted);
}

std::string debug_form(const RegisterDeviceResponse& response) {
    return fmt::format("RegisterDeviceResponse {{ url: {}, ident: {}, device: {}, next: {}, aux: {} }}",
                       util::debug_quoted(response.url), util::debug_quoted(response.ident),
                       util::debug_quoted(response.device), response.next, debug_optional(response.aux));
}

std::string debug_form(const DeviceCheckResponse& response) {
    return fmt::format("DeviceCheckResponse {{ next: {}, url: {}, aux: {} }}", response.next,
                       util::debug_quoted(response.url), debug_optional(response.aux));
}

}  // namespace vantrel::api
