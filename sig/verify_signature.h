// The signature check of signed data files: SHA-0 of the covered bytes and DSA
// against the built-in public key.
#pragma once

#include <cstddef>
#include <string>

// True when hex_signature (r then s, 20 bytes each, little-endian, in hex) is a
// valid signature of the length bytes at data. Empty data is never valid.
bool verify_signature(const void* data, std::size_t length, const std::string& hex_signature);
