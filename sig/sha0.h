// SHA-0 (the 1993 Secure Hash Algorithm), the hash that data-file signatures
// are made over. Plain functions over a caller-owned context: no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha0_ctx {
    uint32_t state[5];    // H0..H4; the digest once finished
    uint32_t byte_count;  // bytes added so far, modulo 2^32
    uint32_t word_index;  // block word being filled, 0..15
    uint32_t block[16];   // words filled big-endian; also the schedule ring
    uint32_t free_bytes;  // bytes still missing in the current word, 4..1
};

void sha0_init(sha0_ctx* ctx);
void sha0_update(const void* data, uint32_t length, sha0_ctx* ctx);
void sha0_final(sha0_ctx* ctx);
void sha0_transform(sha0_ctx* ctx);

// init, update and final over one range of any size_t length.
void sha0_hash(const void* data, std::size_t length, sha0_ctx* ctx);
