/*
 * Computes SHA-0 digests incrementally over a caller-owned context. sha0_init sets the five
 * chaining words and marks the block empty. sha0_update packs bytes big-endian into the
 * sixteen-word block and compresses each full block. sha0_final appends the 0x80 marker, zero
 * padding and the bit length, then compresses the last block or two. Compression reuses the block
 * as its schedule ring and so overwrites it; sha0_hash runs init, update and final in that order
 * over one range.
 */
#include "sha0.h"

namespace {

// n must lie in 1..31, because the other shift is by 32 - n. Only 5 and 30 are passed here.
inline uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Big-endian: the bytes 01 02 03 04 give 0x01020304.
inline uint32_t load_be32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Takes each bit from c where b has a 1 and from d where it has a 0. This equals (b & c) | (~b &
// d), with one operation fewer.
inline uint32_t f_choose(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t f_parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
// A result bit is set when at least two of b, c and d have it set.
inline uint32_t f_majority(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

// The schedule lives in the block as a ring of 16 words. Unlike SHA-1 the
// expanded word is not rotated; that one difference is what makes this SHA-0.
#define SHA0_W(t) \
    (w[(t) & 15] = w[((t) - 3) & 15] ^ w[((t) - 8) & 15] ^ w[((t) - 14) & 15] ^ w[(t) & 15])

// Rather than shifting five variables each step, callers rotate the argument roles. Five
// consecutive steps bring every name back to its starting role, which is why the groups below come
// in fives.
#define SHA0_STEP(F, K, a, b, c, d, e, x) \
    do { \
        e += rol(a, 5) + F(b, c, d) + (K) + (x); \
        b = rol(b, 30); \
    } while (0)

// Steps 0..14 read the loaded message words directly, because w[0..15] still hold the block's
// input.
#define SHA0_FIVE_FIRST(t) \
    SHA0_STEP(f_choose, 0x5A827999u, a, b, c, d, e, w[(t)]); \
    SHA0_STEP(f_choose, 0x5A827999u, e, a, b, c, d, w[(t) + 1]); \
    SHA0_STEP(f_choose, 0x5A827999u, d, e, a, b, c, w[(t) + 2]); \
    SHA0_STEP(f_choose, 0x5A827999u, c, d, e, a, b, w[(t) + 3]); \
    SHA0_STEP(f_choose, 0x5A827999u, b, c, d, e, a, w[(t) + 4])

// From step 16 on, each schedule word is computed in place over the 16-word ring just before the
// step uses it.
#define SHA0_FIVE(F, K, t) \
    SHA0_STEP(F, K, a, b, c, d, e, SHA0_W(t)); \
    SHA0_STEP(F, K, e, a, b, c, d, SHA0_W((t) + 1)); \
    SHA0_STEP(F, K, d, e, a, b, c, SHA0_W((t) + 2)); \
    SHA0_STEP(F, K, c, d, e, a, b, SHA0_W((t) + 3)); \
    SHA0_STEP(F, K, b, c, d, e, a, SHA0_W((t) + 4))

#define SHA0_TWENTY(F, K, t) \
    SHA0_FIVE(F, K, t); SHA0_FIVE(F, K, (t) + 5); SHA0_FIVE(F, K, (t) + 10); SHA0_FIVE(F, K, (t) + 15)

// Adds the 80 steps' result into state. w is consumed as the schedule, so the caller's block is
// left overwritten.
void compress(uint32_t* state, uint32_t* w)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    SHA0_FIVE_FIRST(0);
    SHA0_FIVE_FIRST(5);
    SHA0_FIVE_FIRST(10);
    // Step 15 still uses a loaded word while steps 16..19 need schedule words. The first round
    // therefore cannot be four FIVE_FIRST groups.
    SHA0_STEP(f_choose, 0x5A827999u, a, b, c, d, e, w[15]);
    SHA0_STEP(f_choose, 0x5A827999u, e, a, b, c, d, SHA0_W(16));
    SHA0_STEP(f_choose, 0x5A827999u, d, e, a, b, c, SHA0_W(17));
    SHA0_STEP(f_choose, 0x5A827999u, c, d, e, a, b, SHA0_W(18));
    SHA0_STEP(f_choose, 0x5A827999u, b, c, d, e, a, SHA0_W(19));
    SHA0_TWENTY(f_parity, 0x6ED9EBA1u, 20);
    SHA0_TWENTY(f_majority, 0x8F1BBCDCu, 40);
    SHA0_TWENTY(f_parity, 0xCA62C1D6u, 60);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

} // namespace

// word_index 0 with free_bytes 4 marks an empty block, which is the condition sha0_update tests
// for its whole-block path.
void sha0_init(sha0_ctx* ctx)
{
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xC3D2E1F0u;
    ctx->byte_count = 0;
    ctx->word_index = 0;
    for (uint32_t& word : ctx->block)
        word = 0;
    ctx->free_bytes = 4;
}

void sha0_transform(sha0_ctx* ctx)
{
    compress(ctx->state, ctx->block);
}

void sha0_update(const void* data, uint32_t length, sha0_ctx* ctx)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const unsigned char* const end = p + length;
    // Wraps modulo 2^32, so the length sha0_final encodes is exact only below 4 GiB of input.
    ctx->byte_count += length;

    while (p != end) {
        // On a block boundary whole blocks skip the byte path.
        if (ctx->word_index == 0 && ctx->free_bytes == 4) {
            // Taken only when no partial word is pending. It loads each 64-byte block straight
            // from the input and compresses it without the per-byte packing.
            while (end - p >= 64) {
                for (int i = 0; i < 16; ++i)
                    ctx->block[i] = load_be32(p + 4 * i);
                sha0_transform(ctx);
                p += 64;
            }
            if (p == end)
                break;
        }
        uint32_t& word = ctx->block[ctx->word_index];
        // Bytes enter from the right, so after four shifts the first byte sits in the top byte of
        // the word.
        word = (word << 8) | *p++;
        if (--ctx->free_bytes == 0) {
            ctx->free_bytes = 4;
            // The sixteenth filled word completes a block; it is compressed, and filling starts
            // over at word 0.
            if (++ctx->word_index == 16) {
                sha0_transform(ctx);
                ctx->word_index = 0;
            }
        }
    }
}

void sha0_final(sha0_ctx* ctx)
{
    uint32_t& word = ctx->block[ctx->word_index];
    // Appends the 0x80 marker after any bytes already in the word. Example: one pending byte 0xAB
    // (free_bytes 3) becomes 0xAB80, then is shifted 16 bits to 0xAB800000.
    word = (word << 8) | 0x80u;
    // Whatever the word held before is shifted out: four shifts fill it anew.
    word <<= 8 * (ctx->free_bytes - 1);
    const uint32_t last = ctx->word_index;
    for (uint32_t i = last + 1; i < 16; ++i)
        ctx->block[i] = 0;
    // The bit length needs words 14 and 15. When the marker landed in either of them, this block
    // is compressed first and a zeroed block carries the length.
    if (last >= 14) {
        sha0_transform(ctx);
        for (uint32_t& w : ctx->block)
            w = 0;
    }
    // The high half of the 64-bit length is always zero, because byte_count has only 32 bits.
    ctx->block[14] = 0;
    // The length is encoded in bits: 3 bytes give 24.
    ctx->block[15] = ctx->byte_count * 8u;
    sha0_transform(ctx);
}

void sha0_hash(const void* data, std::size_t length, sha0_ctx* ctx)
{
    sha0_init(ctx);
    // sha0_update takes 32-bit lengths.
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t left = length; left > 0;) {
        // Pieces of at most 2^30 bytes fit sha0_update's 32-bit length. Larger inputs take several
        // calls, and the result matches a single call.
        const uint32_t piece = left > 0x40000000u ? 0x40000000u : uint32_t(left);
        sha0_update(p, piece, ctx);
        p += piece;
        left -= piece;
    }
    sha0_final(ctx);
}
