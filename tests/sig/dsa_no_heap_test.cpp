// dsa_verify works on stack buffers only: count every allocation made while it runs.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "dsa.h"
#include "support/signed_files.h"

namespace {
std::atomic<long> allocations{0};
}

// Out of line, so that the compiler does not pair a new expression with the
// free() inside these and warn about mismatched functions.
__attribute__((noinline)) void* operator new(std::size_t size)
{
    ++allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) { return operator new(size); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// The C allocator too, where it can be replaced: not under AddressSanitizer,
// which owns malloc itself.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size)
{
    ++allocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    ++allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size)
{
    ++allocations;
    return __libc_realloc(p, size);
}
void free(void* p)
{
    __libc_free(p);
}
}
#endif

namespace {

TEST(DsaVerify, AllocatesNothing)
{
    const std::string data = "[TavikUpdateList]\n[1]\n+timestamp, 00, 0\n[TavikUpdateListEnd]\n";
    sha0_ctx digest;
    sha0_hash(data.data(), data.size(), &digest);
    uint8_t valid[DSA_SIGNATURE_BYTES], broken[DSA_SIGNATURE_BYTES];
    sig::sign_digest(test::dev_key(), digest, valid);
    std::copy(valid, valid + DSA_SIGNATURE_BYTES, broken);
    broken[5] ^= 1;

    // The counter sees an allocation when one happens, by new and by malloc.
    long before_probe = allocations;
    std::string* volatile object = new std::string(100, 'x');
    delete object;
    ASSERT_GT(allocations - before_probe, 0);
#if !defined(__SANITIZE_ADDRESS__)
    before_probe = allocations;
    void* volatile block = std::malloc(64);
    std::free(block);
    ASSERT_GT(allocations - before_probe, 0);
#endif

    const long before = allocations;
    const uint32_t good = dsa_verify(PublicKey, valid, &digest);
    const uint32_t bad = dsa_verify(PublicKey, broken, &digest);
    const long during = allocations - before;
    EXPECT_EQ(good, DSA_VALID);
    EXPECT_EQ(bad, DSA_ERR_MISMATCH);
    EXPECT_EQ(during, 0);
}

} // namespace
