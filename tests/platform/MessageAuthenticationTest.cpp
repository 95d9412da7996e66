#include <gtest/gtest.h>

#include <string>

#include "platform/MessageAuthentication.h"

namespace gatemoor::platform {
namespace {

std::string Hex(const std::string& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += digits[(static_cast<unsigned char>(c) >> 4) & 15];
        text += digits[static_cast<unsigned char>(c) & 15];
    }
    return text;
}

// The published HMAC-SHA-256 test vectors (RFC 4231: a short key, a key shorter than the
// message, a key longer than a block), and a key of exactly one block. Asked in turn and
// then again: a code made under one key must not come from the pads of the key before.
TEST(MessageAuthentication, HmacSha256GivesTheStandardCodes) {
    struct Case {
        const char* name;
        std::string key;
        std::string message;
        const char* code;
    };
    const Case cases[] = {
        {"twenty bytes of 0x0b", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"short key", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"key longer than a block", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"key of one block, empty message", std::string(64, '\xaa'), "",
         "db2cf93f633fcdfd9bb7f3b99763a63725cb8e38b4fa60a87d0e94b71d8b5970"},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(Hex(HmacSha256(c.key, c.message)), c.code);
            EXPECT_EQ(Hex(HmacSha256(c.key, c.message)), c.code) << "the same key twice in a row";
        }
    }
}

TEST(MessageAuthentication, ConstantTimeEqualsComparesWholeTexts) {
    EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
    EXPECT_TRUE(ConstantTimeEquals("", ""));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
}

}  // namespace
}  // namespace gatemoor::platform
