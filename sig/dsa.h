// DSA verification over 16-bit digits with Montgomery arithmetic and fixed-base
// tables. Plain functions over fixed-size stack buffers and the constant tables
// below: no classes, no exceptions, no heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sha0.h"

enum : uint32_t {
    DSA_VALID = 0,
    DSA_ERR_ZERO = 0x0707,      // r or s is zero
    DSA_ERR_RANGE = 0x7707,     // r or s is not below q
    DSA_ERR_MISMATCH = 0x0F0F,  // the computed v differs from r
};

enum : std::size_t {
    DSA_P_DIGITS = 32,  // p: 512 bits
    DSA_Q_DIGITS = 10,  // q: 160 bits
    DSA_P_BYTES = 2 * DSA_P_DIGITS,
    DSA_Q_BYTES = 2 * DSA_Q_DIGITS,
    DSA_SIGNATURE_BYTES = 2 * DSA_Q_BYTES,    // r then s
    DSA_PUBLIC_KEY_BYTES = 4 * DSA_P_BYTES,   // Y_0..Y_3
    DSA_G_TABLE_BYTES = 64 * DSA_P_BYTES,     // 16 odd powers of G_0..G_3
};

// Built-in domain parameters and key, generated from the public key file the
// build was configured with. All numbers little-endian; table and key numbers
// are Montgomery forms (x * 2^512 mod p) and may be stored as p or more.
extern const uint8_t dsa_p[DSA_P_BYTES];
extern const uint8_t dsa_q[DSA_Q_BYTES];
extern const uint8_t dsa_q_r2[DSA_Q_BYTES];    // 2^320 mod q
extern const uint8_t dsa_q_r672[DSA_Q_BYTES];  // 2^672 mod q
extern const uint8_t dsa_g_table[DSA_G_TABLE_BYTES];
extern const uint8_t PublicKey[DSA_PUBLIC_KEY_BYTES];

// signature: 40 bytes, r then s, each 20 bytes little-endian; digest: a
// finished context. Only DSA_VALID means a valid signature.
uint32_t dsa_verify(const uint8_t* public_key, const uint8_t* signature, const sha0_ctx* digest);
// The same against another generator table; dsa_verify passes dsa_g_table.
uint32_t dsa_verify_with_table(const uint8_t* g_table, const uint8_t* public_key,
                               const uint8_t* signature, const sha0_ctx* digest);

// The arithmetic underneath. Numbers are arrays of 16-bit digits, least
// significant first; Montgomery results are reduced below 2^(16n) only.
void bn_from_bytes(const uint8_t* bytes, uint16_t* digits, std::size_t byte_count);
void bn_to_bytes(const uint16_t* digits, uint8_t* bytes, std::size_t byte_count);
void bn_mont_mul(const uint16_t* a, const uint16_t* b, uint16_t* out, const uint16_t* modulus,
                 uint16_t m_inv, std::size_t n);
void bn_mont_reduce(uint16_t* t, const uint16_t* modulus, uint16_t m_inv, std::size_t t_len,
                    std::size_t m_len, std::size_t steps);
void bn_sub(uint16_t* a, const uint16_t* b, std::size_t n);
// Next sliding window below *bit_pos of a 40-bit exponent: false when none is
// left; otherwise *bit_pos becomes the window's lowest bit and *index selects
// the odd power (value - 1) / 2.
bool bn_next_window(const uint8_t* exponent, int* bit_pos, int* index, int width);

// s: 20 bytes, 0 < s < q; w: 10 digits, s^-1 mod q in 1..q-1.
void bn_inverse_mod_q(const uint8_t* s, uint16_t* w);
// acc = Montgomery form of g^u1 * y^u2 mod p; y_table holds Y_0, Z_0, .. Y_3, Z_3
// (the first and third powers of each key base), 32 digits each.
void bn_multi_exp_mod_p(uint16_t* acc, const uint8_t* u1, const uint16_t* y_table, const uint8_t* u2);
void bn_multi_exp_with_table(uint16_t* acc, const uint8_t* g_table, const uint8_t* u1,
                             const uint16_t* y_table, const uint8_t* u2);
