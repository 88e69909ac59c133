/*
 * Builds the Proxy-Authorization value that answers a proxy's Proxy-Authenticate challenge.
 * parse_auth_params splits the challenge into scheme words and name=value parameters, with the
 * help of scan_name, scan_value and add_auth_param. make_proxy_authorization then prefers a Digest
 * answer, which make_digest_authorization computes from md5_hex and make_cnonce, and falls back to
 * Basic. OpenSSL supplies both the random bytes and the MD5 digest.
 */
#include "upd_http_proxy_auth.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "upd_url.h"
#include "upd_utils.h"

namespace upd {

namespace {

// The scheme words and parameters of one challenge; all names are kept as written, so every lookup
// is case-sensitive.
struct auth_params_t {
    std::set<std::string> schemes;
    std::map<std::string, std::string> params;

    // Gives the value of a parameter, or a reference to an empty static string when it is absent,
    // so a missing realm or nonce enters the digest as empty text.
    const std::string& param(const std::string& name) const
    {
        static const std::string error;
        const auto it = params.find(name);
        return it == params.end() ? error : it->second;
    }
};

// After trimming, one surrounding pair of quotes is removed, so "x" gives x. A pair that is empty
// on both sides, as after a trailing comma, is dropped, and a repeated name keeps its last value.
void add_auth_param(auth_params_t& auth, std::string& name, std::string& value)
{
    trim(name);
    trim(value);
    if (!value.empty() && value.back() == '"')
        value.pop_back();
    if (!value.empty() && value.front() == '"')
        value.erase(0, 1);
    if (name.empty() && value.empty())
        return;
    auth.params[name] = value;
}

// A value runs to the next comma outside a quoted string, so that a quoted list
// such as qop="auth,auth-int" stays whole.
std::string::size_type scan_value(const std::string& text, std::string::size_type pos, std::string& value)
{
    bool quoted = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        // Inside quotes, a backslash and the character after it are copied as they stand, so an
        // escaped quote does not end the string; nothing is unescaped.
        if (quoted && c == '\\' && pos + 1 < text.size()) {
            value += c;
            value += text[++pos];
            continue;
        }
        // Quote characters switch the state but are still copied; add_auth_param removes the outer
        // pair.
        if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            return pos + 1;
        value += c;
    }
    // Without a closing comma the value runs to the end of the text, and the returned position
    // ends the caller's loop.
    return pos;
}

// Copies up to the next '=' and returns the position after it; without one, the rest of the text
// becomes the name and its value stays empty.
std::string::size_type scan_name(const std::string& text, std::string::size_type pos, std::string& name)
{
    const std::string::size_type eq = text.find('=', pos);
    if (eq == std::string::npos) {
        name.append(text, pos, std::string::npos);
        return text.size();
    }
    name.append(text, pos, eq - pos);
    return eq + 1;
}

auth_params_t parse_auth_params(const std::string& challenge)
{
    auth_params_t auth;
    std::string word;
    std::string::size_type pos = 0;
    // Words before the first "=" are scheme names, but the last of them names
    // the first parameter.
    for (; pos < challenge.size() && challenge[pos] != '='; ++pos) {
        if (challenge[pos] == ' ') {
            auth.schemes.insert(word);
            word.clear();
        } else {
            word += challenge[pos];
        }
    }
    // Steps past the '=' that ended the scheme words. Example: for Digest realm="r", nonce="n" the
    // loop stores Digest as a scheme and leaves realm in word; the scans below then add realm=r
    // and nonce=n.
    if (pos < challenge.size())
        ++pos;
    std::string value;
    pos = scan_value(challenge, pos, value);
    add_auth_param(auth, word, value);
    while (pos < challenge.size()) {
        std::string name;
        value.clear();
        pos = scan_name(challenge, pos, name);
        pos = scan_value(challenge, pos, value);
        add_auth_param(auth, name, value);
    }
    return auth;
}

// The client picks one quality of protection from the offered list: "auth" when
// offered, else the first (an "auth-int" alone cannot be answered).
std::string choose_qop(const std::string& offered)
{
    std::string first;
    std::string::size_type pos = 0;
    // The <= lets the item after the last comma, and an empty offer, still be looked at. Example:
    // "auth-int, auth" returns auth on the second item, while an empty offer yields an empty qop.
    while (pos <= offered.size()) {
        std::string::size_type comma = offered.find(',', pos);
        if (comma == std::string::npos)
            comma = offered.size();
        std::string item = offered.substr(pos, comma - pos);
        trim(item);
        if (item == "auth")
            return item;
        if (first.empty())
            first = item;
        pos = comma + 1;
    }
    return first;
}

std::string make_digest_authorization(const http_request_t& request, const std::string& user,
                                      const std::string& password, const auth_params_t& auth)
{
    const std::string qop = choose_qop(auth.param("qop"));
    // The empty return marks the challenge as one that cannot be answered.
    if (qop == "auth-int")
        return std::string();

    const url_t target(request.uri());
    // The digest uri follows the request target: a target without a scheme is used whole, and an
    // absolute one is cut to a slash and its path.
    const std::string uri = target.scheme().empty() ? target.str() : "/" + target.path();
    const std::string& realm = auth.param("realm");
    const std::string& nonce = auth.param("nonce");
    const std::string nc = "00000001";
    const std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
    const std::string ha2 = md5_hex(request.method() + ":" + uri);
    const std::string cnonce = make_cnonce();
    // With a qop the response hashes HA1:nonce:nc:cnonce:qop:HA2; without one it hashes only
    // HA1:nonce:HA2.
    const std::string response = qop.empty() ? md5_hex(ha1 + ":" + nonce + ":" + ha2)
                                             : md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);

    return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", cnonce=\"" + cnonce + "\", nc=" + nc + ", qop=\"" + qop + "\", response=\"" + response + "\"";
}

} // namespace

std::string make_proxy_authorization(const http_request_t& request, const http_response_t& response,
                                     const std::string& user, const std::string& password)
{
    const auth_params_t auth = parse_auth_params(find_header(response.headers(), "Proxy-Authenticate"));
    // Digest is checked before Basic when the challenge names both, and a Digest answer can still
    // come back empty when only auth-int is offered.
    if (auth.schemes.count("Digest"))
        return make_digest_authorization(request, user, password, auth);
    if (auth.schemes.count("Basic"))
        return make_basic_authorization(user, password);
    return std::string();
}

std::string make_basic_authorization(const std::string& user, const std::string& password)
{
    std::string encoded = base64_encode(user + ":" + password);
    // Removes every '\n' from the encoding, so that the header value stays on one line.
    encoded.erase(std::remove(encoded.begin(), encoded.end(), '\n'), encoded.end());
    return "Basic " + encoded;
}

std::string make_cnonce()
{
    // A client nonce must not be predictable; twelve random bytes keep the
    // sixteen Base64 characters of the wire form.
    unsigned char bytes[12];
    // RAND_bytes returns 1 only on success; any other result is thrown instead of sending a nonce.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return base64_encode(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string md5_hex(const std::string& data)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Each OpenSSL step returns 1 on success, and the unique_ptr frees the context on every path,
    // including the throw.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        throw std::runtime_error("md5 digest failed");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    // Writes two digits per byte, high nibble first: byte 0xa3 gives a3, so MD5's 16 bytes give 32
    // digits.
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0f];
    }
    return hex;
}

} // namespace upd
