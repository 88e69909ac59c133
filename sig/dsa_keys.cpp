/*
 * Handles the signing side on OpenSSL BIGNUMs: it reads, checks, writes and generates keys, signs
 * digests, and builds the constants the 16-bit verifier reads. parse_key and read_key_file fill a
 * dsa_key_t from "name=HEX" lines, and check_key validates it. generate_key builds p, q and g,
 * then new_key_pair draws x and y. make_tables and public_key_bytes store numbers in Montgomery
 * form (x * 2^512 mod p) and split exponents over the four bases g^(2^(40k)) and y^(2^(40k)),
 * which matches the verifier's eight 40-bit exponents. Every failure goes through fail or
 * fail_openssl and is thrown as std::runtime_error; each function creates and owns its own BN_CTX.
 */
#include "dsa_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/err.h>

#include "hex.h"

namespace sig {

namespace {

// Deleter for ctx_ptr, so a context is freed on every exit, including the throws from fail.
struct ctx_free_t {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using ctx_ptr = std::unique_ptr<BN_CTX, ctx_free_t>;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what);
}

// ERR_get_error takes the oldest error off OpenSSL's per-thread queue, so the message names the
// failing call and then OpenSSL's text for it.
[[noreturn]] void fail_openssl(const char* what)
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    fail(std::string(what) + ": " + text);
}

// Throws instead of returning null, so callers never need to check the result.
bn_ptr new_bn()
{
    bn_ptr bn(BN_new());
    if (!bn)
        fail_openssl("BN_new");
    return bn;
}

ctx_ptr new_ctx()
{
    ctx_ptr ctx(BN_CTX_new());
    if (!ctx)
        fail_openssl("BN_CTX_new");
    return ctx;
}

// BN functions report success as 1; callers with pointer results pass a "!= nullptr" comparison so
// that it becomes 1 or 0.
void ok(int result, const char* what)
{
    if (result != 1)
        fail_openssl(what);
}

void to_le(const BIGNUM* bn, uint8_t* bytes, std::size_t count)
{
    // BN_bn2lebinpad zero-fills the high bytes and returns -1 if the number needs more than count
    // bytes, so a 160-bit q always fills exactly 20 bytes.
    if (BN_bn2lebinpad(bn, bytes, int(count)) != int(count))
        fail("number too large for its field");
}

void mod_exp(BIGNUM* out, const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* m, BN_CTX* ctx)
{
    ok(BN_mod_exp(out, base, exponent, m, ctx), "BN_mod_exp");
}

// x^(2^bits) mod m
void pow2k(BIGNUM* out, const BIGNUM* x, int bits, const BIGNUM* m, BN_CTX* ctx)
{
    // Squares the value bits times; with bits 0 the result is x itself, and with 40 * k it gives
    // the base for the k-th 40-bit slice of an exponent.
    ok(BN_copy(out, x) != nullptr, "BN_copy");
    for (int i = 0; i < bits; ++i)
        ok(BN_mod_sqr(out, out, m, ctx), "BN_mod_sqr");
}

// x * 2^512 mod p, as 64 little-endian bytes.
void montgomery_bytes(const BIGNUM* x, const BIGNUM* p, uint8_t* bytes, BN_CTX* ctx)
{
    // BN_mod leaves a value below p, so it always fits the 64-byte field.
    bn_ptr t = new_bn();
    ok(BN_lshift(t.get(), x, 512), "BN_lshift");
    ok(BN_mod(t.get(), t.get(), p, ctx), "BN_mod");
    to_le(t.get(), bytes, DSA_P_BYTES);
}

bool is_prime(const BIGNUM* n, BN_CTX* ctx)
{
    // BN_check_prime returns 1 for a probable prime, 0 for a composite and -1 on error.
    const int result = BN_check_prime(n, ctx, nullptr);
    if (result < 0)
        fail_openssl("BN_check_prime");
    return result == 1;
}

// A random number in [1, limit - 1].
bn_ptr random_below(const BIGNUM* limit)
{
    bn_ptr r = new_bn();
    // BN_priv_rand_range draws from [0, limit); a zero is drawn again, which gives the range [1,
    // limit - 1].
    do
        ok(BN_priv_rand_range(r.get(), limit), "BN_priv_rand_range");
    while (BN_is_zero(r.get()));
    return r;
}

void new_key_pair(dsa_key_t& key)
{
    // Needs p, q and g already set, and replaces any x and y the key had.
    ctx_ptr ctx = new_ctx();
    key.x = random_below(key.q.get());
    key.y = new_bn();
    mod_exp(key.y.get(), key.g.get(), key.x.get(), key.p.get(), ctx.get());
}

} // namespace

