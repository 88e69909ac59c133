/*
 * Builds byte strings for tests and computes SHA-256 and MD5 with OpenSSL's one-call EVP_Digest,
 * apart from the code under test. md5_hex passes the raw digest through to_hex to get text.
 */
#include "bytes.h"

#include <openssl/evp.h>

namespace tavik_test {

namespace {

std::string digest_of(const EVP_MD* type, const std::string& data)
{
    // EVP_MAX_MD_SIZE fits any EVP digest. EVP_Digest sets length to the real size, 32 for SHA-256
    // and 16 for MD5.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, type, nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

} // namespace

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int value : values)
        out += static_cast<char>(value);
    return out;
}

std::vector<char> to_bytes(const std::string& text)
{
    return std::vector<char>(text.begin(), text.end());
}

std::string to_hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // High nibble first: byte 0xA7 gives "a7".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string sha256_of(const std::string& data)
{
    return digest_of(EVP_sha256(), data);
}

std::string md5_hex(const std::string& data)
{
    return to_hex(digest_of(EVP_md5(), data));
}

} // namespace tavik_test
