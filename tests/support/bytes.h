// Byte strings for tests: made from numbers or text, shown as hex, and digests
// computed apart from the code under test.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace tavik_test {

// One byte a value.
std::string bytes(std::initializer_list<int> values);
std::vector<char> to_bytes(const std::string& text);
// Lower-case, high nibble first.
std::string to_hex(const std::string& bytes);
// The 32 raw bytes of the SHA-256 digest.
std::string sha256_of(const std::string& data);
// MD5 as 32 lower-case hexadecimal digits.
std::string md5_hex(const std::string& data);

} // namespace tavik_test