dsa_key_t parse_key(const std::string& text)
{
    dsa_key_t key;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Trailing CR, space and tab are trimmed so that CRLF files parse; number counts every
        // physical line, skipped ones too, so the messages point at the real line.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const std::string::size_type eq = line.find('=');
        // The name is everything before '=', with nothing trimmed, so "p =..." is rejected; with
        // no '=' at all, the check below catches it.
        const std::string name = line.substr(0, eq);
        bn_ptr* slot = name == "p" ? &key.p : name == "q" ? &key.q : name == "g" ? &key.g
                     : name == "y" ? &key.y : name == "x" ? &key.x : nullptr;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (eq == std::string::npos || !slot)
            fail(where + "expected p=, q=, g=, y= or x=");
        if (*slot)
            fail(where + name + " given twice");
        const std::string hex = line.substr(eq + 1);
        // Only hex digits are accepted, with no sign or prefix; BN_hex2bn returns the count of
        // characters it consumed, and that count must cover the whole string.
        if (hex.empty() || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            fail(where + "not a hexadecimal number");
        BIGNUM* bn = nullptr;
        if (BN_hex2bn(&bn, hex.c_str()) != int(hex.size()))
            fail_openssl("BN_hex2bn");
        // The slot takes ownership, and a non-null slot marks the name as already given.
        slot->reset(bn);
    }
    // x is optional; its absence makes this a public key.
    if (!key.p || !key.q || !key.g || !key.y)
        fail("a key needs p, q, g and y");
    return key;
}

dsa_key_t read_key_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    // Parse errors are thrown again with the path in front, as "path: line N: ...". fail is
    // [[noreturn]], so the catch needs no return.
    try {
        return parse_key(text.str());
    } catch (const std::runtime_error& e) {
        fail(path + ": " + e.what());
    }
}

void check_key(const dsa_key_t& key)
{
    ctx_ptr ctx = new_ctx();
    const BIGNUM* p = key.p.get();
    const BIGNUM* q = key.q.get();
    // The sizes are checked first because the verifier's buffers are fixed at 10 and 32 digits.
    if (BN_num_bits(q) != 160)
        fail("q must have exactly 160 bits");
    if (BN_num_bits(p) != 512)
        fail("p must have exactly 512 bits");
    if (!is_prime(q, ctx.get()))
        fail("q is not prime");
    if (!is_prime(p, ctx.get()))
        fail("p is not prime");
    bn_ptr t = new_bn();
    ok(BN_sub(t.get(), p, BN_value_one()), "BN_sub");
    ok(BN_mod(t.get(), t.get(), q, ctx.get()), "BN_mod");
    if (!BN_is_zero(t.get()))
        fail("q does not divide p - 1");
    for (const BIGNUM* element : {key.g.get(), key.y.get()}) {
        const char* name = element == key.g.get() ? "g" : "y";
        // For an element between 2 and p - 1, element^q = 1 with q prime means its order is
        // exactly q.
        if (BN_cmp(element, BN_value_one()) <= 0 || BN_cmp(element, p) >= 0)
            fail(std::string(name) + " is not in 2..p-1");
        mod_exp(t.get(), element, q, p, ctx.get());
        if (!BN_is_one(t.get()))
            fail(std::string(name) + " is not of order q");
    }
    // x is checked only when present: it must lie in 1..q-1 and reproduce y.
    if (key.x) {
        if (BN_is_zero(key.x.get()) || BN_is_negative(key.x.get()) || BN_cmp(key.x.get(), q) >= 0)
            fail("x is not in 1..q-1");
        mod_exp(t.get(), key.g.get(), key.x.get(), p, ctx.get());
        if (BN_cmp(t.get(), key.y.get()) != 0)
            fail("y is not g^x mod p");
    }
}

std::string key_text(const dsa_key_t& key, bool with_private)
{
    std::string text = with_private ? "# DSA private key of data-file signatures: keep it secret.\n"
                                    : "# DSA public key of data-file signatures.\n";
    auto add = [&text](const char* name, const BIGNUM* bn) {
        // BN_bn2hex writes big-endian hex, which parse_key reads back; the string must be released
        // with OPENSSL_free.
        char* hex = BN_bn2hex(bn);
        if (!hex)
            fail_openssl("BN_bn2hex");
        text += std::string(name) + "=" + hex + "\n";
        OPENSSL_free(hex);
    };
    add("p", key.p.get());
    add("q", key.q.get());
    add("g", key.g.get());
    add("y", key.y.get());
    if (with_private) {
        if (!key.x)
            fail("no private part to write");
        add("x", key.x.get());
    }
    return text;
}

