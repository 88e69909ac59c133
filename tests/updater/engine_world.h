// A whole update world for tests of runs against real mirrors: nginx serving
// mirror directories over HTTP and HTTPS, signed mirror lists and version
// lists, ".lzma" copies made by xz, local zone directories and a configuration.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/thread/thread.hpp>

#include "cf_error.h"
#include "engine_test_util.h"
#include "error.pb.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/peers.h"
#include "support/signed_files.h"
#include "update_config.pb.h"
#include "upd_progress.h"
#include "upd_updater.h"

namespace engine_test {

// One file as a mirror publishes it.
struct published_t {
    published_t(const std::string& name, const std::string& content, bool packed = true, bool plain = true,
                const std::string& listed_hex = std::string())
        : name(name), content(content), packed(packed), plain(plain), listed_hex(listed_hex)
    {
    }
    std::string name;
    std::string content;
    bool packed;            // a ".lzma" copy is served
    bool plain;             // the plain copy is served
    std::string listed_hex; // digest in the version list; the content's when empty
};

struct request_t {
    std::string path;
    int status;
    std::string user_agent = std::string();
    // The agent is not compared: tests that care read it.
    bool operator==(const request_t& o) const { return path == o.path && status == o.status; }
};

inline std::ostream& operator<<(std::ostream& out, const request_t& r)
{
    return out << r.path << " " << r.status;
}

// The outcome of a run as the worker would report it: the thrown code, or 0.
struct run_result_t {
    nx::ErrorCode code = nx::EC_OK;
    std::string text; // what the worker would log for a standard exception
    std::vector<upd::zone_t::item_t> items;
    std::set<fs::path> to_remove;
    std::set<fs::path> up_to_date;
    std::vector<step_t> progress;
};

class world_t {
public:
    world_t() : www(root / "www"), local(root / "local"), update_dir(root / "update"), msl_dir(root / "msl")
    {
        for (const fs::path& d : {www, local, local / "bases", local / "version", local / "nxs", update_dir, msl_dir})
            fs::create_directories(d);
        web.reset(new tavik_test::nginx_peer_t(www.string()));
        access_log = find_access_log();
    }

    // The base URL of a mirror directory under the document root.
    std::string mirror(const std::string& name, bool https = false) const
    {
        fs::create_directories(www / name);
        return https ? "https://localhost:" + std::to_string(web->https_port()) + "/" + name
                     : "http://127.0.0.1:" + std::to_string(web->http_port()) + "/" + name;
    }

    // Writes a mirror's files, their packed copies and its signed version list.
    void publish(const std::string& name, const std::vector<published_t>& files,
                 const std::vector<std::string>& masks = {})
    {
        fs::path dir = www / name;
        fs::create_directories(dir);
        std::vector<test::lst_entry_t> entries;
        for (const published_t& f : files) {
            if (f.plain)
                tavik_test::write_file(dir / f.name, f.content);
            if (f.packed)
                tavik_test::write_file(dir / (f.name + ".lzma"), packed(f.content));
            entries.push_back(
                {f.name, f.listed_hex.empty() ? tavik_test::to_hex(tavik_test::sha256_of(f.content)) : f.listed_hex, 1});
        }
        tavik_test::write_file(dir / "version.lst", test::make_signed_lst(entries, masks));
    }

    fs::path write_msl(const std::string& file_name, const std::vector<std::string>& urls) const
    {
        fs::path path = msl_dir / file_name;
        tavik_test::write_file(path, test::make_signed_msl(urls));
        return path;
    }

    // A configuration with every zone off; tests switch on what they need.
    nx::UpdateConfig config() const
    {
        nx::UpdateConfig c;
        c.set_update_dir(update_dir.string());
        c.set_virus_base_dir((local / "bases").string());
        c.set_core_engine_path((local / "engine.bin").string());
        c.set_version_dir((local / "version").string());
        c.set_nxs_dir((local / "nxs").string());
        c.set_network_timeout(10000);
        return c;
    }

