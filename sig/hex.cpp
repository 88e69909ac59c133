/*
 * Converts between hex text and bytes: hex_to_bytes turns each pair of characters into one byte
 * through hex_value, and append_hex writes each byte back as two upper-case digits.
 */
#include "hex.h"

namespace {

// Maps one digit to 0..15. Any other character gives 0, so a malformed pair still yields a byte:
// "G1" decodes to 0x01.
unsigned hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return 0;
}

} // namespace

std::vector<unsigned char> hex_to_bytes(const std::string& text)
{
    std::vector<unsigned char> out;
    if (text.empty() || text.size() % 2 != 0)
        return out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
    return out;
}

void append_hex(const uint8_t* begin, const uint8_t* end, std::string& out)
{
    static const char digits[] = "0123456789ABCDEF";
    out.reserve(out.size() + 2 * static_cast<std::size_t>(end - begin));
    for (const uint8_t* p = begin; p != end; ++p) {
        // 0xA5 appends 'A' (0xA5 >> 4) and then '5' (0xA5 & 0x0F).
        out += digits[*p >> 4];
        out += digits[*p & 0x0F];
    }
}