void write_key_file(const std::string& path, const dsa_key_t& key, bool with_private)
{
    const std::string text = key_text(key, with_private);
    // O_EXCL makes open fail if the path exists, so a key is never overwritten; the mode takes
    // effect only at creation.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, with_private ? 0600 : 0644);
    if (fd < 0)
        fail(path + ": " + std::strerror(errno));
    const ssize_t written = ::write(fd, text.data(), text.size());
    // errno is saved before close can change it.
    const int write_errno = errno;
    // A failing close or a short write is reported as EIO unless write itself returned an error.
    if (::close(fd) != 0 || written != ssize_t(text.size()))
        fail(path + ": " + std::strerror(written < 0 ? write_errno : EIO));
}

dsa_key_t generate_key()
{
    ctx_ptr ctx = new_ctx();
    dsa_key_t key;
    key.q = new_bn();
    ok(BN_generate_prime_ex2(key.q.get(), 160, 0, nullptr, nullptr, nullptr, ctx.get()),
       "BN_generate_prime_ex2");

    // p = X - (X mod 2q) + 1 for random 512-bit X: p - 1 is a multiple of q.
    key.p = new_bn();
    // Example with q = 11 and X = 100: 2q = 22 and X mod 22 = 12, so p = 89 and p - 1 = 88 = 8 *
    // 11. p is always odd. Subtracting can drop p below 2^511, which is why the bit count is
    // checked again.
    bn_ptr two_q = new_bn(), rem = new_bn();
    ok(BN_lshift1(two_q.get(), key.q.get()), "BN_lshift1");
    do {
        // BN_RAND_TOP_ONE sets bit 511, so X has exactly 512 bits.
        ok(BN_priv_rand(key.p.get(), 512, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), "BN_priv_rand");
        ok(BN_mod(rem.get(), key.p.get(), two_q.get(), ctx.get()), "BN_mod");
        ok(BN_sub(key.p.get(), key.p.get(), rem.get()), "BN_sub");
        ok(BN_add(key.p.get(), key.p.get(), BN_value_one()), "BN_add");
    } while (BN_num_bits(key.p.get()) != 512 || !is_prime(key.p.get(), ctx.get()));

    // g = h^((p-1)/q) for random h, until it is not 1.
    bn_ptr e = new_bn();
    ok(BN_sub(e.get(), key.p.get(), BN_value_one()), "BN_sub");
    // The division is exact because q divides p - 1.
    ok(BN_div(e.get(), nullptr, e.get(), key.q.get(), ctx.get()), "BN_div");
    key.g = new_bn();
    do {
        bn_ptr h = random_below(key.p.get());
        mod_exp(key.g.get(), h.get(), e.get(), key.p.get(), ctx.get());
    } while (BN_cmp(key.g.get(), BN_value_one()) <= 0);

    new_key_pair(key);
    return key;
}

dsa_key_t generate_key(const dsa_key_t& domain)
{
    dsa_key_t key;
    // Only p, q and g are copied, so the new key owns its own numbers; the domain key's y and x
    // are not used.
    key.p.reset(BN_dup(domain.p.get()));
    key.q.reset(BN_dup(domain.q.get()));
    key.g.reset(BN_dup(domain.g.get()));
    if (!key.p || !key.q || !key.g)
        fail_openssl("BN_dup");
    new_key_pair(key);
    return key;
}

