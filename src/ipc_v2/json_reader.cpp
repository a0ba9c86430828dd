#include "ipc_v2/json_reader.hpp"

#include <cstdint>
#include <optional>
#include <unordered_set>

#include "util/text.hpp"

namespace vantrel::ipc_v2::json {

namespace {

using Failure = tl::unexpected<ReadError>;

Failure failure(std::string kind, std::size_t offset) { return Failure(ReadError{std::move(kind), offset}); }

// Brackets outside strings, counted before anything is built: a request of a million
// "[" must cost a scan, not a million nested values.
std::optional<ReadError> too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaximumDepth) {
                return ReadError{"nesting deeper than 32", i};
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    tl::expected<Value, ReadError> document() {
        auto value = this->value();
        if (!value) {
            return value;
        }
        skip_blanks();
        if (at_ < text_.size()) {
            return failure("trailing characters", at_);
        }
        return value;
    }

private:
    bool at_end() const { return at_ >= text_.size(); }
    char peek() const { return text_[at_]; }

    void skip_blanks() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++at_;
        }
    }

    tl::expected<Value, ReadError> value() {
        skip_blanks();
        if (at_end()) {
            return failure("unexpected end of input", at_);
        }
        Value result;
        result.offset = at_;
        switch (peek()) {
            case '{': return object(std::move(result));
            case '[': return array(std::move(result));
            case '"': {
                auto text = string();
                if (!text) {
                    return Failure(std::move(text.error()));
                }
                result.type = Value::Type::String;
                result.text = std::move(*text);
                return result;
            }
            case 't': return literal(std::move(result), "true", Value::Type::Boolean, true);
            case 'f': return literal(std::move(result), "false", Value::Type::Boolean, false);
            case 'n': return literal(std::move(result), "null", Value::Type::Null, false);
            default: return number(std::move(result));
        }
    }

    tl::expected<Value, ReadError> literal(Value result, std::string_view word, Value::Type type, bool boolean) {
        if (text_.substr(at_, word.size()) != word) {
            return failure("invalid literal", at_);
        }
        at_ += word.size();
        result.type = type;
        result.boolean = boolean;
        return result;
    }

    bool digits() {
        const std::size_t start = at_;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            ++at_;
        }
        return at_ > start;
    }

    tl::expected<Value, ReadError> number(Value result) {
        const std::size_t start = at_;
        if (peek() == '-') {
            ++at_;
        }
        if (at_end() || peek() < '0' || peek() > '9') {
            return failure(start == at_ ? "unexpected character" : "invalid number", start);
        }
        if (peek() == '0') {
            ++at_;
        } else {
            digits();
        }
        if (!at_end() && peek() == '.') {
            ++at_;
            if (!digits()) {
                return failure("invalid number", start);
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                ++at_;
            }
            if (!digits()) {
                return failure("invalid number", start);
            }
        }
        result.type = Value::Type::Number;
        result.text = std::string(text_.substr(start, at_ - start));
        return result;
    }

    // Four hex digits after "\u", or nothing.
    std::optional<char32_t> hex4() {
        if (text_.size() - at_ < 4) {
            return std::nullopt;
        }
        char32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_ + i];
            unit <<= 4;
            if (c >= '0' && c <= '9') {
                unit |= static_cast<char32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                unit |= static_cast<char32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                unit |= static_cast<char32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        at_ += 4;
        return unit;
    }

    tl::expected<std::string, ReadError> string() {
        ++at_;  // the opening quote
        std::string out;
        for (;;) {
            if (at_end()) {
                return failure("unterminated string", at_);
            }
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++at_;
                return out;
            }
            if (c < 0x20) {
                return failure("control character in string", at_);
            }
            if (c >= 0x80) {
                const std::size_t length = util::utf8_sequence_length(text_, at_);
                if (length == 0) {
                    return failure("invalid UTF-8", at_);
                }
                out.append(text_.substr(at_, length));
                at_ += length;
                continue;
            }
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                ++at_;
                continue;
            }
            const std::size_t escape = at_;
            ++at_;
            if (at_end()) {
                return failure("unterminated string", at_);
            }
            const char kind = peek();
            ++at_;
            switch (kind) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::optional<char32_t> unit = hex4();
                    if (!unit) {
                        return failure("invalid string escape", escape);
                    }
                    char32_t code_point = *unit;
                    if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
                        return failure("unpaired surrogate", escape);
                    }
                    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                        if (text_.substr(at_, 2) != "\\u") {
                            return failure("unpaired surrogate", escape);
                        }
                        at_ += 2;
                        const std::optional<char32_t> second = hex4();
                        if (!second || *second < 0xDC00 || *second > 0xDFFF) {
                            return failure("unpaired surrogate", escape);
                        }
                        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*second - 0xDC00);
                    }
                    util::append_utf8(out, code_point);
                    break;
                }
                default: return failure("invalid string escape", escape);
            }
        }
    }

    tl::expected<Value, ReadError> array(Value result) {
        result.type = Value::Type::Array;
        ++at_;
        skip_blanks();
        if (!at_end() && peek() == ']') {
            ++at_;
            return result;
        }
        for (;;) {
            auto item = value();
            if (!item) {
                return item;
            }
            result.items.push_back(std::move(*item));
            skip_blanks();
            if (at_end()) {
                return failure("unexpected end of input", at_);
            }
            if (peek() == ']') {
                ++at_;
                return result;
            }
            if (peek() != ',') {
                return failure("expected ',' or ']'", at_);
            }
            ++at_;
        }
    }

    tl::expected<Value, ReadError> object(Value result) {
        result.type = Value::Type::Object;
        std::unordered_set<std::string> keys;
        ++at_;
        skip_blanks();
        if (!at_end() && peek() == '}') {
            ++at_;
            return result;
        }
        for (;;) {
            skip_blanks();
            if (at_end()) {
                return failure("unexpected end of input", at_);
            }
            if (peek() != '"') {
                return failure("expected a member name", at_);
            }
            Member member;
            member.key_offset = at_;
            auto key = string();
            if (!key) {
                return Failure(std::move(key.error()));
            }
            member.key = std::move(*key);
            // A set, not a search of the members: a body of many short members must not
            // cost a number of comparisons that grows with its square.
            if (!keys.insert(member.key).second) {
                return failure("repeated member", member.key_offset);
            }
            skip_blanks();
            if (at_end() || peek() != ':') {
                return failure("expected ':'", at_);
            }
            ++at_;
            auto member_value = value();
            if (!member_value) {
                return member_value;
            }
            member.value = std::move(*member_value);
            result.members.push_back(std::move(member));
            skip_blanks();
            if (at_end()) {
                return failure("unexpected end of input", at_);
            }
            if (peek() == '}') {
                ++at_;
                return result;
            }
            if (peek() != ',') {
                return failure("expected ',' or '}'", at_);
            }
            ++at_;
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

tl::expected<Value, ReadError> read(std::string_view text) {
    // JSON allows no raw NUL anywhere, and reporting it first keeps the offset exact.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return failure("NUL byte", nul);
    }
    if (std::optional<ReadError> deep = too_deep(text)) {
        return Failure(std::move(*deep));
    }
    return Reader(text).document();
}

std::string_view type_name(Value::Type type) {
    switch (type) {
        case Value::Type::Null: return "null";
        case Value::Type::Boolean: return "boolean";
        case Value::Type::Number: return "number";
        case Value::Type::String: return "string";
        case Value::Type::Array: return "array";
        case Value::Type::Object: return "object";
    }
    return "value";
}

}  // namespace vantrel::ipc_v2::json
