/*
 * Checks the SHA-0 routines from sha0.h against fixed digests, and checks that the streaming
 * interface gives the same digest however the input is split. Each test makes a context with
 * sha0_init, feeds it through one or more sha0_update calls and closes it with sha0_final. It then
 * reads the state words, which digest_text turns into text, so a mismatch prints as readable hex.
 * The one-call sha0_hash is checked against the same streamed result.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "sha0.h"

namespace {

// The state words in FIPS order, as upper-case hex groups.
std::string digest_text(const sha0_ctx& ctx)
{
    std::string text;
    for (uint32_t word : ctx.state) {
        // Eight hex digits, an optional leading space and the terminating null fill exactly ten
        // bytes.
        char group[10];
        // The separator goes only before the second and later words, so the text looks like
        // "0164B8A9 14CD2A5E ..." with no trailing space.
        std::snprintf(group, sizeof group, "%s%08X", text.empty() ? "" : " ", word);
        text += group;
    }
    return text;
}

std::string hash_text(const std::string& data)
{
    sha0_ctx ctx;
    sha0_init(&ctx);
    sha0_update(data.data(), uint32_t(data.size()), &ctx);
    sha0_final(&ctx);
    return digest_text(ctx);
}

// The label names the padding boundary that the input hits, and it is printed when that case
// fails.
struct vector_case {
    const char* label;
    std::string data;
    const char* digest;
};

TEST(Sha0, KnownDigests)
{
    // The lengths sit around the 64-byte block. 55 bytes plus the 0x80 byte plus an 8-byte length
    // is exactly 64. At 56 bytes the 0x80 lands at byte 56, word 56/4 = 14, and a second block is
    // needed. 119 and 120 are the same boundary one block later (64 + 55).
    const vector_case cases[] = {
        {"abc", "abc", "0164B8A9 14CD2A5E 74C4F7FF 082C4D97 F1EDF880"},
        {"empty: one block of padding", "", "F96CEA19 8AD1DD56 17AC084A 3D92C610 7708C0EF"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "D2516EE1 ACFA5BAF 33DFC1C4 71E43844 9EF134C8"},
        {"55 bytes: padding fits the block", std::string(55, 'a'), "0FF59F7C B9AFC10D 7ABCDC9A B8C00E0E 7B02034F"},
        {"56 bytes: 0x80 in word 14", std::string(56, 'a'), "F826F1DB 56DDB270 E25F21A7 A40C4163 B51C47FF"},
        {"63 bytes: 0x80 in word 15", std::string(63, 'a'), "61191ABB FDB5D1C7 7BCEAE55 6DE82B39 BFBFCB9A"},
        {"64 bytes", std::string(64, 'a'), "63813911 34B901DB 7A5A0369 9339BCA3 1C409DDE"},
        {"119 bytes", std::string(119, 'a'), "86683A32 4CEDC63B EF20D642 5CB1680E 4054CF57"},
        {"120 bytes", std::string(120, 'a'), "451FA4E8 32121C06 DA75B5A4 D4BCF705 A1DEEC9C"},
        {"a million bytes", std::string(1000000, 'a'), "3232AFFA 48628A26 653B5AAA 44541FD9 0D690603"},
    };
    for (const vector_case& c : cases)
        EXPECT_EQ(hash_text(c.data), c.digest) << c.label;
}

TEST(Sha0, AnySplitGivesTheSameDigest)
{
    // Lengths around block and word boundaries, split at every point, also in
    // three pieces, so that the byte path and the whole-block path meet anywhere.
    std::string data;
    // Because 37 is odd, i*37+11 takes 256 different values mod 256. So all 200 bytes differ, and
    // a byte fed at the wrong position changes the digest.
    for (int i = 0; i < 200; ++i)
        data += char(i * 37 + 11);
    for (std::size_t length : {1u, 3u, 4u, 5u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
        const std::string whole = hash_text(data.substr(0, length));
        for (std::size_t cut = 0; cut <= length; ++cut) {
            // The second cut is the midpoint of what is left. For length 65 and cut 10 it gives
            // second = 10 + 55/2 = 37, so the pieces are 10, 27, 0 and 28 bytes.
            const std::size_t second = cut + (length - cut) / 2;
            sha0_ctx ctx;
            sha0_init(&ctx);
            sha0_update(data.data(), uint32_t(cut), &ctx);
            sha0_update(data.data() + cut, uint32_t(second - cut), &ctx);
            // A zero-length update between pieces must leave the buffered state untouched.
            sha0_update(data.data() + second, 0, &ctx);
            sha0_update(data.data() + second, uint32_t(length - second), &ctx);
            sha0_final(&ctx);
            // ASSERT stops the test at the first failing split instead of reporting every later
            // cut too.
            ASSERT_EQ(digest_text(ctx), whole) << "length " << length << " cut " << cut;
        }
    }
}

TEST(Sha0, ByteByByteOverManyBlocksMatchesOneCall)
{
    // 10*64+17 = 657 bytes: ten full blocks and a 17-byte tail.
    std::string data(10 * 64 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = char(i ^ (i >> 3));
    sha0_ctx ctx;
    sha0_init(&ctx);
    // One byte per call, so every block is assembled entirely by the byte-by-byte path.
    for (char c : data)
        sha0_update(&c, 1, &ctx);
    sha0_final(&ctx);
    EXPECT_EQ(digest_text(ctx), hash_text(data));

    sha0_ctx whole;
    sha0_hash(data.data(), data.size(), &whole);
    EXPECT_EQ(digest_text(whole), hash_text(data));
}

} // namespace
