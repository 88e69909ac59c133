// Signed mirror lists and version lists for tests, made with the development
// private key (tools/dev-key.private) by the same code as the signing tool.
#pragma once

#include <string>
#include <vector>

#include "dsa_keys.h"

namespace test {

// The development private key. Throws std::runtime_error when the build trusts
// another public key (TAVIK_PUBLIC_KEY): tests that sign need the default key.
const sig::dsa_key_t& dev_key();

// Signature text (80 hex digits) of data by the development key.
std::string sign_text(const std::string& data);

// A mirror list: one "url=" line per URL (LF), then the "sign=" line.
std::string make_signed_msl(const std::vector<std::string>& urls);
// body ("url=" lines, empty lines), a line break if missing, the "sign=" line.
std::string sign_msl(const std::string& body);

struct lst_entry_t {
    std::string name;
    std::string sha256_hex;
    unsigned long number = 0;
};
// "[TavikUpdateList]" through "[TavikUpdateListEnd]" and its line break: the
// signed range, with every line ended by line_break.
std::string make_lst_body(const std::vector<lst_entry_t>& files, const std::vector<std::string>& masks,
                          const std::string& line_break = "\n");
// body followed by the empty line and the signature section.
std::string sign_lst(const std::string& body);
std::string make_signed_lst(const std::vector<lst_entry_t>& files, const std::vector<std::string>& masks);

} // namespace test
