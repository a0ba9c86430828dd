#include "ipc_v2/codec.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc_v2/json_reader.hpp"

namespace vantrel::ipc_v2 {

namespace {

using json::Value;
using Failure = tl::unexpected<DecodeError>;
using Type = Value::Type;

Failure failure(std::string kind, std::size_t offset) { return Failure(DecodeError{std::move(kind), offset}); }

// A record's members found by name in an object, or by position in an array; a member
// not given is nullptr.
class Fields {
public:
    static tl::expected<Fields, DecodeError> of(const Value& record, std::span<const std::string_view> names) {
        Fields fields(record, names.size());
        if (record.type == Type::Object) {
            for (const json::Member& member : record.members) {
                for (std::size_t i = 0; i < names.size(); ++i) {
                    if (member.key == names[i]) {
                        fields.values_[i] = &member.value;
                    }
                }
            }
        } else if (record.type == Type::Array) {
            if (record.items.size() > names.size()) {
                return failure("too many elements in record", record.items[names.size()].offset);
            }
            for (std::size_t i = 0; i < record.items.size(); ++i) {
                fields.values_[i] = &record.items[i];
            }
        } else {
            return failure(fmt::format("expected a record, found {}", json::type_name(record.type)), record.offset);
        }
        return fields;
    }

    tl::expected<std::string, DecodeError> text(std::size_t i, std::string_view name) const {
        const Value* value = values_[i];
        if (value == nullptr) {
            return failure(fmt::format("missing member `{}`", name), record_->offset);
        }
        if (value->type != Type::String) {
            return wrong_type(*value, name, "string");
        }
        return value->text;
    }

    tl::expected<std::optional<std::string>, DecodeError> optional_text(std::size_t i, std::string_view name) const {
        const Value* value = values_[i];
        if (value == nullptr || value->type == Type::Null) {
            return std::optional<std::string>();
        }
        if (value->type != Type::String) {
            return wrong_type(*value, name, "string");
        }
        return std::optional<std::string>(value->text);
    }

    tl::expected<bool, DecodeError> flag(std::size_t i, std::string_view name) const {
        const Value* value = values_[i];
        if (value == nullptr) {
            return failure(fmt::format("missing member `{}`", name), record_->offset);
        }
        if (value->type != Type::Boolean) {
            return wrong_type(*value, name, "boolean");
        }
        return value->boolean;
    }

private:
    Fields(const Value& record, std::size_t count) : record_(&record), values_(count, nullptr) {}

    static Failure wrong_type(const Value& value, std::string_view name, std::string_view expected) {
        return failure(fmt::format("member `{}` is {}, expected {}", name, json::type_name(value.type), expected),
                       value.offset);
    }

