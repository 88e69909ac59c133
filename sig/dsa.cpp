#include "dsa.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// -m^-1 mod 2^16 from the lowest digit of an odd modulus. An odd m0 is its own
// inverse to 3 bits; each Newton step doubles the correct bits.
uint16_t neg_inverse(uint16_t m0)
{
    uint32_t inv = m0;  // correct to 3 bits for odd m0
    for (int i = 0; i < 4; ++i)
        inv = (inv * (2u - m0 * inv)) & 0xFFFFu;
    return uint16_t((0x10000u - inv) & 0xFFFFu);
}

bool is_zero(const uint16_t* a, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != 0)
            return false;
    return true;
}

// a < b, compared from the most significant digit down.
bool is_less(const uint16_t* a, const uint16_t* b, std::size_t n)
{
    for (std::size_t i = n; i-- > 0;)
        if (a[i] != b[i])
            return a[i] < b[i];
    return false;
}

uint32_t check_range(const uint16_t* x, const uint16_t* q)
{
    if (!is_less(x, q, DSA_Q_DIGITS))
        return DSA_ERR_RANGE;
    if (is_zero(x, DSA_Q_DIGITS))
        return DSA_ERR_ZERO;
    return DSA_VALID;
}

// Working size of the Euclidean numbers: one digit of headroom over q.
constexpr std::size_t EU = DSA_Q_DIGITS + 1;

int bit_length(const uint16_t* a)
{
    for (int i = int(EU) - 1; i >= 0; --i)
        if (a[i] != 0) {
            int bits = 16 * i;
            for (uint32_t d = a[i]; d != 0; d >>= 1)
                ++bits;
            return bits;
        }
    return 0;
}

// out = a << shift, truncated to EU digits; out is a buffer other than a.
void shift_left(const uint16_t* a, int shift, uint16_t* out)
{
    const std::size_t digits = std::min(std::size_t(shift) / 16, EU);
    const unsigned bits = unsigned(shift) % 16;
    std::fill(out, out + digits, uint16_t(0));
    // Each digit moves up whole, taking in the bits its lower neighbour pushed out.
    uint32_t carry = 0;
    for (std::size_t j = 0; digits + j < EU; ++j) {
        const uint32_t moved = uint32_t(a[j]) << bits | carry;
        out[digits + j] = uint16_t(moved);
        carry = moved >> 16;
    }
}

void add(uint16_t* a, const uint16_t* b, std::size_t n)
{
    uint32_t carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
        carry += uint32_t(a[i]) + b[i];
        a[i] = uint16_t(carry);
        carry >>= 16;
    }
}

// a -= b over n digits; returns the borrow out of the top digit.
uint32_t sub_borrow(uint16_t* a, const uint16_t* b, std::size_t n)
{
    uint32_t borrow = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t d = uint32_t(a[i]) - b[i] - borrow;
        a[i] = uint16_t(d);
        borrow = (d >> 16) & 1u;
    }
    return borrow;
}

bool is_one(const uint16_t* a)
{
    return a[0] == 1 && is_zero(a + 1, EU - 1);
}

} // namespace

void bn_from_bytes(const uint8_t* bytes, uint16_t* digits, std::size_t byte_count)
{
    for (std::size_t i = 0; i + 1 < byte_count; i += 2)
        digits[i / 2] = uint16_t(bytes[i] | bytes[i + 1] << 8);
    if (byte_count % 2 != 0)
        digits[byte_count / 2] = bytes[byte_count - 1];
}

void bn_to_bytes(const uint16_t* digits, uint8_t* bytes, std::size_t byte_count)
{
    for (std::size_t i = 0; i < byte_count; ++i)
        bytes[i] = uint8_t(digits[i / 2] >> (8 * (i % 2)));
}

void bn_sub(uint16_t* a, const uint16_t* b, std::size_t n)
{
    sub_borrow(a, b, n);
}