    // What the real process gets in fault runs: the bases zone alone, from
    // the given mirrors (their list written as "base.msl"), every line from
    // `level` on standard error.
    nx::UpdateConfig bases_process_config(const std::vector<std::string>& mirrors,
                                          nx::LogLevel level = nx::LOG_LEVEL_DEBUG) const
    {
        nx::UpdateConfig c = config();
        c.set_log_level(level);
        c.mutable_actual_log()->set_type(nx::Log::STDERR);
        c.set_base_installed(true);
        c.set_base_update_enabled(true);
        c.set_base_msl_path(write_msl("base.msl", mirrors).string());
        // Required, though empty.
        c.set_base_custom_msl_path("");
        c.set_version_msl_path("");
        return c;
    }

    // Runs one update as the worker does and maps its failure to its code.
    run_result_t run(const nx::UpdateConfig& c, unsigned seed = 1)
    {
        run_result_t result;
        std::srand(seed);
        boost::asio::io_service io;
        try {
            upd::updater_t updater(io);
            updater.progress_signal.connect([&](upd::updater_t&, const upd::update_progress_t& p) {
                result.progress.emplace_back(p.stage, p.total, p.processed, p.current_file);
            });
            updater.update(c);
            result.items = updater.items;
            result.to_remove = updater.to_remove;
            result.up_to_date = updater.up_to_date;
        } catch (const std::exception& e) {
            result.code = error_enum_of(e);
            result.text = exception_text(e);
        } catch (nx::ErrorCode code) {
            result.code = code;
        }
        return result;
    }

    // Requests that reached nginx since the last call, in order.
    std::vector<request_t> requests()
    {
        std::vector<request_t> out;
        if (!fs::exists(access_log))
            return out;
        std::ifstream in(access_log.c_str());
        in.seekg(log_offset);
        std::string line;
        while (std::getline(in, line)) {
            // ... "GET /path HTTP/1.1" 200 ...
            std::string::size_type q = line.find("\"GET ");
            if (q == std::string::npos)
                continue;
            std::string::size_type space = line.find(' ', q + 5);
            std::string::size_type close = line.find('"', q + 1);
            // The target is the absolute URL: keep its path.
            std::string target = line.substr(q + 5, space - q - 5);
            std::string::size_type origin = target.find("://");
            if (origin != std::string::npos)
                target = target.substr(target.find('/', origin + 3));
            // ... "referer" "user agent" at the end of the line.
            std::string::size_type agent_end = line.rfind('"');
            std::string::size_type agent_begin = line.rfind('"', agent_end - 1);
            out.push_back({target, std::atoi(line.c_str() + close + 2),
                           line.substr(agent_begin + 1, agent_end - agent_begin - 1)});
        }
        log_offset = static_cast<std::streamoff>(fs::file_size(access_log));
        return out;
    }

    // Clears what earlier runs left: downloaded copies and the cache.
    void forget_downloads()
    {
        fs::remove_all(update_dir);
        fs::create_directories(update_dir);
    }

    static std::string packed(const std::string& content)
    {
        static std::map<std::string, std::string> made;
        auto found = made.find(content);
        if (found == made.end())
            found = made.emplace(content, lzma_pack(content)).first;
        return found->second;
    }

    tavik_test::temp_dir_t root;
    fs::path www, local, update_dir, msl_dir;
    std::unique_ptr<tavik_test::nginx_peer_t> web;

private:
    // The peer fixture keeps its prefix to itself: find the configuration that
    // serves this world's document root; the access log lies beside it.
    fs::path find_access_log() const
    {
        const std::string wanted = "root " + www.string() + ";";
        for (fs::directory_iterator it(fs::temp_directory_path()), end; it != end; ++it) {
            fs::path conf = it->path() / "nginx.conf";
            if (!boost::starts_with(it->path().filename().string(), "tavik-nginx"))
                continue;
            boost::system::error_code ec;
            if (fs::exists(conf, ec) && tavik_test::read_file(conf).find(wanted) != std::string::npos)
                return it->path() / "access.log";
        }
        throw std::runtime_error("access log of the test web server not found");
    }

    fs::path access_log;
    std::streamoff log_offset = 0;
};

} // namespace engine_test
