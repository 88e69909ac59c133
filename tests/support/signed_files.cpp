/*
 * Builds signed mirror lists and version lists for tests with the development private key, which
 * is read once and checked against the public tables this build was compiled with. Every signing
 * helper goes through dev_key, so the first call that signs throws std::runtime_error on a key
 * mismatch. The make_ helpers only lay out the text and hand it to the sig:: signers.
 */
#include "signed_files.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "signed_lists.h"

namespace test {

const sig::dsa_key_t& dev_key()
{
    // A function-local static, so the key file is read and checked on the first call only; if the
    // lambda throws, the static stays uninitialised and the next call tries again.
    static const sig::dsa_key_t key = [] {
        sig::dsa_key_t k = sig::read_key_file(TAVIK_SOURCE_DIR "/tools/dev-key.private");
        sig::dsa_tables_t tables;
        sig::make_tables(k, tables);
        // Both the public key and the p table derived from the private key must equal the
        // compiled-in ones; otherwise this throws rather than hand out a key the build does not
        // trust.
        if (!std::equal(std::begin(tables.public_key), std::end(tables.public_key), PublicKey) ||
            !std::equal(std::begin(tables.p), std::end(tables.p), dsa_p))
            throw std::runtime_error("this build trusts another key than tools/dev-key.public "
                                     "(TAVIK_PUBLIC_KEY); signing tests need the development key");
        return k;
    }();
    return key;
}

std::string sign_text(const std::string& data)
{
    return sig::sign_data(dev_key(), data.data(), data.size());
}

std::string sign_msl(const std::string& body)
{
    return sig::sign_msl(dev_key(), body);
}

std::string make_signed_msl(const std::vector<std::string>& urls)
{
    std::string body;
    for (const std::string& url : urls)
        body += "url=" + url + "\n";
    return sign_msl(body);
}

std::string make_lst_body(const std::vector<lst_entry_t>& files, const std::vector<std::string>& masks,
                          const std::string& line_break)
{
    // Example: one entry {"a.dat", hex, 1}, no masks and "\n" give four lines: the header, "[1]",
    // "+a.dat, hex, 1" and "[TavikUpdateListEnd]". Mask lines come out as "-mask,", with no space.
    std::string body = "[TavikUpdateList]" + line_break + "[1]" + line_break;
    for (const lst_entry_t& file : files)
        body += "+" + file.name + ", " + file.sha256_hex + ", " + std::to_string(file.number) + line_break;
    for (const std::string& mask : masks)
        body += "-" + mask + "," + line_break;
    return body + "[TavikUpdateListEnd]" + line_break;
}

std::string sign_lst(const std::string& body)
{
    return sig::sign_lst(dev_key(), body);
}

std::string make_signed_lst(const std::vector<lst_entry_t>& files, const std::vector<std::string>& masks)
{
    return sign_lst(make_lst_body(files, masks));
}

} // namespace test
