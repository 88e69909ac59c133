/*
 * Tests a DSA verifier that computes on little-endian arrays of 16-bit digits, using OpenSSL
 * BIGNUM as the reference. The DsaTest fixture holds the domain moduli p and q both as BIGNUMs and
 * as digit arrays. Free helpers convert between little-endian bytes, digit arrays and BIGNUMs. The
 * tests go from the building blocks (Montgomery product, inverse mod q, exponent windows, double
 * exponentiation) up to dsa_verify. At that level they check result codes, the order in which r
 * and s are read, and sensitivity to any change. They also check how the digest becomes a number,
 * tolerance of unreduced stored numbers, and freshly generated keys. Signatures and keys come from
 * the sig:: helpers.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsa.h"
#include "dsa_keys.h"
#include "support/signed_files.h"

namespace {

using sig::bn_ptr;

// Lets std::unique_ptr release a BN_CTX with BN_CTX_free.
struct ctx_deleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Reads count bytes, least significant first, into a new BIGNUM owned by the returned bn_ptr.
bn_ptr from_le(const uint8_t* bytes, std::size_t count)
{
    return bn_ptr(BN_lebin2bn(bytes, int(count), nullptr));
}

bn_ptr from_digits(const uint16_t* digits, std::size_t n)
{
    // Goes through the library's own bn_to_bytes, so the digit layout is checked against the byte
    // order from_le reads.
    std::vector<uint8_t> bytes(2 * n);
    bn_to_bytes(digits, bytes.data(), bytes.size());
    return from_le(bytes.data(), bytes.size());
}

void to_digits(const BIGNUM* bn, uint16_t* digits, std::size_t n)
{
    std::vector<uint8_t> bytes(2 * n);
    // Pads to exactly 2n bytes. BN_bn2lebinpad returns -1 when bn needs more, and the assertion
    // then returns from this function early.
    ASSERT_EQ(BN_bn2lebinpad(bn, bytes.data(), int(bytes.size())), int(bytes.size()));
    bn_from_bytes(bytes.data(), digits, bytes.size());
}

// Finds by search the odd x with m[0]·x ≡ -1 mod 2^16, the Montgomery constant. Only odd x are
// tried, since the product can be odd only if both factors are. For example, m[0] = 1 gives x =
// 0xFFFF. If m[0] is even, no x exists and 0 is returned.
uint16_t neg_inverse_of(const uint16_t* m)
{
    // Brute force, independent of the library's derivation.
    for (uint32_t x = 1; x < 0x10000; x += 2)
        if (uint16_t(m[0] * x) == 0xFFFF)
            return uint16_t(x);
    return 0;
}

class DsaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // p and q come from the same little-endian byte constants in both forms, so the BIGNUM and
        // digit versions describe the same numbers.
        p = from_le(dsa_p, DSA_P_BYTES);
        q = from_le(dsa_q, DSA_Q_BYTES);
        bn_from_bytes(dsa_p, p_digits, DSA_P_BYTES);
        bn_from_bytes(dsa_q, q_digits, DSA_Q_BYTES);
    }

    std::vector<uint8_t> random_bytes(std::size_t count)
    {
        std::vector<uint8_t> bytes(count);
        // Each byte is the low eight bits of one draw from the fixed-seed generator, so every run
        // sees the same operands.
        for (uint8_t& b : bytes)
            b = uint8_t(rng());
        return bytes;
    }

    // x * 2^-bits mod m
    bn_ptr unmont(const BIGNUM* x, const BIGNUM* m, int bits)
    {
        // Computes the inverse of 2^bits modulo m and multiplies x by it. That inverse exists only
        // when m is odd. Callers pass 16n bits for a product, or 512 for results in p's Montgomery
        // form.
        bn_ptr r(BN_new()), inv(BN_new()), two_k(BN_new());
        BN_set_bit(two_k.get(), bits);
        BN_mod_inverse(inv.get(), two_k.get(), m, bn_ctx.get());
        BN_mod_mul(r.get(), x, inv.get(), m, bn_ctx.get());
        return r;
    }

    static sha0_ctx digest_of(const std::string& text)
    {
        sha0_ctx ctx;
        // The verifier reads the digest through the state words of this context, as the
        // digest-number tests below show.
        sha0_hash(text.data(), text.size(), &ctx);
        return ctx;
    }

    // Scratch space for the BIGNUM reference calls. The generator seed is fixed, so every run is
    // repeatable.
    std::unique_ptr<BN_CTX, ctx_deleter> bn_ctx{BN_CTX_new()};
    bn_ptr p, q;
    uint16_t p_digits[DSA_P_DIGITS];
    uint16_t q_digits[DSA_Q_DIGITS];
    std::mt19937 rng{20260101};
};

TEST_F(DsaTest, MontgomeryProductMatchesBignum)
{
    struct modulus {
        const BIGNUM* m;
        const uint16_t* digits;
        std::size_t n;
    };
    for (const modulus& mod : {modulus{p.get(), p_digits, DSA_P_DIGITS}, modulus{q.get(), q_digits, DSA_Q_DIGITS}}) {
        // Runs 200 random operand pairs for each modulus. bn_mont_mul must return a value
        // congruent to a·b·2^(-16n) mod m.
        const uint16_t m_inv = neg_inverse_of(mod.digits);
        for (int round = 0; round < 200; ++round) {
            // Operands anywhere below 2^(16n), the extremes included.
            std::vector<uint8_t> a = random_bytes(2 * mod.n), b = random_bytes(2 * mod.n);
            // Round 0 uses all ones in both operands, the largest value that fits in n digits.
            // Round 1 uses a zero operand. Operands are not reduced below m first.
            if (round == 0)
                std::fill(a.begin(), a.end(), 0xFF), std::fill(b.begin(), b.end(), 0xFF);
            if (round == 1)
                std::fill(a.begin(), a.end(), 0);
            // The buffers are sized for p's digit count. Each call uses only the first mod.n
            // digits.
            uint16_t ad[DSA_P_DIGITS], bd[DSA_P_DIGITS], out[DSA_P_DIGITS];
            bn_from_bytes(a.data(), ad, a.size());
            bn_from_bytes(b.data(), bd, b.size());
            bn_mont_mul(ad, bd, out, mod.digits, m_inv, mod.n);

            bn_ptr expected(BN_new()), got(BN_new());
            BN_mod_mul(expected.get(), from_le(a.data(), a.size()).get(), from_le(b.data(), b.size()).get(), mod.m,
                       bn_ctx.get());
            expected = unmont(expected.get(), mod.m, int(16 * mod.n));
            // The output is reduced with BN_nnmod before the comparison, so it only has to be
            // congruent to the reference, not already below m.
            BN_nnmod(got.get(), from_digits(out, mod.n).get(), mod.m, bn_ctx.get());
            ASSERT_EQ(BN_cmp(got.get(), expected.get()), 0) << "round " << round << " n " << mod.n;
        }
    }
}

TEST_F(DsaTest, InverseModQ)
{
    // The inputs are 1, q - 1 and up to 200 random values in [1, q). A random zero is skipped
    // because zero has no inverse. Each result must be below q and multiply with its input to 1
    // mod q.
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<uint8_t> one(DSA_Q_BYTES, 0);
    one[0] = 1;
    inputs.push_back(one);
    bn_ptr q_minus_1(BN_dup(q.get()));
    BN_sub_word(q_minus_1.get(), 1);
    std::vector<uint8_t> top(DSA_Q_BYTES);
    BN_bn2lebinpad(q_minus_1.get(), top.data(), DSA_Q_BYTES);
    inputs.push_back(top);
    for (int i = 0; i < 200; ++i) {
        bn_ptr s(BN_new());
        BN_rand_range(s.get(), q.get());
        if (BN_is_zero(s.get()))
            continue;
        std::vector<uint8_t> bytes(DSA_Q_BYTES);
        BN_bn2lebinpad(s.get(), bytes.data(), DSA_Q_BYTES);
        inputs.push_back(bytes);
    }
    for (const std::vector<uint8_t>& s : inputs) {
        uint16_t w[DSA_Q_DIGITS];
        bn_inverse_mod_q(s.data(), w);
        bn_ptr wn = from_digits(w, DSA_Q_DIGITS), product(BN_new());
        ASSERT_LT(BN_cmp(wn.get(), q.get()), 0);
        BN_mod_mul(product.get(), wn.get(), from_le(s.data(), s.size()).get(), q.get(), bn_ctx.get());
        ASSERT_TRUE(BN_is_one(product.get())) << sig::to_hex(s.data(), s.size());
    }
}

TEST_F(DsaTest, NextWindow)
{
    struct window_case {
        uint64_t exponent;  // 40 bits
        int width;
        int start;
        bool found;
        int pos;
        int index;
    };
    // bn_next_window scans down from below pos for the highest set bit, takes up to width bits
    // from there, and drops trailing zeros so the window is odd. pos becomes the window's lowest
    // bit and index becomes value >> 1. Example: 0xB000000000 with width 5 reads 10110 from bit
    // 39, trims it to 1011 = 11 with its low bit at 36, and gives index 5. It returns false when
    // no bit is set below pos.
    const window_case cases[] = {
        {0, 5, 40, false, -1, 0},
        {1, 5, 40, true, 0, 0},                     // value 1
        {0x8000000000ull, 5, 40, true, 39, 0},      // lone top bit
        {0xB000000000ull, 5, 40, true, 36, 5},      // 1011 0 -> 1011 = 11
        {0xFF00000000ull, 5, 40, true, 35, 15},     // 11111 = 31
        {0xFF00000000ull, 2, 40, true, 38, 1},      // 11 = 3
        {0x0000000006ull, 5, 40, true, 1, 1},       // 110 -> 11 = 3 at bit 1
        {0x0000000005ull, 2, 40, true, 2, 0},       // top bit 2, next bit 0 out of width: value 1
        {0x0000000005ull, 2, 2, true, 0, 0},        // below position 2: bit 0
        {0x8000000001ull, 5, 39, true, 0, 0},       // bits at or above the position are passed
    };
    for (const window_case& c : cases) {
        uint8_t bytes[5];
        for (int i = 0; i < 5; ++i)
            bytes[i] = uint8_t(c.exponent >> (8 * i));
        // index starts at -7, a value bn_next_window never gives, so a found case that does not
        // write index would fail.
        int pos = c.start, index = -7;
        EXPECT_EQ(bn_next_window(bytes, &pos, &index, c.width), c.found) << std::hex << c.exponent;
        if (c.found) {
            EXPECT_EQ(pos, c.pos) << std::hex << c.exponent;
            EXPECT_EQ(index, c.index) << std::hex << c.exponent;
        }
    }
}

TEST_F(DsaTest, MultiExponentiationMatchesBignum)
{
    const sig::dsa_key_t& key = test::dev_key();
    // The y table as dsa_verify builds it, from BIGNUM: y_k and y_k^3 in Montgomery form.
    uint16_t y_table[8 * DSA_P_DIGITS];
    bn_ptr yk(BN_dup(key.y.get())), t(BN_new());
    for (int k = 0; k < 4; ++k) {
        for (int power = 1; power <= 3; power += 2) {
            BN_set_word(t.get(), unsigned(power));
            BN_mod_exp(t.get(), yk.get(), t.get(), p.get(), bn_ctx.get());
            BN_lshift(t.get(), t.get(), 512);
            BN_mod(t.get(), t.get(), p.get(), bn_ctx.get());
            to_digits(t.get(), y_table + (2 * k + power / 2) * DSA_P_DIGITS, DSA_P_DIGITS);
        }
        // Forty squarings turn y_k into y_(k+1), so the four entries cover the four 40-bit slices
        // of a 160-bit exponent.
        for (int i = 0; i < 40; ++i)
            BN_mod_sqr(yk.get(), yk.get(), p.get(), bn_ctx.get());
    }
    for (int round = 0; round < 60; ++round) {
        std::vector<uint8_t> u1 = random_bytes(DSA_Q_BYTES), u2 = random_bytes(DSA_Q_BYTES);
        // The edge rounds are both exponents zero (result 1), u1 zero, u2 all ones, and u1 = 1
        // with u2 = 0 (result g). The g side comes from inside bn_multi_exp_mod_p, since only the
        // y table is passed.
        if (round == 0)
            std::fill(u1.begin(), u1.end(), 0), std::fill(u2.begin(), u2.end(), 0);
        if (round == 1)
            std::fill(u1.begin(), u1.end(), 0);
        if (round == 2)
            std::fill(u2.begin(), u2.end(), 0xFF);
        if (round == 3)
            std::fill(u1.begin(), u1.end(), 0), u1[0] = 1, std::fill(u2.begin(), u2.end(), 0);
        uint16_t acc[DSA_P_DIGITS];
        bn_multi_exp_mod_p(acc, u1.data(), y_table, u2.data());

        bn_ptr expected(BN_new()), part(BN_new());
        BN_mod_exp(expected.get(), key.g.get(), from_le(u1.data(), u1.size()).get(), p.get(), bn_ctx.get());
        BN_mod_exp(part.get(), key.y.get(), from_le(u2.data(), u2.size()).get(), p.get(), bn_ctx.get());
        BN_mod_mul(expected.get(), expected.get(), part.get(), p.get(), bn_ctx.get());
        // acc is in Montgomery form with R = 2^512. unmont brings it back before it is compared
        // with g^u1·y^u2 mod p.
        bn_ptr got = unmont(from_digits(acc, DSA_P_DIGITS).get(), p.get(), 512);
        ASSERT_EQ(BN_cmp(got.get(), expected.get()), 0) << "round " << round;
    }
}

TEST_F(DsaTest, ResultCodesAndTheOrderOfRAndS)
{
    const sha0_ctx digest = digest_of("mirror list body");
    uint8_t valid[DSA_SIGNATURE_BYTES];
    sig::sign_digest(test::dev_key(), digest, valid);
    ASSERT_EQ(dsa_verify(PublicKey, valid, &digest), DSA_VALID);

    std::vector<uint8_t> zero(DSA_Q_BYTES, 0), ones(DSA_Q_BYTES, 0xFF), one(DSA_Q_BYTES, 0);
    one[0] = 1;
    std::vector<uint8_t> q_bytes(dsa_q, dsa_q + DSA_Q_BYTES), q_minus_1 = q_bytes;
    q_minus_1[0] = uint8_t(q_minus_1[0] - 1);  // q is odd: no borrow
    // A signature is r followed by s, each DSA_Q_BYTES long and least significant byte first.
    const std::vector<uint8_t> r(valid, valid + DSA_Q_BYTES), s(valid + DSA_Q_BYTES, valid + DSA_SIGNATURE_BYTES);

    struct code_case {
        const char* label;
        std::vector<uint8_t> r, s;
        uint32_t code;
    };
    // From these cases: zero gives DSA_ERR_ZERO, any value of q or more gives DSA_ERR_RANGE, and
    // in-range wrong values give DSA_ERR_MISMATCH. Because r = 0 with s = q reports ZERO, and r =
    // q with s = 0 reports RANGE, r is checked completely before s is looked at.
    const code_case cases[] = {
        {"valid", r, s, DSA_VALID},
        {"r = q", q_bytes, s, DSA_ERR_RANGE},
        {"r = q - 1 passes the range check", q_minus_1, s, DSA_ERR_MISMATCH},
        {"r = 2^160 - 1", ones, s, DSA_ERR_RANGE},
        {"r = 0", zero, s, DSA_ERR_ZERO},
        {"r = 0, s = q: r first", zero, q_bytes, DSA_ERR_ZERO},
        {"r = q, s = 0: r first", q_bytes, zero, DSA_ERR_RANGE},
        {"s = 0", r, zero, DSA_ERR_ZERO},
        {"s = q", r, q_bytes, DSA_ERR_RANGE},
        {"s = 2^160 - 1", r, ones, DSA_ERR_RANGE},
        {"s = q - 1", r, q_minus_1, DSA_ERR_MISMATCH},
        {"r = s = 1", one, one, DSA_ERR_MISMATCH},
    };
    for (const code_case& c : cases) {
        uint8_t signature[DSA_SIGNATURE_BYTES];
        std::memcpy(signature, c.r.data(), DSA_Q_BYTES);
        std::memcpy(signature + DSA_Q_BYTES, c.s.data(), DSA_Q_BYTES);
        EXPECT_EQ(dsa_verify(PublicKey, signature, &digest), c.code) << c.label;
    }
}

TEST_F(DsaTest, SIsNotReadWhenRIsOutOfRange)
{
    // r just before an inaccessible page: reading s would fault.
    const long page = ::sysconf(_SC_PAGESIZE);
    // The second page is made inaccessible, and r is placed so its last byte is the last byte of
    // the first page. Any read of s would then fault. Getting RANGE and then ZERO back without a
    // crash shows s is never read when r already fails.
    void* map = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(::mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
    uint8_t* r = static_cast<uint8_t*>(map) + page - DSA_Q_BYTES;
    const sha0_ctx digest = digest_of("x");

    std::memcpy(r, dsa_q, DSA_Q_BYTES);
    EXPECT_EQ(dsa_verify(PublicKey, r, &digest), DSA_ERR_RANGE);
    std::memset(r, 0, DSA_Q_BYTES);
    EXPECT_EQ(dsa_verify(PublicKey, r, &digest), DSA_ERR_ZERO);
    ::munmap(map, 2 * page);
}

TEST_F(DsaTest, AnyChangeGivesMismatch)
{
    const std::string message = "[TavikUpdateList]\n[1]\n+timestamp, 00, 0\n";
    const sha0_ctx digest = digest_of(message);
    uint8_t valid[DSA_SIGNATURE_BYTES];
    sig::sign_digest(test::dev_key(), digest, valid);
    ASSERT_EQ(dsa_verify(PublicKey, valid, &digest), DSA_VALID);

    for (std::size_t i = 0; i < message.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            std::string changed = message;
            changed[i] = char(changed[i] ^ (1 << bit));
            const sha0_ctx other = digest_of(changed);
            ASSERT_EQ(dsa_verify(PublicKey, valid, &other), DSA_ERR_MISMATCH) << i << ":" << bit;
        }
    EXPECT_EQ(dsa_verify(PublicKey, valid, &digest), DSA_VALID);
    const sha0_ctx longer = digest_of(message + "\n");
    EXPECT_EQ(dsa_verify(PublicKey, valid, &longer), DSA_ERR_MISMATCH);

    // r or s changed but kept in range (the top byte lowered keeps it below q).
    for (std::size_t i = 0; i < DSA_SIGNATURE_BYTES; ++i) {
        uint8_t changed[DSA_SIGNATURE_BYTES];
        std::memcpy(changed, valid, sizeof changed);
        // Indexes DSA_Q_BYTES - 1 and 2·DSA_Q_BYTES - 1 are the most significant bytes of r and s.
        // A zero there becomes 1, since shifting it would change nothing.
        if (i % DSA_Q_BYTES == DSA_Q_BYTES - 1)
            changed[i] = uint8_t(changed[i] == 0 ? 1 : changed[i] >> 1);
        else
            changed[i] ^= uint8_t(1u << (i % 8));
        ASSERT_EQ(dsa_verify(PublicKey, changed, &digest), DSA_ERR_MISMATCH) << "byte " << i;
    }
}

TEST_F(DsaTest, DigestNumberOfQOrMoreVerifiesAsItsRemainder)
{
    // N = q + 5 and N = 5 are the same number modulo q.
    sha0_ctx big = digest_of("x"), small = big;
    // Word i of the state takes bytes 4i..4i+3 least significant first, so state[0] is the lowest
    // word. One digest spells q + 5, which is checked to be 160 bits, and the other spells 5. A
    // signature made for 5 verifies for both, so the digest number is reduced mod q. Changing 5 to
    // 6 breaks it.
    bn_ptr n(BN_dup(q.get()));
    BN_add_word(n.get(), 5);
    ASSERT_EQ(BN_num_bits(n.get()), 160);
    uint8_t bytes[DSA_Q_BYTES];
    BN_bn2lebinpad(n.get(), bytes, DSA_Q_BYTES);
    for (int i = 0; i < 5; ++i) {
        big.state[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                       uint32_t(bytes[4 * i + 3]) << 24;
        small.state[i] = i == 0 ? 5 : 0;
    }
    uint8_t signature[DSA_SIGNATURE_BYTES];
    sig::sign_digest(test::dev_key(), small, signature);
    EXPECT_EQ(dsa_verify(PublicKey, signature, &small), DSA_VALID);
    EXPECT_EQ(dsa_verify(PublicKey, signature, &big), DSA_VALID);
    small.state[0] = 6;
    EXPECT_EQ(dsa_verify(PublicKey, signature, &small), DSA_ERR_MISMATCH);
}

TEST_F(DsaTest, DigestNumberIsTheStateWordsLittleEndian)
{
    // Signed independently by OpenSSL over the digest number of "abc" written
    // big-endian, most significant word first: F1EDF880 ... 0164B8A9.
    const sig::dsa_key_t& key = test::dev_key();
    const uint8_t n_be[DSA_Q_BYTES] = {0xF1, 0xED, 0xF8, 0x80, 0x08, 0x2C, 0x4D, 0x97, 0x74, 0xC4,
                                       0xF7, 0xFF, 0x14, 0xCD, 0x2A, 0x5E, 0x01, 0x64, 0xB8, 0xA9};
    // Builds a DSA signature by hand: r = (g^k mod p) mod q and s = k^-1·(x·r + n) mod q, with n
    // read big-endian from n_be. Both are then stored least significant byte first.
    bn_ptr n(BN_bin2bn(n_be, sizeof n_be, nullptr)), k(BN_new()), r(BN_new()), s(BN_new()), t(BN_new());
    BN_rand_range(k.get(), q.get());
    BN_mod_exp(r.get(), key.g.get(), k.get(), p.get(), bn_ctx.get());
    BN_mod(r.get(), r.get(), q.get(), bn_ctx.get());
    BN_mod_mul(t.get(), key.x.get(), r.get(), q.get(), bn_ctx.get());
    BN_mod_add(t.get(), t.get(), n.get(), q.get(), bn_ctx.get());
    BN_mod_inverse(s.get(), k.get(), q.get(), bn_ctx.get());
    BN_mod_mul(s.get(), s.get(), t.get(), q.get(), bn_ctx.get());
    uint8_t signature[DSA_SIGNATURE_BYTES];
    BN_bn2lebinpad(r.get(), signature, DSA_Q_BYTES);
    BN_bn2lebinpad(s.get(), signature + DSA_Q_BYTES, DSA_Q_BYTES);

    const sha0_ctx abc = digest_of("abc");
    EXPECT_EQ(dsa_verify(PublicKey, signature, &abc), DSA_VALID);
    // The FIPS digest byte string read as one big-endian number is another number.
    sha0_ctx reversed = abc;
    // Reversing the five words gives a different number and therefore MISMATCH. Together with the
    // valid result above, this fixes state[0] as the least significant word.
    for (int i = 0; i < 5; ++i)
        reversed.state[i] = abc.state[4 - i];
    EXPECT_EQ(dsa_verify(PublicKey, signature, &reversed), DSA_ERR_MISMATCH);
}

TEST_F(DsaTest, UnreducedTableAndKeyNumbersGiveTheSameResults)
{
    // Every number x that allows it is stored as x + p, still below 2^512.
    bn_ptr limit(BN_new()), x(BN_new());
    BN_set_bit(limit.get(), 512);
    // Adds p to each DSA_P_BYTES chunk when the sum stays below 2^512, and copies the chunk
    // unchanged otherwise. It returns how many chunks changed. The verifier has to give the same
    // answers on both forms, so it cannot rely on stored numbers being below p.
    auto unreduce = [&](const uint8_t* in, uint8_t* out, std::size_t count) {
        int changed = 0;
        for (std::size_t off = 0; off < count; off += DSA_P_BYTES) {
            BN_lebin2bn(in + off, DSA_P_BYTES, x.get());
            BN_add(x.get(), x.get(), p.get());
            if (BN_cmp(x.get(), limit.get()) < 0) {
                BN_bn2lebinpad(x.get(), out + off, DSA_P_BYTES);
                ++changed;
            } else {
                std::memcpy(out + off, in + off, DSA_P_BYTES);
            }
        }
        return changed;
    };
    std::vector<uint8_t> g_table(DSA_G_TABLE_BYTES), key(DSA_PUBLIC_KEY_BYTES);
    // At least one number in the built-in g table must have room above it, or the unreduced table
    // would equal the original.
    ASSERT_GT(unreduce(dsa_g_table, g_table.data(), DSA_G_TABLE_BYTES), 0);
    // A fresh key on the same domain, drawn until some of its numbers leave room above p.
    sig::dsa_key_t fresh;
    // Up to 64 fresh keys are drawn until unreduce changes at least one of the key's numbers. The
    // assertion after the loop fails if none did.
    uint8_t fresh_key[DSA_PUBLIC_KEY_BYTES];
    int key_changed = 0;
    for (int attempt = 0; attempt < 64 && key_changed == 0; ++attempt) {
        fresh = sig::generate_key(test::dev_key());
        sig::public_key_bytes(fresh, fresh_key);
        key_changed = unreduce(fresh_key, key.data(), DSA_PUBLIC_KEY_BYTES);
    }
    ASSERT_GT(key_changed, 0);

    for (int round = 0; round < 20; ++round) {
        const sha0_ctx digest = digest_of("message " + std::to_string(round));
        uint8_t signature[DSA_SIGNATURE_BYTES];
        sig::sign_digest(fresh, digest, signature);
        // Odd rounds flip a bit in byte 3 of r, so they expect MISMATCH. All four pairings of
        // reduced and unreduced table and key must agree.
        if (round % 2 == 1)
            signature[3] ^= 0x10;
        const uint32_t expected = round % 2 == 0 ? DSA_VALID : DSA_ERR_MISMATCH;
        ASSERT_EQ(dsa_verify_with_table(dsa_g_table, fresh_key, signature, &digest), expected);
        ASSERT_EQ(dsa_verify_with_table(g_table.data(), fresh_key, signature, &digest), expected);
        ASSERT_EQ(dsa_verify_with_table(dsa_g_table, key.data(), signature, &digest), expected);
        ASSERT_EQ(dsa_verify_with_table(g_table.data(), key.data(), signature, &digest), expected);
    }
}

TEST_F(DsaTest, FreshKeysRoundTrip)
{
    for (int round = 0; round < 4; ++round) {
        const sig::dsa_key_t key = sig::generate_key(test::dev_key());
        uint8_t public_key[DSA_PUBLIC_KEY_BYTES];
        sig::public_key_bytes(key, public_key);
        // The data is 1 to 3000 random bytes. A signature from a generated key must verify under
        // that key's public bytes and fail under the built-in PublicKey.
        const std::vector<uint8_t> data = random_bytes(1 + rng() % 3000);
        sha0_ctx digest;
        sha0_hash(data.data(), data.size(), &digest);
        uint8_t signature[DSA_SIGNATURE_BYTES];
        sig::sign_digest(key, digest, signature);
        EXPECT_EQ(dsa_verify(public_key, signature, &digest), DSA_VALID);
        // The same signature under the built-in key does not verify.
        EXPECT_EQ(dsa_verify(PublicKey, signature, &digest), DSA_ERR_MISMATCH);
    }
}

} // namespace
