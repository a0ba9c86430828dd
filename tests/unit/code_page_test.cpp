#include "platform/code_page.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vantrel::platform {
namespace {

// Connection names as netsh and PowerShell write them to a pipe on Windows of other
// languages, in the OEM code page of each.
TEST(CodePage, ToolOutputDecodesFromItsCodePage) {
    struct Case {
        std::uint32_t code_page;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {866, "\x81\xa5\xe1\xaf\xe0\xae\xa2\xae\xa4\xad\xa0\xef \xe1\xa5\xe2\xec", "Беспроводная сеть"},
        {950, "\xa4\x41\xa4\xd3\xba\xf4\xb8\xf4", "乙太網路"},
        {850, "R\x82seau", "Réseau"},
        {437, "Ethernet 2", "Ethernet 2"},
        {kUtf8CodePage, "R\xc3\xa9seau \xff", "Réseau \xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_code_page(c.bytes, c.code_page), c.text) << c.code_page;
    }
}

}  // namespace
}  // namespace vantrel::platform
