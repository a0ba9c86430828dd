#include "util/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vantrel::util {
namespace {

struct UpperCase {
    std::string input;
    std::string expected;
};

TEST(ToUpperFull, FullUnicodeMapping) {
    const UpperCase cases[] = {
        {"", ""},
        {"wireguard tunnel", "WIREGUARD TUNNEL"},
        {"Tap-Windows Adapter V9", "TAP-WINDOWS ADAPTER V9"},
        {"Intel(R) 123 #!", "INTEL(R) 123 #!"},
        {"straße", "STRASSE"},  // one code point to two
        {"ﬁle ﬀ ﬆ", "FILE FF ST"},  // ligatures expand
        {"ΐ", "\u0399\u0308\u0301"},  // one to three
        {"ŉ", "\u02BCN"},
        {"αβγ άς", "ΑΒΓ ΆΣ"},  // Greek, final sigma
        {"привет ёж", "ПРИВЕТ ЁЖ"},  // Cyrillic
        {"ı ſ", "I S"},  // dotless i and long s become ASCII
        {"āăą ǆ ǅ", "ĀĂĄ Ǆ Ǆ"},  // alternating pairs and a title-case letter
        {"ÿ µ", "Ÿ Μ"},  // mappings far from the lower-case letter
        {"𐐨𐑏", "𐐀𐐧"},  // outside the basic plane (Deseret)
        {"ⓐ ａ", "Ⓐ Ａ"},
        {"ABC ÄÖÜ 中文 ☃", "ABC ÄÖÜ 中文 ☃"},  // no mapping: unchanged
        {"a\xFF"
         "b",
         "A\uFFFDB"},  // invalid UTF-8 becomes U+FFFD
        {"tap\xE2\x82", "TAP\uFFFD"},  // a cut-off sequence is one U+FFFD
        {std::string("x\0y", 3), std::string("X\0Y", 3)},
    };
    for (const UpperCase& c : cases) {
        EXPECT_EQ(to_upper_full(c.input), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace vantrel::util
