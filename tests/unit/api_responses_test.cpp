#include "api/client.hpp"
#include "api/http_status.hpp"
#include "api/responses.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vantrel::api {
namespace {

TEST(ApiEndpoint, OneSlashBetweenServerAndPathWithOrWithoutTrailingSlash) {
    EXPECT_EQ(ApiClient::endpoint_url("https://manage.example.com/"),
              "https://manage.example.com/api/v1/devices/check/");
    EXPECT_EQ(ApiClient::endpoint_url("https://manage.example.com"),
              "https://manage.example.com/api/v1/devices/check/");
    EXPECT_EQ(ApiClient::endpoint_url("https://example.com/tenant"),
              "https://example.com/tenant/api/v1/devices/check/");
}

TEST(ApiReasonPhrase, RegisteredPhrasesAndUnknown) {
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(429), "Too Many Requests");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(reason_phrase(200), "OK");
    EXPECT_EQ(reason_phrase(511), "Network Authentication Required");
    EXPECT_EQ(reason_phrase(599), "Unknown");
    EXPECT_EQ(reason_phrase(306), "Unknown");
    EXPECT_EQ(reason_phrase(0), "Unknown");
}

struct RegisterCase {
    const char* name;
    std::string body;
    std::optional<RegisterDeviceResponse> expected;  // nothing: a parse error
    std::string error_part = {};
};

TEST(RegisterDeviceResponseParsing, Cases) {
    const std::vector<RegisterCase> cases{
        {"object with extra keys",
         R"({"url":"https://doh.example/q","ident":"id-1","device":"dev-1","next":60,"aux":"tok","extra":{"a":[1]}})",
         RegisterDeviceResponse{"https://doh.example/q", "id-1", "dev-1", 60, "tok"}},
        {"aux absent", R"({"url":"","ident":"i","device":"d","next":0})", RegisterDeviceResponse{"", "i", "d", 0, {}}},
        {"aux null", R"({"url":" ","ident":"i","device":"d","next":5,"aux":null})",
         RegisterDeviceResponse{" ", "i", "d", 5, {}}},
        {"next at the top of u64", R"({"url":"","ident":"i","device":"d","next":18446744073709551615})",
         RegisterDeviceResponse{"", "i", "d", 18446744073709551615ULL, {}}},
        {"array form", R"(["u","i","d",7,"x"])", RegisterDeviceResponse{"u", "i", "d", 7, "x"}},
        {"array form without aux", R"(["u","i","d",7])", RegisterDeviceResponse{"u", "i", "d", 7, {}}},
        {"next as a string", R"({"url":"","ident":"i","device":"d","next":"60"})", {}, "`next`"},
        {"next negative", R"({"url":"","ident":"i","device":"d","next":-1})", {}, "u64"},
        {"next fractional", R"({"url":"","ident":"i","device":"d","next":1.5})", {}, "u64"},
        {"next beyond u64", R"({"url":"","ident":"i","device":"d","next":18446744073709551616})", {}, "u64"},
        {"ident missing", R"({"url":"","device":"d","next":1})", {}, "missing field `ident`"},
        {"url null", R"({"url":null,"ident":"i","device":"d","next":1})", {}, "`url`"},
        {"aux a number", R"({"url":"","ident":"i","device":"d","next":1,"aux":3})", {}, "`aux`"},
        {"repeated key", R"({"url":"a","url":"b","ident":"i","device":"d","next":1})", {}, "duplicate field `url`"},
        {"array too short", R"(["u","i","d"])", {}, "invalid length 3"},
        {"array too long", R"(["u","i","d",1,null,2])", {}, "invalid length 6"},
        {"not an object", R"("hello")", {}, "expected struct RegisterDeviceResponse"},
        {"not JSON", "<html>502</html>", {}, "parse error"},
        {"empty", "", {}, "parse error"},
        // The reader would stop at the NUL and take the object before it.
        {"NUL after the object",
         std::string(R"({"url":"","ident":"i","device":"d","next":1})") + '\0' + "junk",
         {},
         "NUL byte"},
        {"NUL inside a string",
         std::string(R"({"url":"a)") + '\0' + R"(","ident":"i","device":"d","next":1})",
         {},
         "NUL byte"},
    };
    for (const RegisterCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_register_device_response(c.body);
        if (c.expected) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(*parsed, *c.expected);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
        }
    }
}

TEST(DeviceCheckResponseParsing, Cases) {
    const auto without_aux = parse_device_check_response(R"({"next":60,"url":"https://doh.example/q"})");
    ASSERT_TRUE(without_aux.has_value()) << without_aux.error();
    EXPECT_EQ(*without_aux, (DeviceCheckResponse{60, "https://doh.example/q", {}}));

    const auto with_aux = parse_device_check_response(R"({"aux":"Hello","url":"","next":1,"other":true})");
    ASSERT_TRUE(with_aux.has_value()) << with_aux.error();
    EXPECT_EQ(*with_aux, (DeviceCheckResponse{1, "", "Hello"}));

    const auto array = parse_device_check_response(R"([30,"u"])");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(*array, (DeviceCheckResponse{30, "u", {}}));

    const auto without_next = parse_device_check_response(R"({"url":"u","aux":"a"})");
    ASSERT_FALSE(without_next.has_value());
    EXPECT_EQ(without_next.error(), "missing field `next`");

    EXPECT_FALSE(parse_device_check_response(R"({"next":1,"url":"u","next":2})").has_value());
    EXPECT_FALSE(
        parse_device_check_response(std::string(R"({"next":1,"url":"u"})") + '\0' + R"({"next":2})").has_value());
    EXPECT_FALSE(parse_device_check_response(R"([1])").has_value());
}

TEST(ResponseDebugForm, QuotesStringsAndShowsAuxAsOption) {
    EXPECT_EQ(
        debug_form(RegisterDeviceResponse{"https://d/q", "id", "dev", 60, "a \"b\"\\\n"}),
        R"(RegisterDeviceResponse { url: "https://d/q", ident: "id", device: "dev", next: 60, aux: Some("a \"b\"\\\n") })");
    EXPECT_EQ(debug_form(RegisterDeviceResponse{"", "id", "dev", 0, {}}),
              R"(RegisterDeviceResponse { url: "", ident: "id", device: "dev", next: 0, aux: None })");
    EXPECT_EQ(debug_optional(std::string("x\x01")), R"(Some("x\u{1}"))");
}

}  // namespace
}  // namespace vantrel::api
