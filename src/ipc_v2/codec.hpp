#pragma once

// The JSON form of IpcMessage. A payload-free variant is the string of its name
// ("GetStatus"); a variant with payload is an object of one member, the name, whose
// value is the payload ({"Success":{"message":"..."}}, {"DeviceInfoResponse":null}).
//
// Written: compact, members in the records' declared order, absent optional values as
// null. Read, besides that form: a payload-free variant as {"Name":null}, a record as an
// array of its values in declared order, unknown members ignored, a missing or null
// optional member as absent. Refused: an unknown variant, a missing required member, a
// repeated member, a value of the wrong JSON type, anything but white space after the
// value, and everything the JSON reader refuses (json_reader.hpp).

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "errors/agent_error.hpp"
#include "ipc_v2/messages.hpp"

namespace vantrel::ipc_v2 {

// Why a body was refused, fit for a log line: the kind of fault and its byte offset,
// never a piece of the body itself (a request may carry a registration code).
struct DecodeError {
    std::string kind;
    std::size_t offset = 0;

    bool operator==(const DecodeError&) const = default;
};

// "<kind> at byte <offset>".
[[nodiscard]] std::string describe(const DecodeError& error);

[[nodiscard]] tl::expected<IpcMessage, DecodeError> decode_message(std::string_view body);

// The compact JSON text; a Serialization error when a text in the message is not valid
// UTF-8.
[[nodiscard]] Result<std::string> encode_message(const IpcMessage& message);

}  // namespace vantrel::ipc_v2
