#include "vantrel/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DecodeUtf8, GivesTheCodePointOrTheBrokenStart) {
    const struct {
        std::string text;
        bool valid;
        char32_t code_point;
        std::size_t length;
    } cases[] = {
        {"A", true, U'A', 1},
        {std::string("\0", 1), true, 0, 1},
        {"\x7f", true, 0x7F, 1},
        {"\xc2\x80", true, 0x80, 2},
        {"\xc3\xa9z", true, 0xE9, 2},  // only the first sequence
        {"\xdf\xbf", true, 0x7FF, 2},
        {"\xe0\xa0\x80", true, 0x800, 3},
        {"\xe2\x80\xa8", true, 0x2028, 3},
        {"\xed\x9f\xbf", true, 0xD7FF, 3},
        {"\xee\x80\x80", true, 0xE000, 3},
        {"\xef\xbf\xbf", true, 0xFFFF, 3},
        {"\xf0\x90\x80\x80", true, 0x10000, 4},
        {"\xf0\x9f\x98\x80", true, 0x1F600, 4},
        {"\xf4\x8f\xbf\xbf", true, 0x10FFFF, 4},
        // Bytes that never start a sequence.
        {"\x80", false, 0, 1},
        {"\xbf\x80", false, 0, 1},
        {"\xc0\xaf", false, 0, 1},  // overlong
        {"\xc1\xbf", false, 0, 1},
        {"\xf5\x80\x80\x80", false, 0, 1},
        {"\xff", false, 0, 1},
        // Broken after a good start: the good start is what goes.
        {"\xc3", false, 0, 1},
        {"\xc3z", false, 0, 1},
        {"\xe2\x82", false, 0, 2},  // cut short
        {"\xe2\x82z", false, 0, 2},
        {"\xf0\x9f\x98", false, 0, 3},
        {"\xf0\x9f\x98z", false, 0, 3},
        // The second byte's narrower ranges.
        {"\xe0\x9f\xbf", false, 0, 1},      // overlong
        {"\xed\xa0\x80", false, 0, 1},      // surrogate
        {"\xf0\x8f\xbf\xbf", false, 0, 1},  // overlong
        {"\xf4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const vantrel::utf8_sequence got = vantrel::decode_utf8(c.text);
        EXPECT_EQ(got.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(got.code_point, c.code_point);
        }
        EXPECT_EQ(got.length, c.length);
    }
}

TEST(ValidUtf8, ChecksEverySequenceAroundTheAsciiFastPath) {
    const std::string ascii8 = "abcdefgh";
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {ascii8 + ascii8, true},
        {ascii8 + "\xc3\xa9" + ascii8 + "\xf0\x9f\x98\x80", true},
        {"\xe2\x80\x94" + ascii8, true},
        {ascii8 + "\x80", false},
        {ascii8 + "\xe2\x82", false},  // cut short at the end
        {"abc\xed\xa0\x80"
         "defgh",
         false},  // a surrogate inside an eight-byte word
        {ascii8 + "\xf4\x90\x80\x80", false},
        {std::string(7, 'a') + "\xc0\xaf", false},
        {ascii8 + std::string("\0", 1) + "\xc3\xa9", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vantrel::valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    }
    // A stray byte is found wherever it falls in an eight-byte word.
    for (std::size_t at = 0; at < 16; ++at) {
        std::string text = ascii8 + ascii8;
        text[at] = '\x80';
        EXPECT_FALSE(vantrel::valid_utf8(text)) << "at " << at;
    }
}

}  // namespace
