// Decoding of hexadecimal text: the signatures the verifier checks and the
// digests the updater's readers compare.
#pragma once

#include <string>
#include <vector>

// Empty for an empty or odd-length text; a non-hex character counts as 0.
std::vector<unsigned char> hex_to_bytes(const std::string& text);
