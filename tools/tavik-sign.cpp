// Signs a mirror list or a version list with a private key file.
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dsa_keys.h"
#include "signed_lists.h"
#include "upd_lst_file.h"
#include "upd_msl_file.h"

namespace {

const char usage[] =
    "usage: tavik-sign msl|lst PRIVATE_KEY_FILE INPUT OUTPUT\n"
    "  msl: INPUT holds url= lines; OUTPUT gets them and the sign= line.\n"
    "  lst: INPUT runs from [TavikUpdateList] to [TavikUpdateListEnd] and its\n"
    "       line break; OUTPUT gets it and the [Signature] section.\n";

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot open");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The updater's own readers must accept the result; they can judge the
// signature only when the key is the one this build trusts.
bool build_trusts(const sig::dsa_key_t& key)
{
    sig::dsa_tables_t tables;
    sig::make_tables(key, tables);
    return std::equal(std::begin(tables.p), std::end(tables.p), dsa_p) &&
           std::equal(std::begin(tables.public_key), std::end(tables.public_key), PublicKey);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << usage;
        return 2;
    }
    const std::string kind = argv[1];
    if (kind != "msl" && kind != "lst") {
        std::cerr << usage;
        return 2;
    }
    try {
        const sig::dsa_key_t key = sig::read_key_file(argv[2]);
        if (!key.x)
            throw std::runtime_error(std::string(argv[2]) + ": not a private key");
        sig::check_key(key);
        const std::string body = read_file(argv[3]);
        const std::string signed_text = kind == "msl" ? sig::sign_msl(key, body) : sig::sign_lst(key, body);

        if (build_trusts(key)) {
            const std::vector<char> data(signed_text.begin(), signed_text.end());
            if (kind == "msl")
                upd::msl_file_t().parse(data);
            else
                upd::lst_file_t().parse(data);
        } else {
            std::cerr << "tavik-sign: warning: this build trusts another key; "
                         "the result was not checked by the readers\n";
        }

        std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
        out << signed_text;
        if (!out.flush())
            throw std::runtime_error(std::string(argv[4]) + ": write failed");
    } catch (const std::exception& e) {
        std::cerr << "tavik-sign: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
