#include "signed_files.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "signed_lists.h"

namespace test {

namespace {

class capturing_log_t : public cf_log_t {
public:
    void open() override {}
    void write(int level, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (capturing)
            lines.push_back({level, text});
    }
    void write_tagged(const std::string& tag, int number, const std::string& text) override
    {
        write(-1, tag + "-" + std::to_string(number) + ": " + text);
    }

    std::mutex mutex;
    bool capturing = false;
    std::vector<log_line_t> lines;
};

capturing_log_t& capturing_log()
{
    static const boost::shared_ptr<capturing_log_t> target = [] {
        auto log = boost::make_shared<capturing_log_t>();
        cf_log_t::set_target(log);
        return log;
    }();
    return *target;
}

} // namespace

const sig::dsa_key_t& dev_key()
{
    static const sig::dsa_key_t key = [] {
        sig::dsa_key_t k = sig::read_key_file(TAVIK_SOURCE_DIR "/tools/dev-key.private");
        sig::dsa_tables_t tables;
        sig::make_tables(k, tables);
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

std::vector<char> to_bytes(const std::string& text)
{
    return std::vector<char>(text.begin(), text.end());
}

log_capture_t::log_capture_t(int level) : previous_level(cf_log_t::level_)
{
    capturing_log_t& log = capturing_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.lines.clear();
    log.capturing = true;
    cf_log_t::level_ = level;
}

log_capture_t::~log_capture_t()
{
    capturing_log_t& log = capturing_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.capturing = false;
    cf_log_t::level_ = previous_level;
}

std::vector<log_line_t> log_capture_t::lines() const
{
    capturing_log_t& log = capturing_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.lines;
}

} // namespace test
