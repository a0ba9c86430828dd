#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ipc_v2/codec.hpp"
#include "ipc_v2/frame.hpp"
#include "ipc_v2/json_reader.hpp"

namespace vantrel::ipc_v2 {
namespace {

ServiceStatus sample_status() {
    return ServiceStatus{"Error(\"proxy \\\"down\\\"\")", false,        true,       true,
                         "2025-01-31T09:15:02.5+00:00",   std::nullopt, "übersicht"};
}

TEST(IpcCodec, WritesCompactJsonInDeclaredOrder) {
    const struct {
        IpcMessage message;
        std::string_view json;
    } cases[] = {
        {message::GetStatus{}, R"("GetStatus")"},
        {message::Shutdown{}, R"("Shutdown")"},
        {message::StatusResponse{
             ServiceStatus{"Unregistered", false, false, false, std::nullopt, std::nullopt, std::nullopt}},
         R"({"StatusResponse":{"state":"Unregistered","dns_active":false,"device_registered":false,)"
         R"("device_assigned":false,"last_check":null,"error":null,"aux":null}})"},
        {message::RegisterDevice{"ABCD-1234", std::nullopt},
         R"({"RegisterDevice":{"code":"ABCD-1234","serverUrl":null}})"},
        {message::RegistrationResponse{RegistrationResult{false, "Invalid registration code format", std::nullopt,
                                                          std::nullopt, false, "INVALID_FORMAT"}},
         R"({"RegistrationResponse":{"success":false,"message":"Invalid registration code format","device_id":null,)"
         R"("device_name":null,"assigned":false,"error_code":"INVALID_FORMAT"}})"},
        {message::DeviceInfoResponse{}, R"({"DeviceInfoResponse":null})"},
        {message::DeviceInfoResponse{DeviceInfo{"d1", "PC", "", "AA-BB", ""}},
         R"({"DeviceInfoResponse":{"id":"d1","name":"PC","token":"","mac_address":"AA-BB","registered_at":""}})"},
        {message::Error{"a \"b\"\n"}, R"({"Error":{"message":"a \"b\"\n"}})"},
    };
    for (const auto& c : cases) {
        const Result<std::string> encoded = encode_message(c.message);
        ASSERT_TRUE(encoded) << c.json;
        EXPECT_EQ(*encoded, c.json);
        const auto decoded = decode_message(*encoded);
        ASSERT_TRUE(decoded) << c.json << ": " << describe(decoded.error());
        EXPECT_EQ(*decoded, c.message) << c.json;
    }
}

TEST(IpcCodec, EveryVariantSurvivesTheRoundTrip) {
    const IpcMessage messages[] = {
        message::GetStatus{},
        message::StatusResponse{sample_status()},
        message::StartDns{},
        message::StopDns{},
        message::RegisterDevice{" ÄBC-123_x ", "https://example.org/"},
        message::RegistrationResponse{RegistrationResult{true, "ok", "id", "name", true, std::nullopt}},
        message::GetDeviceInfo{},
        message::DeviceInfoResponse{DeviceInfo{"1", "2", "3", "4", "5"}},
        message::RefreshSettings{},
        message::Success{"Shutdown initiated"},
        message::Error{"\x01 control"},
        message::Shutdown{},
    };
    for (const IpcMessage& message : messages) {
        const Result<std::string> encoded = encode_message(message);
        ASSERT_TRUE(encoded) << message_name(message);
        EXPECT_EQ(decode_message(*encoded), message) << *encoded;
    }
}

