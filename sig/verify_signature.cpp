/*
 * Hashes the data with SHA-0, decodes the hex signature and checks it with DSA against PublicKey.
 * Empty data or a signature shorter than DSA_SIGNATURE_BYTES gives false.
 */
#include "verify_signature.h"

#include <cstdint>
#include <vector>

#include "dsa.h"
#include "hex.h"

bool verify_signature(const void* data, std::size_t length, const std::string& hex_signature)
{
    if (length == 0)
        return false;
    const std::vector<unsigned char> signature = hex_to_bytes(hex_signature);
    if (signature.size() < DSA_SIGNATURE_BYTES)
        return false;

    sha0_ctx ctx;
    sha0_hash(data, length, &ctx);
    return dsa_verify(PublicKey, signature.data(), &ctx) == DSA_VALID;
}
