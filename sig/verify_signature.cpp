#include "verify_signature.h"

#include <cstdint>
#include <vector>

#include "dsa.h"
#include "sha0.h"
#include "upd_utils.h"

bool verify_signature(const void* data, std::size_t length, const std::string& hex_signature)
{
    if (length == 0)
        return false;
    const std::vector<unsigned char> signature = hex_to_bytes(hex_signature);
    if (signature.size() < DSA_SIGNATURE_BYTES)
        return false;

    sha0_ctx ctx;
    sha0_init(&ctx);
    // The hash takes 32-bit lengths; feed larger ranges in pieces.
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t left = length; left > 0;) {
        const uint32_t piece = left > 0x40000000u ? 0x40000000u : uint32_t(left);
        sha0_update(p, piece, &ctx);
        p += piece;
        left -= piece;
    }
    sha0_final(&ctx);
    return dsa_verify(PublicKey, signature.data(), &ctx) == DSA_VALID;
}