TEST(IpcCodec, AcceptsTheAlternativeForms) {
    const struct {
        std::string_view json;
        IpcMessage expected;
    } cases[] = {
        {R"({"GetStatus": null})", message::GetStatus{}},
        {" \t\r\n\"StopDns\"\n ", message::StopDns{}},
        // Only "serverUrl" names the URL; "server_url" is an unknown member like any other.
        {R"({"RegisterDevice": {"code": "ABCDEFGH", "server_url": "https://x/"}})",
         message::RegisterDevice{"ABCDEFGH", std::nullopt}},
        {R"({"RegisterDevice": {"extra": [1, {"deep": true}], "serverUrl": null, "code": "ABCDEFGH"}})",
         message::RegisterDevice{"ABCDEFGH", std::nullopt}},
        {R"({"RegisterDevice": ["ABCDEFGH", "https://x/"]})", message::RegisterDevice{"ABCDEFGH", "https://x/"}},
        {R"({"RegisterDevice": ["ABCDEFGH"]})", message::RegisterDevice{"ABCDEFGH", std::nullopt}},
        {R"({"Success": ["done"]})", message::Success{"done"}},
        {R"({"StatusResponse": ["Active", true, true, true]})",
         message::StatusResponse{ServiceStatus{"Active", true, true, true, std::nullopt, std::nullopt, std::nullopt}}},
        {R"({"Error": {"message": "\u00e9\ud83d\ude00\/"}})", message::Error{"é😀/"}},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_message(c.json);
        ASSERT_TRUE(decoded) << c.json << ": " << describe(decoded.error());
        EXPECT_EQ(*decoded, c.expected) << c.json;
    }
}

TEST(IpcCodec, RefusesWithTheKindAndOffsetOnly) {
    const struct {
        std::string_view json;
        std::string_view kind;
        std::size_t offset;
    } cases[] = {
        {R"("Reboot")", "unknown variant", 0},
        {R"({"Reboot": null})", "unknown variant", 1},
        {R"("Success")", "variant without its payload", 0},
        {R"({"GetStatus": {}})", "payload of a payload-free variant is object, expected null", 14},
        {R"({"RegisterDevice": {"serverUrl": "https://x/"}})", "missing member `code`", 19},
        {R"({"RegisterDevice": {"code": 12345678}})", "member `code` is number, expected string", 28},
        {R"({"RegisterDevice": {"code": null}})", "member `code` is null, expected string", 28},
        {R"({"RegisterDevice": {"code": "ABCDEFGH", "code": "IJKLMNOP"}})", "repeated member", 40},
        {R"({"RegisterDevice": ["ABCDEFGH", null, 3]})", "too many elements in record", 38},
        {R"({"RegisterDevice": "ABCDEFGH"})", "expected a record, found string", 19},
        {R"({"StatusResponse": {"state": "Active", "dns_active": "yes"}})",
         "member `dns_active` is string, expected boolean", 53},
        {R"("GetStatus" x)", "trailing characters", 12},
        {R"("GetStatus""GetStatus")", "trailing characters", 11},
        {R"({"GetStatus": null, "StopDns": null})", "expected an object of exactly one member", 20},
        {R"({})", "expected an object of exactly one member", 0},
        {R"(["GetStatus"])", "expected a variant, found array", 0},
        {R"(GetStatus)", "unexpected character", 0},
        {R"({"RegisterDevice": {"code": "ABCD)", "unterminated string", 33},
        {"\"Get\x01Status\"", "control character in string", 4},
        {"\"\xC3\x28\"", "invalid UTF-8", 1},
        {"\"\xED\xA0\x80\"", "invalid UTF-8", 1},
        {R"("\ud800")", "unpaired surrogate", 1},
        {R"("\q")", "invalid string escape", 1},
        {R"({"Success": {"message": 01}})", "expected ',' or '}'", 25},
        {R"(tru)", "invalid literal", 0},
        {std::string_view("\"GetStatus\"\0", 12), "NUL byte", 11},
        {"", "unexpected end of input", 0},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_message(c.json);
        ASSERT_FALSE(decoded) << c.json;
        EXPECT_EQ(decoded.error(), (DecodeError{std::string(c.kind), c.offset}))
            << c.json << ": " << describe(decoded.error());
    }
}

TEST(IpcCodec, NestingIsRefusedBeyondThirtyTwoLevels) {
    const auto nested = [](std::size_t depth) {
        // {"Success": [[[...["m"]...]]]}: the object is level 1, so depth - 1 brackets.
        return R"({"Success":)" + std::string(depth - 1, '[') + R"("m")" + std::string(depth - 1, ']') + "}";
    };
    // At 32 the text reads (and fails only as a record of the wrong shape).
    const auto at_limit = decode_message(nested(32));
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(at_limit.error().kind, "member `message` is array, expected string");
    const auto beyond = decode_message(nested(33));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), (DecodeError{"nesting deeper than 32", 11 + 31}));
    // Brackets inside strings do not count; a million open ones is refused by the scan.
    EXPECT_TRUE(json::read(R"(")" + std::string(100, '[') + R"(\"[")"));
    EXPECT_EQ(json::read(std::string(1'000'000, '[')).error().kind, "nesting deeper than 32");
}

TEST(IpcCodec, InvalidUtf8InAnAnswerIsASerializationError) {
    const Result<std::string> encoded = encode_message(message::Success{"bad \xFF byte"});
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().kind(), ErrorKind::Serialization);
}

TEST(IpcFrame, LengthIsFourBytesLittleEndian) {
    EXPECT_EQ(frame(R"("GetStatus")"), std::string("\x0B\x00\x00\x00\"GetStatus\"", 15));
    EXPECT_EQ(read_length({0x00, 0x00, 0x10, 0x00}), kMaximumRequestBytes);
    EXPECT_EQ(length_bytes(0x1'0000'0102), (LengthBytes{0x02, 0x01, 0x00, 0x00}));
    EXPECT_FALSE(is_acceptable_request_length(0));
    EXPECT_TRUE(is_acceptable_request_length(1'048'576));
    EXPECT_FALSE(is_acceptable_request_length(1'048'577));

    EXPECT_EQ(decode_request_frame(frame(R"("GetStatus")")), IpcMessage(message::GetStatus{}));
    EXPECT_EQ(decode_request_frame(frame("[")).error().offset, 5u);
    EXPECT_EQ(decode_request_frame(std::string("\x05\x00\x00\x00\"x\"", 7)).error().kind,
              "body length differs from the frame's length");
}

}  // namespace
}  // namespace vantrel::ipc_v2
