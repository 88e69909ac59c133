// Signing of the two signed text formats, shared by the signing tool and the
// tests, so that both produce exactly what the readers accept.
#pragma once

#include <string>

#include "dsa_keys.h"

namespace sig {

// A mirror list: body holds "url=" lines and empty lines. A line break is added
// when the body does not end with one, then "sign=" and the signature of every
// byte before that line, and LF. Throws std::runtime_error for any other line.
std::string sign_msl(const dsa_key_t& key, std::string body);

// A version list: body runs from "[TavikUpdateList]" and the number line
// ("[1]") through "[TavikUpdateListEnd]" and, optionally, the line break after
// it (LF when missing). That break is repeated for the empty line and ends the
// "[Signature]" and "Signature=" lines; the signature covers the whole body.
// Throws std::runtime_error naming what is missing when the markers, the number
// line or the lines between them are; the lines themselves are the reader's to
// judge.
std::string sign_lst(const dsa_key_t& key, std::string body);

} // namespace sig
