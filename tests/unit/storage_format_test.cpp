#include "registry/storage_format.hpp"

#include <gtest/gtest.h>

namespace vantrel::registry {
namespace {

TEST(StorageFormat, EmptyRecordIsSixNulls) {
    EXPECT_EQ(serialize_storage({}).value(),
              "{\n"
              "  \"last_state\": null,\n"
              "  \"ident\": null,\n"
              "  \"device\": null,\n"
              "  \"dns_server_url\": null,\n"
              "  \"registration_server_url\": null,\n"
              "  \"original_dns_settings\": null\n"
              "}");
}

TEST(StorageFormat, FullRecordTextIsExact) {
    StorageData data;
    data.last_state = "Active";
    data.ident = "id-1";
    data.device = "dev-1";
    data.registration_server_url = "https://manage.example/";
    data.original_dns_settings = DnsSettingsMap{
        {"Ethernet 2", {.ipv4_dns = {"10.0.0.1", "10.0.0.2"}, .ipv6_dns = {}, .is_dhcp = false}},
        {"Wi-Fi", {.ipv4_dns = {}, .ipv6_dns = {"2001:db8::1"}, .is_dhcp = true}},
    };
    EXPECT_EQ(serialize_storage(data).value(),
              "{\n"
              "  \"last_state\": \"Active\",\n"
              "  \"ident\": \"id-1\",\n"
              "  \"device\": \"dev-1\",\n"
              "  \"dns_server_url\": null,\n"
              "  \"registration_server_url\": \"https://manage.example/\",\n"
              "  \"original_dns_settings\": {\n"
              "    \"Ethernet 2\": {\n"
              "      \"ipv4_dns\": [\n"
              "        \"10.0.0.1\",\n"
              "        \"10.0.0.2\"\n"
              "      ],\n"
              "      \"ipv6_dns\": [],\n"
              "      \"is_dhcp\": false\n"
              "    },\n"
              "    \"Wi-Fi\": {\n"
              "      \"ipv4_dns\": [],\n"
              "      \"ipv6_dns\": [\n"
              "        \"2001:db8::1\"\n"
              "      ],\n"
              "      \"is_dhcp\": true\n"
              "    }\n"
              "  }\n"
              "}");
}

TEST(StorageFormat, EmptyMapStaysAnObject) {
    StorageData data;
    data.original_dns_settings = DnsSettingsMap{};
    const std::string text = serialize_storage(data).value();
    EXPECT_NE(text.find("\"original_dns_settings\": {}\n}"), std::string::npos);
    EXPECT_EQ(parse_storage(text).value(), data);
}

TEST(StorageFormat, RoundTripKeepsNamesExactly) {
    StorageData data;
    data.ident = "ünïcode \"quoted\" \\ back";
    data.original_dns_settings = DnsSettingsMap{{"Ethernet", {}}, {"ethernet", {.is_dhcp = true}}};
    EXPECT_EQ(parse_storage(serialize_storage(data).value()).value(), data);
}

TEST(StorageFormat, MissingKeysAreNullAndUnknownKeysAreDropped) {
    const auto data = parse_storage(R"({"ident": "a", "future_key": {"x": [1, 2]}, "device": "b"})").value();
    EXPECT_EQ(data.ident, "a");
    EXPECT_EQ(data.device, "b");
    EXPECT_FALSE(data.last_state);
    EXPECT_EQ(serialize_storage(data).value().find("future_key"), std::string::npos);
}

TEST(StorageFormat, UnreadableTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zero bytes", ""},
        {"not json", "{\"ident\": "},
        {"not an object", "[]"},
        {"repeated top-level key", R"({"ident": "a", "ident": "b"})"},
        {"repeated key in an entry",
         R"({"original_dns_settings": {"E": {"ipv4_dns": [], "ipv6_dns": [], "is_dhcp": true, "is_dhcp": false}}})"},
        {"repeated interface name",
         R"({"original_dns_settings": {"E": {"ipv4_dns": [], "ipv6_dns": [], "is_dhcp": true},
                                       "E": {"ipv4_dns": [], "ipv6_dns": [], "is_dhcp": false}}})"},
        {"entry without is_dhcp", R"({"original_dns_settings": {"E": {"ipv4_dns": [], "ipv6_dns": []}}})"},
        {"entry without ipv4_dns", R"({"original_dns_settings": {"E": {"ipv6_dns": [], "is_dhcp": true}}})"},
        {"entry without ipv6_dns", R"({"original_dns_settings": {"E": {"ipv4_dns": [], "is_dhcp": true}}})"},
        {"wrong field type", R"({"last_state": 5})"},
        {"wrong address type",
         R"({"original_dns_settings": {"E": {"ipv4_dns": [1], "ipv6_dns": [], "is_dhcp": true}}})"},
        {"wrong map type", R"({"original_dns_settings": []})"},
        // The reader would stop at the NUL and never see the repeated key after it.
        {"NUL after the object", std::string("{}") + '\0' + R"({"ident": "a", "ident": "b"})"},
        {"NUL inside a string", std::string(R"({"ident": "a)") + '\0' + R"(b"})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const auto parsed = parse_storage(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind(), ErrorKind::Serialization);
    }
}

// What other versions wrote under members this one ignores is not looked into.
TEST(StorageFormat, RepeatedKeysInsideIgnoredValuesAreFine) {
    const auto parsed = parse_storage(R"({"ident": "a",
        "future_key": {"x": 1, "x": 2, "deeper": [{"y": 1, "y": 2}]},
        "future_key": null,
        "original_dns_settings": {"E": {"ipv4_dns": [], "ipv6_dns": [], "is_dhcp": true,
                                        "extra": {"z": 1, "z": 2}, "extra": 3}}})");
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->ident, "a");
    EXPECT_TRUE(parsed->original_dns_settings->at("E").is_dhcp);
}

TEST(StorageFormat, RepeatedKeysInSeparateObjectsAreFine) {
    const auto parsed = parse_storage(
        R"({"original_dns_settings": {"A": {"ipv4_dns": ["1.1.1.1"], "ipv6_dns": [], "is_dhcp": false},
                                      "B": {"ipv4_dns": [], "ipv6_dns": [], "is_dhcp": true}}})");
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->original_dns_settings->size(), 2u);
}

}  // namespace
}  // namespace vantrel::registry