    const Value* record_;
    std::vector<const Value*> values_;
};

// Unwraps each expected in turn, returning the first failure from the enclosing function.
#define VANTREL_TAKE(target, expression)                   \
    auto target##_taken = (expression);                    \
    if (!target##_taken) {                                 \
        return Failure(std::move(target##_taken.error())); \
    }                                                      \
    auto target = std::move(*target##_taken)

constexpr std::array<std::string_view, 2> kRegisterNames{"code", "serverUrl"};
constexpr std::array<std::string_view, 1> kMessageNames{"message"};
constexpr std::array<std::string_view, 7> kStatusNames{
    "state", "dns_active", "device_registered", "device_assigned", "last_check", "error", "aux"};
constexpr std::array<std::string_view, 6> kResultNames{"success",     "message",  "device_id",
                                                       "device_name", "assigned", "error_code"};
constexpr std::array<std::string_view, 5> kDeviceNames{"id", "name", "token", "mac_address", "registered_at"};

tl::expected<message::RegisterDevice, DecodeError> register_device(const Value& payload) {
    VANTREL_TAKE(fields, Fields::of(payload, kRegisterNames));
    VANTREL_TAKE(code, fields.text(0, "code"));
    VANTREL_TAKE(server_url, fields.optional_text(1, "serverUrl"));
    return message::RegisterDevice{std::move(code), std::move(server_url)};
}

tl::expected<std::string, DecodeError> message_text(const Value& payload) {
    VANTREL_TAKE(fields, Fields::of(payload, kMessageNames));
    return fields.text(0, "message");
}

tl::expected<ServiceStatus, DecodeError> service_status(const Value& payload) {
    VANTREL_TAKE(fields, Fields::of(payload, kStatusNames));
    ServiceStatus status;
    VANTREL_TAKE(state, fields.text(0, "state"));
    VANTREL_TAKE(dns_active, fields.flag(1, "dns_active"));
    VANTREL_TAKE(registered, fields.flag(2, "device_registered"));
    VANTREL_TAKE(assigned, fields.flag(3, "device_assigned"));
    VANTREL_TAKE(last_check, fields.optional_text(4, "last_check"));
    VANTREL_TAKE(error, fields.optional_text(5, "error"));
    VANTREL_TAKE(aux, fields.optional_text(6, "aux"));
    return ServiceStatus{std::move(state),      dns_active,       registered,    assigned,
                         std::move(last_check), std::move(error), std::move(aux)};
}

tl::expected<RegistrationResult, DecodeError> registration_result(const Value& payload) {
    VANTREL_TAKE(fields, Fields::of(payload, kResultNames));
    VANTREL_TAKE(success, fields.flag(0, "success"));
    VANTREL_TAKE(text, fields.text(1, "message"));
    VANTREL_TAKE(device_id, fields.optional_text(2, "device_id"));
    VANTREL_TAKE(device_name, fields.optional_text(3, "device_name"));
    VANTREL_TAKE(assigned, fields.flag(4, "assigned"));
    VANTREL_TAKE(error_code, fields.optional_text(5, "error_code"));
    return RegistrationResult{success,  std::move(text),      std::move(device_id), std::move(device_name),
                              assigned, std::move(error_code)};
}

tl::expected<std::optional<DeviceInfo>, DecodeError> device_info(const Value& payload) {
    if (payload.type == Type::Null) {
        return std::optional<DeviceInfo>();
    }
    VANTREL_TAKE(fields, Fields::of(payload, kDeviceNames));
    VANTREL_TAKE(id, fields.text(0, "id"));
    VANTREL_TAKE(name, fields.text(1, "name"));
    VANTREL_TAKE(token, fields.text(2, "token"));
    VANTREL_TAKE(mac, fields.text(3, "mac_address"));
    VANTREL_TAKE(registered_at, fields.text(4, "registered_at"));
    return std::optional<DeviceInfo>(
        DeviceInfo{std::move(id), std::move(name), std::move(token), std::move(mac), std::move(registered_at)});
}

#undef VANTREL_TAKE

// The variant named `name` without payload; nothing when the name is unknown or the
// variant carries one.
std::optional<IpcMessage> payload_free(std::string_view name) {
    if (name == "GetStatus") return message::GetStatus{};
    if (name == "StartDns") return message::StartDns{};
    if (name == "StopDns") return message::StopDns{};
    if (name == "GetDeviceInfo") return message::GetDeviceInfo{};
    if (name == "RefreshSettings") return message::RefreshSettings{};
    if (name == "Shutdown") return message::Shutdown{};
    return std::nullopt;
}

bool is_known_name(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kWithPayload{
        "StatusResponse", "RegisterDevice", "RegistrationResponse", "DeviceInfoResponse", "Success", "Error"};
    return payload_free(name) || std::find(kWithPayload.begin(), kWithPayload.end(), name) != kWithPayload.end();
}

tl::expected<IpcMessage, DecodeError> with_payload(std::string_view name, const Value& payload) {
    const auto wrap = [](auto decoded, auto make) -> tl::expected<IpcMessage, DecodeError> {
        if (!decoded) {
            return Failure(std::move(decoded.error()));
        }
        return make(std::move(*decoded));
    };
    if (name == "StatusResponse") {
        return wrap(service_status(payload),
                    [](ServiceStatus s) { return IpcMessage(message::StatusResponse{std::move(s)}); });
    }
    if (name == "RegisterDevice") {
        return wrap(register_device(payload), [](message::RegisterDevice r) { return IpcMessage(std::move(r)); });
    }
    if (name == "RegistrationResponse") {
        return wrap(registration_result(payload),
                    [](RegistrationResult r) { return IpcMessage(message::RegistrationResponse{std::move(r)}); });
    }
    if (name == "DeviceInfoResponse") {
        return wrap(device_info(payload),
                    [](std::optional<DeviceInfo> d) { return IpcMessage(message::DeviceInfoResponse{std::move(d)}); });
    }
    if (name == "Success") {
        return wrap(message_text(payload), [](std::string m) { return IpcMessage(message::Success{std::move(m)}); });
    }
    return wrap(message_text(payload), [](std::string m) { return IpcMessage(message::Error{std::move(m)}); });
}

// nlohmann's ordered_json keeps members in insertion order, the declared order here.
using Json = nlohmann::ordered_json;

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json to_json(const ServiceStatus& s) {
    Json out = Json::object();
    out["state"] = s.state;
    out["dns_active"] = s.dns_active;
    out["device_registered"] = s.device_registered;
    out["device_assigned"] = s.device_assigned;
    out["last_check"] = optional_json(s.last_check);
    out["error"] = optional_json(s.error);
    out["aux"] = optional_json(s.aux);
    return out;
}

Json to_json(const RegistrationResult& r) {
    Json out = Json::object();
    out["success"] = r.success;
    out["message"] = r.message;
    out["device_id"] = optional_json(r.device_id);
    out["device_name"] = optional_json(r.device_name);
    out["assigned"] = r.assigned;
    out["error_code"] = optional_json(r.error_code);
    return out;
}

Json to_json(const DeviceInfo& d) {
    Json out = Json::object();
    out["id"] = d.id;
    out["name"] = d.name;
    out["token"] = d.token;
    out["mac_address"] = d.mac_address;
    out["registered_at"] = d.registered_at;
    return out;
}

struct PayloadJson {
    std::optional<Json> operator()(const message::StatusResponse& m) const { return to_json(m.status); }
    std::optional<Json> operator()(const message::RegisterDevice& m) const {
        Json out = Json::object();
        out["code"] = m.code;
        out["serverUrl"] = optional_json(m.server_url);
        return out;
    }
    std::optional<Json> operator()(const message::RegistrationResponse& m) const { return to_json(m.result); }
    std::optional<Json> operator()(const message::DeviceInfoResponse& m) const {
        return m.device ? to_json(*m.device) : Json(nullptr);
    }
    std::optional<Json> operator()(const message::Success& m) const { return Json::object({{"message", m.message}}); }
    std::optional<Json> operator()(const message::Error& m) const { return Json::object({{"message", m.message}}); }
    template <typename PayloadFree>
    std::optional<Json> operator()(const PayloadFree&) const {
        return std::nullopt;
    }
};

}  // namespace

std::string describe(const DecodeError& error) { return fmt::format("{} at byte {}", error.kind, error.offset); }

tl::expected<IpcMessage, DecodeError> decode_message(std::string_view body) {
    tl::expected<Value, json::ReadError> document = json::read(body);
    if (!document) {
        return failure(std::move(document.error().kind), document.error().offset);
    }
    const Value& root = *document;
    if (root.type == Type::String) {
        if (std::optional<IpcMessage> plain = payload_free(root.text)) {
            return std::move(*plain);
        }
        return failure(is_known_name(root.text) ? "variant without its payload" : "unknown variant", root.offset);
    }
    if (root.type != Type::Object) {
        return failure(fmt::format("expected a variant, found {}", json::type_name(root.type)), root.offset);
    }
    if (root.members.size() != 1) {
        return failure("expected an object of exactly one member",
                       root.members.empty() ? root.offset : root.members[1].key_offset);
    }
    const json::Member& tagged = root.members.front();
    if (!is_known_name(tagged.key)) {
        return failure("unknown variant", tagged.key_offset);
    }
    if (std::optional<IpcMessage> plain = payload_free(tagged.key)) {
        if (tagged.value.type != Type::Null) {
            return failure(fmt::format("payload of a payload-free variant is {}, expected null",
                                       json::type_name(tagged.value.type)),
                           tagged.value.offset);
        }
        return std::move(*plain);
    }
    return with_payload(tagged.key, tagged.value);
}

Result<std::string> encode_message(const IpcMessage& message) {
    const std::string_view name = message_name(message);
    try {
        std::optional<Json> payload = std::visit(PayloadJson{}, message);
        Json document = payload ? Json::object({{std::string(name), std::move(*payload)}}) : Json(std::string(name));
        return document.dump();
    } catch (const std::exception& error) {
        return fail(AgentError::serialization(error.what()));
    }
}

}  // namespace vantrel::ipc_v2