void bn_mont_mul(const uint16_t* a, const uint16_t* b, uint16_t* out, const uint16_t* modulus,
                 uint16_t m_inv, std::size_t n)
{
    // Two digits above n: the sum before the division by 2^16 may reach 2^(16n+17).
    // Every product-plus-carry below stays within 32 bits:
    // (2^16-1) + (2^16-1)^2 + (2^16-1) = 2^32 - 1.
    uint16_t t[DSA_P_DIGITS + 2] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t bi = b[i];
        uint32_t carry = 0;
        for (std::size_t j = 0; j < n; ++j) {
            carry += t[j] + a[j] * bi;
            t[j] = uint16_t(carry);
            carry >>= 16;
        }
        carry += t[n];
        t[n] = uint16_t(carry);
        t[n + 1] = uint16_t(t[n + 1] + (carry >> 16));

        const uint32_t u = uint16_t(t[0] * uint32_t(m_inv));
        carry = 0;
        for (std::size_t j = 0; j < n; ++j) {
            carry += t[j] + u * modulus[j];
            t[j] = uint16_t(carry);
            carry >>= 16;
        }
        carry += t[n];
        t[n] = uint16_t(carry);
        t[n + 1] = uint16_t(t[n + 1] + (carry >> 16));

        // t[0] is now 0: divide by 2^16.
        for (std::size_t j = 0; j <= n; ++j)
            t[j] = t[j + 1];
        t[n + 1] = 0;
    }
    while (t[n] != 0)
        t[n] = uint16_t(t[n] - sub_borrow(t, modulus, n));
    std::memcpy(out, t, n * sizeof(uint16_t));
}

void bn_mont_reduce(uint16_t* t, const uint16_t* modulus, uint16_t m_inv, std::size_t t_len,
                    std::size_t m_len, std::size_t steps)
{
    for (std::size_t step = 0; step < steps; ++step) {
        const uint32_t u = uint16_t(t[0] * uint32_t(m_inv));
        uint32_t carry = 0;
        std::size_t j = 0;
        for (; j < m_len; ++j) {
            carry += t[j] + u * modulus[j];
            t[j] = uint16_t(carry);
            carry >>= 16;
        }
        for (; j < t_len; ++j) {
            carry += t[j];
            t[j] = uint16_t(carry);
            carry >>= 16;
        }
        // The carry out of the top digit becomes the top digit after the shift.
        for (j = 0; j + 1 < t_len; ++j)
            t[j] = t[j + 1];
        t[t_len - 1] = uint16_t(carry);
    }
}

bool bn_next_window(const uint8_t* exponent, int* bit_pos, int* index, int width)
{
    auto bit = [exponent](int b) { return (exponent[b >> 3] >> (b & 7)) & 1; };
    int top = *bit_pos - 1;
    while (top >= 0 && !bit(top))
        --top;
    if (top < 0) {
        *bit_pos = -1;
        return false;
    }
    int low = top - width + 1;
    if (low < 0)
        low = 0;
    while (!bit(low))
        ++low;
    int value = 0;
    for (int b = top; b >= low; --b)
        value = value << 1 | bit(b);
    *bit_pos = low;
    *index = (value - 1) / 2;
    return true;
}

void bn_inverse_mod_q(const uint8_t* s, uint16_t* w)
{
    // Extended Euclid on (q, s), the quotient taken one bit at a time by
    // shift and subtract. Cofactor magnitudes: big_c * s = -+big, small_c * s = +-small
    // (mod q); the sign of the smaller number's cofactor alternates each round.
    uint16_t big[EU] = {}, small[EU] = {}, big_c[EU] = {}, small_c[EU] = {};
    uint16_t tmp[EU];
    bn_from_bytes(dsa_q, big, DSA_Q_BYTES);
    bn_from_bytes(s, small, DSA_Q_BYTES);
    small_c[0] = 1;
    bool positive = true;

    while (!is_one(small)) {
        if (is_zero(small, EU)) {  // s shared a factor with q: outside the contract
            std::memset(w, 0, DSA_Q_DIGITS * sizeof(uint16_t));
            return;
        }
        for (int shift = bit_length(big) - bit_length(small); shift >= 0; --shift) {
            shift_left(small, shift, tmp);
            if (is_less(big, tmp, EU))
                continue;
            bn_sub(big, tmp, EU);
            shift_left(small_c, shift, tmp);
            add(big_c, tmp, EU);
        }
        for (std::size_t i = 0; i < EU; ++i) {
            std::swap(big[i], small[i]);
            std::swap(big_c[i], small_c[i]);
        }
        positive = !positive;
    }
    if (positive) {
        std::memcpy(w, small_c, DSA_Q_DIGITS * sizeof(uint16_t));
    } else {
        uint16_t q[EU] = {};
        bn_from_bytes(dsa_q, q, DSA_Q_BYTES);
        bn_sub(q, small_c, EU);
        std::memcpy(w, q, DSA_Q_DIGITS * sizeof(uint16_t));
    }
}

