// Signs a mirror list or a version list with a private key file.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "cf_log.h"
#include "dsa_keys.h"
#include "signed_lists.h"
#include "upd_lst_file.h"
#include "upd_msl_file.h"

namespace {

const char usage[] =
    "usage: tavik-sign msl|lst PRIVATE_KEY_FILE INPUT OUTPUT\n"
    "  msl: INPUT holds url= lines; OUTPUT gets them and the sign= line.\n"
    "  lst: INPUT runs from [TavikUpdateList] to [TavikUpdateListEnd] and its\n"
    "       line break; OUTPUT gets it and the [Signature] section.\n"
    "A refused INPUT is not signed: the reason (the updater's own reader's,\n"
    "when this build trusts the key) is printed and the status is 1.\n";

// The version-list reader gives the reason for a refusal only as a Debug log
// line; this target keeps the last line so that the refusal can name it.
class reason_log_t : public cf_log_t {
public:
    void open() override {}
    void write(int, const std::string& text) override { last = text; }
    void write_tagged(const std::string&, int, const std::string& text) override { last = text; }

    std::string last;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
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

// Runs the reader of the kind over the signed text; throws with the reader's
// own reason when it refuses.
void check_with_reader(const std::string& kind, const std::string& signed_text)
{
    const std::vector<char> data(signed_text.begin(), signed_text.end());
    if (kind == "msl") {
        try {
            upd::msl_file_t().parse(data);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("the mirror-list reader refuses it: ") + e.what());
        }
        return;
    }
    const boost::shared_ptr<reason_log_t> reasons = boost::make_shared<reason_log_t>();
    cf_log_t::set_target(reasons);
    cf_log_t::level_ = LOG_DEBUG_LEVEL;
    try {
        upd::lst_file_t().parse(data);
    } catch (const std::exception& e) {
        const std::string reason = reasons->last.empty() ? std::string(e.what()) : reasons->last;
        throw std::runtime_error("the version-list reader refuses it: " + reason);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << usage;
        return 0;
    }
    if (argc != 5) {
        std::cerr << usage;
        return 2;
    }
    const std::string kind = argv[1];
    if (kind != "msl" && kind != "lst") {
        std::cerr << usage;
        return 2;
    }
    const std::string input = argv[3];
    try {
        const sig::dsa_key_t key = sig::read_key_file(argv[2]);
        if (!key.x)
            throw std::runtime_error(std::string(argv[2]) + ": not a private key");
        sig::check_key(key);
        const std::string body = read_file(input);
        std::string signed_text;
        try {
            signed_text = kind == "msl" ? sig::sign_msl(key, body) : sig::sign_lst(key, body);
            if (build_trusts(key))
                check_with_reader(kind, signed_text);
            else
                std::cerr << "tavik-sign: warning: this build trusts another key; "
                             "the result was not checked by the readers\n";
        } catch (const std::exception& e) {
            throw std::runtime_error(input + ": " + e.what());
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
