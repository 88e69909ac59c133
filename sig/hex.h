// Hexadecimal text: the signatures the verifier checks, the digests the
// updater's readers compare, and what the signing side writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Empty for an empty or odd-length text; a non-hex character counts as 0.
std::vector<unsigned char> hex_to_bytes(const std::string& text);
// Appends upper-case hex, high nibble first.
void append_hex(const uint8_t* begin, const uint8_t* end, std::string& out);