void bn_multi_exp_with_table(uint16_t* acc, const uint8_t* g_table, const uint8_t* u1,
                             const uint16_t* y_table, const uint8_t* u2)
{
    // Eight 40-bit exponents in a fixed order: a_0, b_0, a_1, b_1, ... where a_k
    // runs over the odd powers of G_k (width 5) and b_k over Y_k, Z_k (width 2).
    constexpr int EXPONENTS = 8;
    int pos[EXPONENTS], index[EXPONENTS] = {};
    const uint8_t* exponent[EXPONENTS];
    for (int e = 0; e < EXPONENTS; ++e) {
        exponent[e] = (e % 2 == 0 ? u1 : u2) + 5 * (e / 2);
        pos[e] = 40;
        bn_next_window(exponent[e], &pos[e], &index[e], e % 2 == 0 ? 5 : 2);
    }

    uint16_t p[DSA_P_DIGITS];
    bn_from_bytes(dsa_p, p, DSA_P_BYTES);
    const uint16_t p_inv = neg_inverse(p[0]);
    uint16_t entry[DSA_P_DIGITS];
    auto load_entry = [&](int e) -> const uint16_t* {
        if (e % 2 != 0)
            return y_table + (2 * (e / 2) + index[e]) * DSA_P_DIGITS;
        bn_from_bytes(g_table + (16 * (e / 2) + index[e]) * DSA_P_BYTES, entry, DSA_P_BYTES);
        return entry;
    };

    int top = -1, first = 0;
    for (int e = 0; e < EXPONENTS; ++e)
        if (pos[e] > top) {
            top = pos[e];
            first = e;
        }
    if (top < 0) {
        // Both exponents zero: the result is 1, whose Montgomery form 2^512 mod p
        // is 2^512 - p, since p lies above 2^511.
        std::memset(acc, 0, DSA_P_DIGITS * sizeof(uint16_t));
        bn_sub(acc, p, DSA_P_DIGITS);
        return;
    }
    std::memcpy(acc, load_entry(first), DSA_P_DIGITS * sizeof(uint16_t));
    bn_next_window(exponent[first], &pos[first], &index[first], first % 2 == 0 ? 5 : 2);

    for (int position = top;; --position) {
        if (position != top)
            bn_mont_mul(acc, acc, acc, p, p_inv, DSA_P_DIGITS);
        for (int e = 0; e < EXPONENTS; ++e)
            if (pos[e] == position) {
                bn_mont_mul(acc, load_entry(e), acc, p, p_inv, DSA_P_DIGITS);
                bn_next_window(exponent[e], &pos[e], &index[e], e % 2 == 0 ? 5 : 2);
            }
        if (position == 0)
            break;
    }
}

void bn_multi_exp_mod_p(uint16_t* acc, const uint8_t* u1, const uint16_t* y_table, const uint8_t* u2)
{
    bn_multi_exp_with_table(acc, dsa_g_table, u1, y_table, u2);
}

