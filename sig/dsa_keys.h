// The signing side of data-file signatures: key files, key generation, signing
// and the verifier's constant tables, on OpenSSL's BIGNUM. Used by the build's
// table generator, the signing tools and the tests; the updater verifies only.
//
// Key file: lines "name=HEX" with the names p, q, g, y (and x in a private key),
// HEX the number in big-endian hexadecimal; blank lines and lines starting with
// "#" are ignored. q is a 160-bit prime, p a 512-bit prime with q | p - 1, g of
// order q, y = g^x mod p.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/bn.h>

#include "dsa.h"

namespace sig {

struct bn_free_t {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free_t>;

struct dsa_key_t {
    bn_ptr p, q, g, y;
    bn_ptr x;  // null in a public key
};

// Failures of this module throw std::runtime_error with a readable text.

dsa_key_t parse_key(const std::string& text);
dsa_key_t read_key_file(const std::string& path);
// Domain sizes, primality, subgroup order, and y = g^x when x is present.
void check_key(const dsa_key_t& key);
std::string key_text(const dsa_key_t& key, bool with_private);
// Creates path (mode 0600 with the private part, 0644 without) and refuses to
// replace an existing file.
void write_key_file(const std::string& path, const dsa_key_t& key, bool with_private);

// New domain parameters and a key pair.
dsa_key_t generate_key();
// A new key pair on the domain parameters of another key.
dsa_key_t generate_key(const dsa_key_t& domain);

// Signs a finished SHA-0 context: 40 bytes, r then s, 20 bytes each little-endian.
void sign_digest(const dsa_key_t& key, const sha0_ctx& digest, uint8_t* signature);
// The signature text of the bytes: 80 upper-case hexadecimal digits.
std::string sign_data(const dsa_key_t& key, const void* data, std::size_t length);

struct dsa_tables_t {
    uint8_t p[DSA_P_BYTES];
    uint8_t q[DSA_Q_BYTES];
    uint8_t q_r2[DSA_Q_BYTES];
    uint8_t q_r672[DSA_Q_BYTES];
    uint8_t g_table[DSA_G_TABLE_BYTES];
    uint8_t public_key[DSA_PUBLIC_KEY_BYTES];
};
// The verifier's constants for a key, every number fully reduced.
void make_tables(const dsa_key_t& key, dsa_tables_t& tables);
// The 256 public-key bytes dsa_verify takes for a key.
void public_key_bytes(const dsa_key_t& key, uint8_t* bytes);

std::string to_hex(const uint8_t* bytes, std::size_t count);

} // namespace sig
