/*
 * Checks verify_signature on data signed with the test helper sign_text. It covers how the
 * signature text is decoded, the refusal of empty data, and that every data byte is covered by the
 * signature. The signature is 80 hex digits. Swapping its first and last 40 digits must fail, as
 * the "r and s exchanged" case shows.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "support/signed_files.h"
#include "verify_signature.h"

namespace {

const std::string data = "url=http://127.0.0.1:8080/bases/\n";

bool verify(const std::string& bytes, const std::string& signature)
{
    return verify_signature(bytes.data(), bytes.size(), signature);
}

TEST(VerifySignature, SignatureText)
{
    const std::string good = test::sign_text(data);
    // 80 hex digits decode to 40 bytes.
    ASSERT_EQ(good.size(), 80u);
    std::string lower = good;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::string mixed = good;
    // Every even-indexed digit is lowered, so upper and lower case alternate.
    for (std::size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = char(std::tolower(static_cast<unsigned char>(mixed[i])));

    struct text_case {
        const char* label;
        std::string signature;
        bool valid;
    };
    // The cases pin down the decoding. Extra digits after the first 80 are ignored only if their
    // count is even. A non-hex digit reads as 0, so replacing digit 78 with x still verifies
    // exactly when that digit was already '0'.
    const text_case cases[] = {
        {"as signed", good, true},
        {"lower case", lower, true},
        {"mixed case", mixed, true},
        {"empty", "", false},
        {"odd length", good.substr(0, 79), false},
        {"39 bytes", good.substr(0, 78), false},
        {"two digits more: bytes after the fortieth are not read", good + "00", true},
        {"many digits more", good + "DEADBEEF0123456789", true},
        {"odd number of digits more: undecodable", good + "0", false},
        {"a non-hex digit counts as 0", good.substr(0, 78) + "x" + good.substr(79), good[78] == '0'},
        {"r and s exchanged", good.substr(40) + good.substr(0, 40), false},
    };
    for (const text_case& c : cases)
        EXPECT_EQ(verify(data, c.signature), c.valid) << c.label;
}

TEST(VerifySignature, EmptyDataIsNeverValid)
{
    // Whatever the text: even a signature that would verify over no bytes is refused.
    const std::string over_nothing = test::sign_text("");
    EXPECT_FALSE(verify_signature("", 0, over_nothing));
    // A null pointer with zero length is refused as well, whatever signature is given.
    EXPECT_FALSE(verify_signature(nullptr, 0, test::sign_text(data)));
}

TEST(VerifySignature, CoveredBytes)
{
    const std::string good = test::sign_text(data);
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::string changed = data;
        // Each byte in turn is raised by one, and every such change must break the signature.
        changed[i] = char(changed[i] + 1);
        EXPECT_FALSE(verify(changed, good)) << "byte " << i;
    }
    // Dropping the last byte or adding one must also fail, so the length is covered too.
    EXPECT_FALSE(verify(data.substr(0, data.size() - 1), good));
    EXPECT_FALSE(verify(data + "\n", good));
    EXPECT_TRUE(verify(data, good));
}

TEST(VerifySignature, LongDataAcrossManyBlocks)
{
    // 1 << 20 bytes is 16384 blocks of 64 bytes. Flipping one bit in the middle must still be
    // caught.
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 131 + (i >> 9));
    const std::string good = test::sign_text(big);
    EXPECT_TRUE(verify(big, good));
    big[big.size() / 2] ^= 1;
    EXPECT_FALSE(verify(big, good));
}

} // namespace