uint32_t dsa_verify_with_table(const uint8_t* g_table, const uint8_t* public_key,
                               const uint8_t* signature, const sha0_ctx* digest)
{
    uint16_t q[DSA_Q_DIGITS];
    bn_from_bytes(dsa_q, q, DSA_Q_BYTES);

    // r is settled before s is read.
    uint16_t r[DSA_Q_DIGITS], s[DSA_Q_DIGITS];
    bn_from_bytes(signature, r, DSA_Q_BYTES);
    if (uint32_t code = check_range(r, q))
        return code;
    bn_from_bytes(signature + DSA_Q_BYTES, s, DSA_Q_BYTES);
    if (uint32_t code = check_range(s, q))
        return code;

    uint16_t p[DSA_P_DIGITS];
    bn_from_bytes(dsa_p, p, DSA_P_BYTES);
    const uint16_t p_inv = neg_inverse(p[0]);
    const uint16_t q_inv = neg_inverse(q[0]);

    uint16_t y_table[8 * DSA_P_DIGITS];
    for (int k = 0; k < 4; ++k) {
        uint16_t* y = y_table + 2 * k * DSA_P_DIGITS;
        uint16_t* z = y + DSA_P_DIGITS;
        bn_from_bytes(public_key + k * DSA_P_BYTES, y, DSA_P_BYTES);
        bn_mont_mul(y, y, z, p, p_inv, DSA_P_DIGITS);
        bn_mont_mul(y, z, z, p, p_inv, DSA_P_DIGITS);
    }

    uint16_t w[DSA_Q_DIGITS];
    bn_inverse_mod_q(signature + DSA_Q_BYTES, w);

    // The digest number: the state words as one little-endian number of words.
    uint16_t n[DSA_Q_DIGITS];
    for (int i = 0; i < 5; ++i) {
        n[2 * i] = uint16_t(digest->state[i]);
        n[2 * i + 1] = uint16_t(digest->state[i] >> 16);
    }

    uint16_t r2[DSA_Q_DIGITS], t[DSA_Q_DIGITS];
    uint8_t u1[DSA_Q_BYTES], u2[DSA_Q_BYTES];
    bn_from_bytes(dsa_q_r2, r2, DSA_Q_BYTES);
    bn_mont_mul(n, w, t, q, q_inv, DSA_Q_DIGITS);
    bn_mont_mul(t, r2, t, q, q_inv, DSA_Q_DIGITS);
    bn_to_bytes(t, u1, DSA_Q_BYTES);
    bn_mont_mul(r, w, t, q, q_inv, DSA_Q_DIGITS);
    bn_mont_mul(t, r2, t, q, q_inv, DSA_Q_DIGITS);
    bn_to_bytes(t, u2, DSA_Q_BYTES);

    uint16_t acc[DSA_P_DIGITS];
    bn_multi_exp_with_table(acc, g_table, u1, y_table, u2);

    // Out of Montgomery form: v' = acc / 2^512 mod p, below p.
    bn_mont_reduce(acc, p, p_inv, DSA_P_DIGITS, DSA_P_DIGITS, DSA_P_DIGITS);
    // v' mod q: reducing by q 32 times leaves v' / 2^512 (mod q) in ten digits;
    // the product with 2^672 mod q restores the factor.
    bn_mont_reduce(acc, q, q_inv, DSA_P_DIGITS, DSA_Q_DIGITS, DSA_P_DIGITS);
    uint16_t r672[DSA_Q_DIGITS], v[DSA_Q_DIGITS];
    bn_from_bytes(dsa_q_r672, r672, DSA_Q_BYTES);
    bn_mont_mul(acc, r672, v, q, q_inv, DSA_Q_DIGITS);
    if (!is_less(v, q, DSA_Q_DIGITS))
        bn_sub(v, q, DSA_Q_DIGITS);

    return std::memcmp(v, r, sizeof v) == 0 ? DSA_VALID : DSA_ERR_MISMATCH;
}

uint32_t dsa_verify(const uint8_t* public_key, const uint8_t* signature, const sha0_ctx* digest)
{
    return dsa_verify_with_table(dsa_g_table, public_key, signature, digest);
}