void sign_digest(const dsa_key_t& key, const sha0_ctx& digest, uint8_t* signature)
{
    if (!key.x)
        fail("signing needs a private key");
    ctx_ptr ctx = new_ctx();
    const BIGNUM* q = key.q.get();

    // The digest number: the state words, H0 lowest, as one little-endian number.
    uint8_t n_bytes[DSA_Q_BYTES];
    // State word 0 fills the lowest four bytes, matching the digit order dsa_verify uses for n;
    // for example, 0x11223344 becomes 44 33 22 11.
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b)
            n_bytes[4 * i + b] = uint8_t(digest.state[i] >> (8 * b));
    bn_ptr n(BN_lebin2bn(n_bytes, sizeof n_bytes, nullptr));
    if (!n)
        fail_openssl("BN_lebin2bn");

    bn_ptr r = new_bn(), s = new_bn(), t = new_bn();
    // k is drawn again whenever r or s comes out zero; the verifier rejects zero with
    // DSA_ERR_ZERO.
    for (;;) {
        bn_ptr k = random_below(q);
        mod_exp(r.get(), key.g.get(), k.get(), key.p.get(), ctx.get());
        ok(BN_mod(r.get(), r.get(), q, ctx.get()), "BN_mod");
        if (BN_is_zero(r.get()))
            continue;
        // s = k^-1 (N + x r) mod q
        ok(BN_mod_mul(t.get(), key.x.get(), r.get(), q, ctx.get()), "BN_mod_mul");
        ok(BN_mod_add(t.get(), t.get(), n.get(), q, ctx.get()), "BN_mod_add");
        // k lies in 1..q-1 and q is prime, so the inverse exists.
        if (!BN_mod_inverse(s.get(), k.get(), q, ctx.get()))
            fail_openssl("BN_mod_inverse");
        ok(BN_mod_mul(s.get(), s.get(), t.get(), q, ctx.get()), "BN_mod_mul");
        if (!BN_is_zero(s.get()))
            break;
    }
    // r then s, each padded to 20 little-endian bytes: the layout that dsa_verify reads.
    to_le(r.get(), signature, DSA_Q_BYTES);
    to_le(s.get(), signature + DSA_Q_BYTES, DSA_Q_BYTES);
}

std::string sign_data(const dsa_key_t& key, const void* data, std::size_t length)
{
    sha0_ctx ctx;
    sha0_hash(data, length, &ctx);
    uint8_t signature[DSA_SIGNATURE_BYTES];
    sign_digest(key, ctx, signature);
    return to_hex(signature, sizeof signature);
}

void public_key_bytes(const dsa_key_t& key, uint8_t* bytes)
{
    ctx_ptr ctx = new_ctx();
    bn_ptr yk = new_bn();
    // Entry k is Y_k = y^(2^(40k)) in Montgomery form, 64 bytes each; the verifier derives Z_k =
    // Y_k^3 itself.
    for (int k = 0; k < 4; ++k) {
        pow2k(yk.get(), key.y.get(), 40 * k, key.p.get(), ctx.get());
        montgomery_bytes(yk.get(), key.p.get(), bytes + k * DSA_P_BYTES, ctx.get());
    }
}

void make_tables(const dsa_key_t& key, dsa_tables_t& tables)
{
    ctx_ptr ctx = new_ctx();
    const BIGNUM* p = key.p.get();
    const BIGNUM* q = key.q.get();
    to_le(p, tables.p, sizeof tables.p);
    to_le(q, tables.q, sizeof tables.q);

    bn_ptr t = new_bn(), e = new_bn();
    // 320 = 16 * 10 is the Montgomery exponent of the 10-digit q; 672 = 512 + 160 restores the
    // factor lost when v' is reduced by q.
    for (auto [bits, out] : {std::pair<int, uint8_t*>{320, tables.q_r2}, {672, tables.q_r672}}) {
        ok(BN_set_word(e.get(), unsigned(bits)), "BN_set_word");
        ok(BN_set_word(t.get(), 2), "BN_set_word");
        mod_exp(t.get(), t.get(), e.get(), q, ctx.get());
        to_le(t.get(), out, DSA_Q_BYTES);
    }

    bn_ptr gk = new_bn(), gk2 = new_bn(), power = new_bn();
    for (int k = 0; k < 4; ++k) {
        // Entry j of base k is G_k^(2j+1), built as G_k, G_k^3, ..., G_k^31 by repeated
        // multiplication with G_k^2. This matches index (value - 1) / 2 of a width-5 window; 4 *
        // 16 entries fill DSA_G_TABLE_BYTES.
        pow2k(gk.get(), key.g.get(), 40 * k, p, ctx.get());
        ok(BN_mod_sqr(gk2.get(), gk.get(), p, ctx.get()), "BN_mod_sqr");
        ok(BN_copy(power.get(), gk.get()) != nullptr, "BN_copy");
        for (int j = 0; j < 16; ++j) {
            montgomery_bytes(power.get(), p, tables.g_table + (16 * k + j) * DSA_P_BYTES, ctx.get());
            ok(BN_mod_mul(power.get(), power.get(), gk2.get(), p, ctx.get()), "BN_mod_mul");
        }
    }
    public_key_bytes(key, tables.public_key);
}

std::string to_hex(const uint8_t* bytes, std::size_t count)
{
    std::string text;
    append_hex(bytes, bytes + count, text);
    return text;
}

} // namespace sig
