#pragma once

// A strict JSON reader for the pipe's requests. It keeps the byte offset of every value
// and member, so a refusal can say where it happened without quoting what the client
// sent (a request may carry a registration code), and it refuses deep nesting before
// it builds anything.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vantrel::ipc_v2::json {

// Deeper than this ("[[...]]" 33 times) is refused outright.
inline constexpr std::size_t kMaximumDepth = 32;

struct Member;

struct Value {
    enum class Type { Null, Boolean, Number, String, Array, Object };

    Type type = Type::Null;
    // Where the value starts in the text.
    std::size_t offset = 0;
    bool boolean = false;
    // A string's decoded text, or a number's text as written.
    std::string text;
    std::vector<Value> items;
    std::vector<Member> members;
};

struct Member {
    std::string key;
    std::size_t key_offset = 0;
    Value value;
};

// What was wrong and where; `kind` never holds any of the text read.
struct ReadError {
    std::string kind;
    std::size_t offset = 0;

    bool operator==(const ReadError&) const = default;
};

// One JSON value with nothing but white space around it. Refused: anything that is
// not JSON, a raw NUL byte, invalid UTF-8, an unpaired surrogate escape, a member name
// repeated in one object, and nesting deeper than kMaximumDepth (found by a scan of the
// whole text before any value is built).
[[nodiscard]] tl::expected<Value, ReadError> read(std::string_view text);

[[nodiscard]] std::string_view type_name(Value::Type type);

}  // namespace vantrel::ipc_v2::json
