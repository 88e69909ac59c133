// Answers to an HTTP proxy's 407 challenge: Digest (MD5) before Basic.
#pragma once

#include <string>

#include "upd_http.h"

namespace upd {

// The "Proxy-Authorization" value for the request that drew the 407 answer, or
// an empty text when the first challenge offers nothing that can be answered.
std::string make_proxy_authorization(const http_request_t& request, const http_response_t& response,
                                     const std::string& user, const std::string& password);

std::string make_basic_authorization(const std::string& user, const std::string& password);
// Sixteen Base64 characters of cryptographic randomness.
std::string make_cnonce();
// 32 lower-case hexadecimal digits.
std::string md5_hex(const std::string& data);

} // namespace upd
