// Whole update runs against nginx mirrors: what is requested and in which
// order, the three results, the error of a failed run, progress and the cache.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <gtest/gtest.h>

#include "engine_world.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/recording_log.h"
#include "support/scripted_server.h"
#include "upd_cache.pb.h"
#include "upd_version.h"

namespace {

using namespace engine_test;
using namespace tavik_test;


// Planning needs both the installed and the update-enabled flag of a zone, so this sets both,
// together with the bases mirror list path.
void enable_bases(nx::UpdateConfig& c, const fs::path& msl)
{
    c.set_base_installed(true);
    c.set_base_update_enabled(true);
    c.set_base_msl_path(msl.string());
}

// The same three settings for the version zone.
void enable_version(nx::UpdateConfig& c, const fs::path& msl)
{
    c.set_version_installed(true);
    c.set_version_update_enabled(true);
    c.set_version_msl_path(msl.string());
}

// Keeps, in order, the progress steps whose first element, the stage, equals wanted.
std::vector<step_t> stage(const run_result_t& r, uint32_t wanted)
{
    std::vector<step_t> out;
    for (const step_t& s : r.progress)
        if (std::get<0>(s) == wanted)
            out.push_back(s);
    return out;
}

// Paths of the digest records in a cache file read as upd::Cache; the set drops order and
// duplicates.
std::set<std::string> cached_paths(const fs::path& file)
{
    std::set<std::string> out;
    const upd::Cache cache = read_cache(file);
    for (const upd::FileCrc& crc : cache.crcs())
        out.insert(crc.path());
    return out;
}

class UpdaterPeerTest : public ::testing::Test {
protected:
    // Mirrors "b", "v" and "n", one file each, and their mirror lists.
    void publish_three_zones()
    {
        w.publish("b", {{"b.dat", "b"}});
        w.publish("v", {{"v.dat", "v"}});
        w.publish("n", {{"n.dat", "n"}});
        // The mirror list paths are kept for tests that set each zone's path by hand.
        bmsl = w.write_msl("b.msl", {w.mirror("b")});
        vmsl = w.write_msl("v.msl", {w.mirror("v")});
        nmsl = w.write_msl("n.msl", {w.mirror("n")});
    }

    world_t w;
    // bases is the local bases directory the run compares against; cache_file is where the run
    // keeps digests between runs.
    fs::path bases = w.local / "bases";
    fs::path cache_file = w.update_dir / "tavik-update.cache";
    fs::path bmsl, vmsl, nmsl;
};

TEST(UpdaterPeer, RequestsListsFirstThenTimestampThenPackedCopiesWithPlainFallback)
{
    // The same expectations must hold when the mirrors are reached over HTTPS.
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        world_t w;
        // b.dat is served plain only, so its packed request gets 404 and the plain request
        // follows.
        w.publish("m1", {{"timestamp", "20240101"},
                         {"a.dat", "alpha"},
                         {"b.dat", "beta", /*packed=*/false},
                         {"c.dat", std::string(100000, 'c')}});
        w.publish("m2", {{"v.txt", "version 2"}});
        nx::UpdateConfig c = w.config();
        enable_bases(c, w.write_msl("bases.msl", {w.mirror("m1", https)}));
        enable_version(c, w.write_msl("version.msl", {w.mirror("m2", https)}));
        // This string ends the User-Agent of every request, in parentheses.
        c.set_installed_applications("av 9; fw 2");

        run_result_t r = w.run(c);
        ASSERT_EQ(nx::EC_OK, r.code) << r.text;
        const std::vector<request_t> requests = w.requests();
        for (const request_t& q : requests)
            EXPECT_EQ(std::string("TavikUpdate-Linux-") + upd_version + " (av 9; fw 2)", q.user_agent);
        // Both lists come first, then the timestamp ahead of the other bases files, then a, b and
        // c, and the version file last.
        const std::vector<request_t> expected = {
            {"/m1/version.lst", 200}, {"/m2/version.lst", 200}, {"/m1/timestamp", 200},
            {"/m1/a.dat.lzma", 200},  {"/m1/b.dat.lzma", 404},  {"/m1/b.dat", 200},
            {"/m1/c.dat.lzma", 200},  {"/m2/v.txt.lzma", 200},
        };
        EXPECT_EQ(expected, requests);

        const fs::path bases = w.update_dir / "bases", version = w.update_dir / "version";
        // Each item is its local destination, the downloaded source under the update directory and
        // the expected content.
        const std::vector<std::tuple<fs::path, fs::path, std::string>> items = {
            {w.local / "bases" / "timestamp", bases / "timestamp", "20240101"},
            {w.local / "bases" / "a.dat", bases / "a.dat", "alpha"},
            {w.local / "bases" / "b.dat", bases / "b.dat", "beta"},
            {w.local / "bases" / "c.dat", bases / "c.dat", std::string(100000, 'c')},
            {w.local / "version" / "v.txt", version / "v.txt", "version 2"},
        };
        // Items come in the order fetched, timestamp first.
        ASSERT_EQ(items.size(), r.items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(std::get<0>(items[i]).string(), r.items[i].destination);
            EXPECT_EQ(std::get<1>(items[i]).string(), r.items[i].source);
            EXPECT_EQ(sha256_of(std::get<2>(items[i])), r.items[i].sha256);
            EXPECT_TRUE(read_file(r.items[i].source) == std::get<2>(items[i])) << r.items[i].source;
            // Downloaded copies are readable and writable by their owner only.
            EXPECT_EQ(0600u, file_mode(r.items[i].source));
        }
        // Nothing but the fetched copies in the download directories.
        std::size_t entries = 0;
        // Counting entries shows that no temporary or other leftover remains beside the copies.
        for (const fs::path& d : {bases, version})
            for (fs::directory_iterator it(d), end; it != end; ++it)
                ++entries;
        EXPECT_EQ(items.size(), entries);
    }
}

TEST_F(UpdaterPeerTest, MirrorsAreTriedOnceEachInRandomOrderAndFilesComeFromTheServingOne)
{
    w.publish("good", {{"a.dat", "alpha"}, {"b.dat", "beta"}});
    w.publish("badsig", {{"a.dat", "other"}});
    {
        // One byte of the signed range changed after signing.
        std::string list = read_file(w.www / "badsig" / "version.lst");
        // Changes the case of the first letter after '+' in the a.dat line, inside the signed
        // range, so this list fails its signature check.
        list[list.find("+a.dat") + 1] = 'A';
        write_file(w.www / "badsig" / "version.lst", list);
    }
    fs::create_directories(w.www / "nolist");
    // A port from free_loopback_port that the run is expected to find closed; the empty string is
    // a mirror entry of its own.
    const std::string dead = "http://127.0.0.1:" + std::to_string(tavik_test::free_loopback_port()) + "/dead";
    nx::UpdateConfig c = w.config();
    // Five entries: the good mirror, the altered one over HTTPS, one without a list, the
    // unreachable one and an empty one.
    enable_bases(c, w.write_msl("bases.msl",
                                {w.mirror("good"), w.mirror("badsig", true), w.mirror("nolist"), dead, ""}));

    std::set<std::vector<std::string>> orders;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        w.forget_downloads();
        log_capture_t log;
        // The seed decides the order in which the mirrors are tried.
        run_result_t r = w.run(c, seed);
        ASSERT_EQ(nx::EC_OK, r.code) << r.text;
        std::vector<request_t> requests = w.requests();
        std::vector<std::string> lists;
        std::size_t i = 0;
        // The leading list requests are the mirrors tried, in order; entries that never reach the
        // server leave no request here.
        for (; i < requests.size() && requests[i].path.find("/version.lst") != std::string::npos; ++i)
            lists.push_back(requests[i].path);
        ASSERT_FALSE(lists.empty());
        // good is always the last one tried, because its list is the first accepted and no mirror
        // is tried after it.
        EXPECT_EQ("/good/version.lst", lists.back());
        // No list is requested twice.
        EXPECT_EQ(lists.size(), std::set<std::string>(lists.begin(), lists.end()).size());
        const std::vector<request_t> files(requests.begin() + static_cast<std::ptrdiff_t>(i), requests.end());
        EXPECT_EQ(std::vector<request_t>({{"/good/a.dat.lzma", 200}, {"/good/b.dat.lzma", 200}}), files);
        orders.insert(lists);
        // Every mirror before the serving one failed with a Debug line of its own.
        int failures = 0;
        // Counts Debug lines, level 0, that begin with download_lst:, leaving out those whose text
        // then starts with a loopback host name.
        for (const auto& line : log->take())
            failures += line.level == 0 && line.text.find("download_lst: ") == 0 &&
                        line.text.find("download_lst: 127.0.0.1") != 0 &&
                        line.text.find("download_lst: localhost") != 0;
        // There must be at least one such line for each mirror tried before good.
        EXPECT_GE(failures, static_cast<int>(lists.size()) - 1);
    }
    // More than two distinct orders over 12 seeds show that the order changes with the seed.
    EXPECT_GT(orders.size(), 2u);
}

TEST_F(UpdaterPeerTest, ResultsFollowTheListTheMasksAndTheExclusions)
{
    // The last argument lists masks: local files matching *.tmpdb that the list does not name are
    // to be removed.
    w.publish("m", {{"keep.dat", "kept"},
                    {"old.dat", "new old"},
                    {"new.dat", "brand new"},
                    {"skip.dat", "excluded and local"},
                    {"gone.dat", "excluded and missing"},
                    {"engine.bin", "engine"}},
              {"*.tmpdb"});
    // keep.dat matches, old.dat differs, skip.dat is excluded, stale.tmpdb matches the mask,
    // other.txt is neither listed nor masked, engine.bin lies outside bases yet is still checked,
    // and sub.tmpdb is a directory matching the mask.
    write_file(bases / "keep.dat", "kept");
    write_file(bases / "old.dat", "old old");
    write_file(bases / "skip.dat", "whatever");
    write_file(bases / "stale.tmpdb", "x");
    write_file(bases / "other.txt", "y");
    write_file(w.local / "engine.bin", "engine");
    fs::create_directories(bases / "sub.tmpdb");
    nx::UpdateConfig c = w.config();
    enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
    c.mutable_excluded_files()->add_item("skip.dat");
    c.mutable_excluded_files()->add_item("gone.dat");

    log_capture_t log;
    run_result_t r = w.run(c);
    ASSERT_EQ(nx::EC_OK, r.code) << r.text;
    // Only the missing file and the changed one are fetched, new.dat before old.dat; the excluded
    // gone.dat is never asked for.
    EXPECT_EQ(std::vector<request_t>({{"/m/version.lst", 200}, {"/m/new.dat.lzma", 200}, {"/m/old.dat.lzma", 200}}),
              w.requests());
    ASSERT_EQ(2u, r.items.size());
    EXPECT_EQ((bases / "new.dat").string(), r.items[0].destination);
    EXPECT_EQ((bases / "old.dat").string(), r.items[1].destination);
    // The directory sub.tmpdb matches the mask but is not among the paths to remove.
    EXPECT_EQ(std::set<fs::path>({bases / "stale.tmpdb"}), r.to_remove);
    // Up-to-date files are reported at their local paths, engine.bin included.
    EXPECT_EQ(std::set<fs::path>({bases / "keep.dat", w.local / "engine.bin"}), r.up_to_date);
    // Each decision is logged at Debug with the quoted local path, or with the listed name for a
    // file that has no local copy.
    EXPECT_TRUE(log->has(0, "add_updatable_path: excluded " + quote_path((bases / "skip.dat").string())));
    EXPECT_TRUE(log->has(0, "add_updatable_path: skip " + quote_path((bases / "other.txt").string())));
    EXPECT_TRUE(log->has(0, "zone_t::to_download: excluded \"gone.dat\""));
    EXPECT_TRUE(log->has(0, "zone_t::to_download: missed " + quote_path((bases / "new.dat").string())));
    EXPECT_TRUE(log->has(0, "zone_t::to_download: changed " + quote_path((bases / "old.dat").string())));
}

TEST_F(UpdaterPeerTest, CustomMirrorListIsPreferredWhenItExists)
{
    w.publish("plain", {{"a.dat", "a"}});
    w.publish("custom", {{"a.dat", "a"}});
    const fs::path custom = w.msl_dir / "custom.msl";
    struct case_t {
        const char* name;
        bool custom_exists;
        std::string expected_mirror;
    };
    for (const case_t& k : std::vector<case_t>{{"custom file present", true, "custom"},
                                              {"custom file absent", false, "plain"}}) {
        SCOPED_TRACE(k.name);
        w.forget_downloads();
        // The custom list is removed first, so a case never sees the previous case's file.
        fs::remove(custom);
        if (k.custom_exists)
            w.write_msl("custom.msl", {w.mirror("custom")});
        nx::UpdateConfig c = w.config();
        enable_bases(c, w.write_msl("bases.msl", {w.mirror("plain")}));
        // The custom path is set in both cases; only whether its file exists decides which list is
        // used.
        c.set_base_custom_msl_path(custom.string());
        ASSERT_EQ(nx::EC_OK, w.run(c).code);
        EXPECT_EQ(std::vector<request_t>({{"/" + k.expected_mirror + "/version.lst", 200},
                                          {"/" + k.expected_mirror + "/a.dat.lzma", 200}}),
                  w.requests());
    }
}

TEST_F(UpdaterPeerTest, ZonesNeedBothFlagsAndOnlyPlannedZonesGetDownloadDirectories)
{
    publish_three_zones();
    struct case_t {
        bool flags[6]; // bases, version, nxs: installed, enabled
        std::vector<std::string> zones;
    };
    // A zone is planned only when both of its flags are true; the third case, for example, sets
    // both only for nxs, so just n is fetched.
    const std::vector<case_t> cases = {
        {{false, false, false, false, false, false}, {}},
        {{true, false, false, true, false, false}, {}},
        {{false, true, true, false, true, true}, {"n"}},
        {{true, true, false, false, false, false}, {"b"}},
        {{false, false, true, true, false, false}, {"v"}},
        {{true, true, true, true, true, true}, {"b", "v", "n"}},
    };
    const std::map<std::string, std::string> subdir = {{"b", "bases"}, {"v", "version"}, {"n", "nxs"}};
    for (const case_t& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.zones));
        w.forget_downloads();
        nx::UpdateConfig c = w.config();
        c.set_base_msl_path(bmsl.string());
        c.set_version_msl_path(vmsl.string());
        c.set_nxs_msl_path(nmsl.string());
        c.set_base_installed(k.flags[0]);
        c.set_base_update_enabled(k.flags[1]);
        c.set_version_installed(k.flags[2]);
        c.set_version_update_enabled(k.flags[3]);
        c.set_nxs_installed(k.flags[4]);
        c.set_nxs_update_enabled(k.flags[5]);
        run_result_t r = w.run(c);
        ASSERT_EQ(nx::EC_OK, r.code) << r.text;
        std::vector<request_t> expected;
        // Every planned zone's list comes before any file, with zones in the order bases, version,
        // nxs.
        for (const std::string& z : k.zones)
            expected.push_back({"/" + z + "/version.lst", 200});
        for (const std::string& z : k.zones)
            expected.push_back({"/" + z + "/" + z + ".dat.lzma", 200});
        EXPECT_EQ(expected, w.requests());
        for (const auto& s : subdir) {
            bool planned = std::find(k.zones.begin(), k.zones.end(), s.first) != k.zones.end();
            // A download directory exists only for a planned zone.
            EXPECT_EQ(planned, fs::exists(w.update_dir / s.second)) << s.second;
        }
        // One file per planned zone gives one item each.
        EXPECT_EQ(k.zones.size(), r.items.size());
    }
}

TEST_F(UpdaterPeerTest, FailedRunsEndWithTheirCodeAtTheFirstFailure)
{
    const std::string garbage_lzma = "this is not lzma data at all, not even a header";
    struct case_t {
        const char* name;
        std::function<void(world_t&, nx::UpdateConfig&)> setup;
        nx::ErrorCode code;
        std::string text;                  // what the worker logs for it; empty: it logs nothing
        std::vector<std::pair<int, std::string>> lines;
        std::vector<std::string> requests; // paths, in order (mirrors in random order: sorted)
        bool sorted = false;
    };
    const std::vector<case_t> cases = {
        {"zone directory missing",
         [](world_t& w, nx::UpdateConfig& c) {
             w.publish("m", {{"a.dat", "a"}});
             enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
             // The list is fetched before the missing zone directory is found.
             c.set_virus_base_dir((w.local / "absent").string());
         },
         nx::EC_NO_SUCH_ENTRY, "construct: No such file or directory: \"LOCAL/absent\"", {}, {"/m/version.lst"}},
        {"file on neither form",
         [](world_t& w, nx::UpdateConfig& c) {
             // a.dat is served in neither form, so both of its requests fail and the run stops
             // there; b.dat is never asked for.
             w.publish("m", {{"a.dat", "a", false, false}, {"b.dat", "b"}});
             enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
         },
         nx::EC_NETWORK_ERROR, "Network error",
         {{0, "HTTP error 404 Not Found"}, {0, "updater_t::download: Network error"}},
         {"/m/version.lst", "/m/a.dat.lzma", "/m/a.dat"}},
        {"timestamp missing",
         [](world_t& w, nx::UpdateConfig& c) {
             // The timestamp is fetched in plain form only, with no packed request, and its
             // failure ends the run before a.dat.
             w.publish("m", {{"timestamp", "t", true, false}, {"a.dat", "a"}});
             enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
         },
         nx::EC_NETWORK_ERROR, "Network error", {}, {"/m/version.lst", "/m/timestamp"}},
        {"mirror list tampered",
         [](world_t& w, nx::UpdateConfig& c) {
             fs::path msl = w.write_msl("bases.msl", {w.mirror("m")});
             std::string text = read_file(msl);
             // A line put in front of the signed text breaks the signature, so the list is refused
             // before any request.
             text.insert(0, "url=http://127.0.0.1:1/evil\n");
             write_file(msl, text);
             enable_bases(c, msl);
         },
         nx::EC_BAD_MSL_FILE, "", {{4, "MSL: " + quote_path("MSL") + ": invalid signature"}}, {}},
        {"no mirror serves a valid list",
         [](world_t& w, nx::UpdateConfig& c) {
             fs::create_directories(w.www / "m");
             // This list carries no signature and the second mirror has no directory, so both fail
             // and no server is left; they are tried in random order, hence the sorting.
             write_file(w.www / "m" / "version.lst", "[TavikUpdateList]\n[1]\n+a.dat, 00, 1\n");
             enable_bases(c, w.write_msl("bases.msl", {w.mirror("m"), w.mirror("none")}));
         },
         nx::EC_NO_UPDATE_SERVERS, "", {{0, "download_lst: Invalid LST file"}, {0, "download_lst: Network error"}},
         {"/m/version.lst", "/none/version.lst"}, true},
        {"mirror list without mirrors",
         [](world_t& w, nx::UpdateConfig& c) {
             // Signed over one empty line: a signature needs bytes to cover.
             write_file(w.msl_dir / "bases.msl", test::sign_msl("\n"));
             enable_bases(c, w.msl_dir / "bases.msl");
         },
         nx::EC_NO_UPDATE_SERVERS, "", {}, {}},
        {"packed name whose plain copy is no packed file",
         [garbage_lzma](world_t& w, nx::UpdateConfig& c) {
             // pack.lzma is served plain only and its name ends in .lzma, so the plain copy is
             // unpacked too and its text fails as compressed data.
             w.publish("m", {{"pack.lzma", garbage_lzma, false}, {"z.dat", "z"}});
             enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
         },
         // Read as a header, the text asks for a dictionary of 519 MiB.
         nx::EC_BAD_LZMA_FILE, "Invalid compressed file", {{4, "Unpacking lzma: dictionary size too large"}},
         {"/m/version.lst", "/m/pack.lzma.lzma", "/m/pack.lzma"}},
        {"digest differs on both forms",
         [](world_t& w, nx::UpdateConfig& c) {
             // The fifth field replaces the listed digest with 64 zeros, which neither form's
             // content matches.
             w.publish("m", {{"a.dat", "a", true, true, std::string(64, '0')}, {"b.dat", "b"}});
             enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
         },
         nx::EC_BAD_CHECKSUM, "Invalid checksum",
         {{0, "Download: SHA256 mismatch"},
          {0, "updater_t::download: SHA256: Invalid checksum: \"UPDATE/bases/a.dat\""}},
         {"/m/version.lst", "/m/a.dat.lzma", "/m/a.dat"}},
        {"download directory cannot be made",
         [](world_t& w, nx::UpdateConfig& c) {
             w.publish("m", {{"a.dat", "a"}});
             enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
             // The update directory's parent does not exist; the list is fetched before making the
             // download directory fails.
             c.set_update_dir((w.root / "no" / "such").string());
         },
         nx::EC_BAD_CONFIG, "", {}, {"/m/version.lst"}},
    };
    for (const case_t& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh world per case, since each setup publishes and configures its own.
        world_t w;
        nx::UpdateConfig c = w.config();
        k.setup(w, c);
        log_capture_t log;
        run_result_t r = w.run(c);
        EXPECT_EQ(k.code, r.code) << log->dump();
        std::string text = k.text;
        boost::replace_all(text, "LOCAL", w.local.string());
        EXPECT_EQ(text, r.text);
        for (auto line : k.lines) {
            // Paths depend on the world, so they are put into the expected lines here.
            boost::replace_all(line.second, "\"MSL\"", quote_path(c.base_msl_path()));
            boost::replace_all(line.second, "UPDATE", c.update_dir());
            EXPECT_TRUE(log->has(line.first, line.second)) << line.second << "\n" << log->dump();
        }
        std::vector<std::string> paths;
        for (const request_t& q : w.requests())
            paths.push_back(q.path);
        if (k.sorted)
            std::sort(paths.begin(), paths.end());
        EXPECT_EQ(k.requests, paths);
        // A failed run reports no items.
        EXPECT_TRUE(r.items.empty() || r.code == nx::EC_OK);
        // The failing file is the first fetched: its copy is gone with it.
        EXPECT_TRUE(!fs::exists(w.update_dir / "bases") || fs::is_empty(w.update_dir / "bases"));
    }
}

TEST_F(UpdaterPeerTest, FileFetchTimingOutIsNetworkTimedOut)
{
    std::string list = test::make_signed_lst({{"a.dat", to_hex(sha256_of("a")), 1}}, {});
    // The list, then silence for the packed copy and for the plain one.
    tavik_test::scripted_server_t mirror(
        {tavik_test::scripted_server_t::reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) +
                                              "\r\n\r\n" + list),
         tavik_test::scripted_server_t::silence(), tavik_test::scripted_server_t::silence()});
    nx::UpdateConfig c = w.config();
    enable_bases(c, w.write_msl("bases.msl", {"http://127.0.0.1:" + std::to_string(mirror.port()) + "/m"}));
    // A short timeout makes each silent reply fail soon.
    c.set_network_timeout(300);
    run_result_t r = w.run(c);
    EXPECT_EQ(nx::EC_NETWORK_TIMEDOUT, r.code);
    EXPECT_EQ("Network operation timed out", r.text);
    // Three heads: the list, the packed copy, then the plain copy, so a timeout on the packed form
    // still leads to the plain one.
    ASSERT_EQ(3u, mirror.heads().size());
    EXPECT_NE(std::string::npos, mirror.heads()[1].find("/m/a.dat.lzma "));
    EXPECT_NE(std::string::npos, mirror.heads()[2].find("/m/a.dat "));
    // The cache was loaded after planning, so it is saved on this exit too.
    EXPECT_EQ(0600u, file_mode(cache_file));
}

TEST_F(UpdaterPeerTest, ProgressCountsBytesWhileCheckingAndFilesWhileDownloading)
{
    w.publish("m1", {{"timestamp", "t"}, {"a.dat", std::string(100, 'A')}, {"b.dat", std::string(200, 'b')},
                     {"c.dat", "c"}});
    w.publish("m2", {{"v.dat", "v"}});
    // a.dat differs and b.dat matches; c.dat has no local file.
    write_file(bases / "a.dat", std::string(100, 'a')); // changed
    write_file(bases / "b.dat", std::string(200, 'b')); // up to date
    nx::UpdateConfig c = w.config();
    enable_bases(c, w.write_msl("bases.msl", {w.mirror("m1")}));
    enable_version(c, w.write_msl("version.msl", {w.mirror("m2")}));
    settle();
    run_result_t r = w.run(c);
    ASSERT_EQ(nx::EC_OK, r.code) << r.text;
    // Checking counts bytes read: a.dat's 100 plus b.dat's 200 make 300; each file is reported
    // before it is read, and a last step with no name closes the stage.
    EXPECT_EQ(std::vector<step_t>({step_t(1, 300, 0, "a.dat"), step_t(1, 300, 100, "b.dat"), step_t(1, 300, 300, "")}),
              stage(r, 1));
    // Downloading counts files: timestamp, a.dat, c.dat and v.dat make 4, since b.dat is up to
    // date.
    EXPECT_EQ(std::vector<step_t>({step_t(2, 4, 0, "timestamp"), step_t(2, 4, 1, "a.dat"), step_t(2, 4, 2, "c.dat"),
                                   step_t(2, 4, 3, "v.dat"), step_t(2, 4, 4, "")}),
              stage(r, 2));
    // Three checking steps plus five downloading steps.
    EXPECT_EQ(8u, r.progress.size()); // stage 0 is never published
    EXPECT_EQ(std::set<fs::path>({bases / "b.dat"}), r.up_to_date);

    // A second run: every copy is in place already and every digest cached.
    w.requests();
    r = w.run(c);
    ASSERT_EQ(nx::EC_OK, r.code) << r.text;
    // Every digest is cached, so nothing is read and the stage reports only its closing step.
    EXPECT_EQ(std::vector<step_t>({step_t(1, 0, 0, "")}), stage(r, 1));
    // All four copies are still counted as downloaded, without any file request.
    EXPECT_EQ(5u, stage(r, 2).size());
    EXPECT_EQ(4u, r.items.size());
    EXPECT_EQ(std::vector<request_t>({{"/m1/version.lst", 200}, {"/m2/version.lst", 200}}), w.requests());
}

TEST_F(UpdaterPeerTest, NothingPlannedStillChecksSavesAndReportsBothStages)
{
    run_result_t r = w.run(w.config());
    ASSERT_EQ(nx::EC_OK, r.code);
    // With no zone planned, each stage still reports one empty step and the cache is still
    // written.
    EXPECT_EQ(std::vector<step_t>({step_t(1, 0, 0, ""), step_t(2, 0, 0, "")}), r.progress);
    EXPECT_TRUE(r.items.empty() && r.to_remove.empty() && r.up_to_date.empty());
    EXPECT_EQ(0600u, file_mode(cache_file));
}

TEST_F(UpdaterPeerTest, CacheCarriesDigestsAcrossRuns)
{
    w.publish("m", {{"a.dat", std::string(1000, 'a')}, {"b.dat", std::string(2000, 'b')}, {"c.dat", "ccc"}});
    write_file(bases / "a.dat", std::string(1000, 'a'));
    write_file(bases / "b.dat", std::string(2000, 'b'));
    write_file(bases / "c.dat", "ccc");
    nx::UpdateConfig c = w.config();
    enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
    settle();

    run_result_t r = w.run(c);
    ASSERT_EQ(nx::EC_OK, r.code) << r.text;
    // The first run hashes all three files: 1000 + 2000 + 3 = 3003 bytes.
    EXPECT_EQ(step_t(1, 3003, 0, "a.dat"), stage(r, 1).front());
    EXPECT_EQ(0600u, file_mode(cache_file));
    EXPECT_EQ(3u, cached_paths(cache_file).size());

    // Unchanged files are not read: nothing to check.
    r = w.run(c);
    // Nothing changed since the first run, so the cached digests are reused and nothing is read.
    EXPECT_EQ(std::vector<step_t>({step_t(1, 0, 0, "")}), stage(r, 1));

    // A new change time, or a new inode, means hashing again.
    ASSERT_EQ(0, ::chmod((bases / "b.dat").c_str(), 0640));
    write_file(bases / "c.tmp", "ccc");
    fs::rename(bases / "c.tmp", bases / "c.dat");
    settle();
    r = w.run(c);
    // Only those two are read again: 2000 + 3 = 2003.
    EXPECT_EQ(std::vector<step_t>({step_t(1, 2003, 0, "b.dat"), step_t(1, 2003, 2000, "c.dat"),
                                   step_t(1, 2003, 2003, "")}),
              stage(r, 1));

    // A garbage cache: a Warning and every file hashed again.
    write_file(cache_file, "\x0a\xff\xff garbage");
    {
        log_capture_t log;
        r = w.run(c);
        // Level 3 is a Warning.
        EXPECT_TRUE(log->has(3, "Cache: " + quote_path(cache_file.string()) + ": invalid format")) << log->dump();
    }
    // The garbage cache is ignored, so all 3003 bytes are hashed again.
    EXPECT_EQ(step_t(1, 3003, 3003, ""), stage(r, 1).back());

    // Records of deleted files are dropped when the cache is written.
    fs::remove(bases / "c.dat");
    r = w.run(c);
    ASSERT_EQ(nx::EC_OK, r.code);
    // c.dat's record is dropped once its file is gone.
    EXPECT_EQ(std::set<std::string>({(bases / "a.dat").string(), (bases / "b.dat").string()}),
              cached_paths(cache_file));
}

TEST_F(UpdaterPeerTest, CacheIsWrittenWhenTheRunFailsAfterPlanningOnly)
{
    // a.dat is served in neither form, so the run fails in the download stage, after planning.
    w.publish("m", {{"a.dat", "a", false, false}});
    write_file(bases / "a.dat", "old a");
    settle();
    nx::UpdateConfig c = w.config();
    enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
    EXPECT_EQ(nx::EC_NETWORK_ERROR, w.run(c).code);
    EXPECT_EQ(0600u, file_mode(cache_file));
    // The cache holds the digest of the local a.dat taken while planning.
    EXPECT_EQ(std::set<std::string>({(bases / "a.dat").string()}), cached_paths(cache_file));

    fs::remove(cache_file);
    c.set_virus_base_dir((w.local / "absent").string());
    // A missing zone directory fails the run before any cache is written.
    EXPECT_EQ(nx::EC_NO_SUCH_ENTRY, w.run(c).code);
    EXPECT_FALSE(fs::exists(cache_file));
}

TEST_F(UpdaterPeerTest, CopiesAlreadyDownloadedAreCountedWithoutARequest)
{
    w.publish("m", {{"a.dat", "alpha"}, {"b.dat", "beta"}});
    fs::create_directories(w.update_dir / "bases");
    // A copy of a.dat with the listed content is already in the download directory.
    write_file(w.update_dir / "bases" / "a.dat", "alpha");
    nx::UpdateConfig c = w.config();
    enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
    log_capture_t log;
    run_result_t r = w.run(c);
    ASSERT_EQ(nx::EC_OK, r.code);
    // Only b.dat is requested, yet both count in the downloading stage: a.dat at 0 of 2, b.dat at
    // 1.
    EXPECT_EQ(std::vector<request_t>({{"/m/version.lst", 200}, {"/m/b.dat.lzma", 200}}), w.requests());
    ASSERT_EQ(2u, r.items.size());
    EXPECT_EQ(std::vector<step_t>({step_t(2, 2, 0, "a.dat"), step_t(2, 2, 1, "b.dat"), step_t(2, 2, 2, "")}),
              stage(r, 2));
    EXPECT_TRUE(log->has(0, "Download: " + quote_path((w.update_dir / "bases" / "a.dat").string()) +
                                ": has already been downloaded"));
}

TEST_F(UpdaterPeerTest, PackedCopyWithTheWrongContentFallsBackToThePlainOne)
{
    w.publish("m", {{"a.dat", "right"}});
    // The packed copy holds other content, so its digest fails and the plain one is fetched.
    write_file(w.www / "m" / "a.dat.lzma", world_t::packed("wrong"));
    nx::UpdateConfig c = w.config();
    enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
    run_result_t r = w.run(c);
    ASSERT_EQ(nx::EC_OK, r.code) << r.text;
    EXPECT_EQ(std::vector<request_t>({{"/m/version.lst", 200}, {"/m/a.dat.lzma", 200}, {"/m/a.dat", 200}}),
              w.requests());
    EXPECT_EQ("right", read_file(w.update_dir / "bases" / "a.dat"));
}

TEST_F(UpdaterPeerTest, UnpackedCopyThatCannotBeReadToVerifyFallsBackToThePlainOne)
{
    // While the packed copy unpacks, the process may open no further file, so
    // the unpacked copy cannot be opened to take its digest; the line that
    // says so gives the descriptors back for the plain copy.
#if defined(__SANITIZE_ADDRESS__)
    // The sanitized build checks each call through a base class by probing
    // memory through a pipe, which it cannot open then.
    GTEST_SKIP() << "no descriptor can be taken from a sanitized build";
#endif
    const std::string content = pseudo_random(1 << 20, 8);
    w.publish("m", {{"a.dat", content}});
    nx::UpdateConfig c = w.config();
    enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
    const fs::path zone = w.update_dir / "bases";
    struct rlimit saved;
    // The limit is saved so the soft limit can be lowered during the unpacking and then given
    // back.
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    bool limited = false, done = false;
    log_capture_t log;
    // At the first Error line after the limit was lowered, the saved limit is restored so the
    // plain copy can be fetched and written.
    log->on_line([&](const log_line_t& line) {
        if (limited && line.level == LOG_ERROR_LEVEL) {
            ::setrlimit(RLIMIT_NOFILE, &saved);
            limited = false;
        }
    });
    // The unpacking is under way once a '~' temporary exists in the zone; an error listing the
    // directory counts as not yet.
    auto unpacking = [&] {
        boost::system::error_code ec;
        for (fs::directory_iterator it(zone, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().find('~') != std::string::npos)
                return true;
        return false;
    };
    boost::asio::io_service io;
    upd::updater_t updater(io);
    updater.progress_handler.connect([&](sys::progress_handler_t&, double) {
        // Checked on every progress report; done makes the limit change happen once only.
        if (done || !unpacking())
            return;
        // A soft limit of 0 with the hard limit kept allows raising it again without privilege.
        const struct rlimit none = {0, saved.rlim_max};
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &none));
        limited = done = true;
    });
    EXPECT_NO_THROW(updater.update(c));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(done) << "the unpacking reported no progress";
    const std::string copy = (zone / "a.dat").string();
    // The digest of the unpacked copy cannot be taken because its open fails with no descriptors
    // left.
    EXPECT_TRUE(log->has(LOG_ERROR_LEVEL, "SHA256: " + quote_path(copy) + ": open: Too many open files"))
        << log->dump();
    EXPECT_TRUE(log->has(LOG_DEBUG_LEVEL, "updater_t::download: IO error")) << log->dump();
    EXPECT_EQ(std::vector<request_t>({{"/m/version.lst", 200}, {"/m/a.dat.lzma", 200}, {"/m/a.dat", 200}}),
              w.requests());
    // The plain copy was fetched and placed.
    ASSERT_EQ(1u, updater.items.size());
    EXPECT_TRUE(read_file(copy) == content);
}

// Faults of the plain reading of the design, each with its safe outcome.
TEST_F(UpdaterPeerTest, MissingFileWithAnEmptyListedDigestIsFetchedNeverUpToDate)
{
    // The engine path is a local path of the zone whether or not its file
    // exists. A missing file has no digest, and an odd-length listed digest
    // reads as none either: they must not be taken as equal.
    w.publish("m", {{"engine.bin", "engine", true, true, "abc"}});
    nx::UpdateConfig c = w.config();
    enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
    ASSERT_FALSE(fs::exists(c.core_engine_path()));
    log_capture_t log;
    run_result_t r = w.run(c);
    // The listed digest matches neither form, so the run fails on the checksum after both fetches.
    EXPECT_EQ(nx::EC_BAD_CHECKSUM, r.code);
    EXPECT_TRUE(r.up_to_date.empty());
    EXPECT_TRUE(log->has(0, "zone_t::to_download: changed " + quote_path(c.core_engine_path())));
    EXPECT_EQ(std::vector<request_t>(
                  {{"/m/version.lst", 200}, {"/m/engine.bin.lzma", 200}, {"/m/engine.bin", 200}}),
              w.requests());
}

TEST_F(UpdaterPeerTest, UnpackingNeverTouchesAnotherListedFile)
{
    // "a.tmp" would be the fixed unpacking sibling of "a.dat".
    w.publish("m", {{"a.dat", "packed a"}, {"a.tmp", "listed a.tmp"}});
    // a.tmp is listed and already downloaded, so only a.dat is fetched.
    fs::create_directories(w.update_dir / "bases");
    write_file(w.update_dir / "bases" / "a.tmp", "listed a.tmp");
    nx::UpdateConfig c = w.config();
    enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
    run_result_t r = w.run(c);
    ASSERT_EQ(nx::EC_OK, r.code) << r.text;
    EXPECT_EQ(std::vector<request_t>({{"/m/version.lst", 200}, {"/m/a.dat.lzma", 200}}), w.requests());
    EXPECT_EQ("packed a", read_file(w.update_dir / "bases" / "a.dat"));
    // Unpacking a.dat leaves a.tmp's bytes as they were.
    EXPECT_EQ("listed a.tmp", read_file(w.update_dir / "bases" / "a.tmp"));
    std::size_t entries = 0;
    for (fs::directory_iterator it(w.update_dir / "bases"), end; it != end; ++it)
        ++entries;
    // Two entries: no temporary is left beside the copies.
    EXPECT_EQ(2u, entries);
}

TEST_F(UpdaterPeerTest, DownloadDirectoriesArePrivateAndLoseWhatAKilledUnpackingLeft)
{
    w.publish("m", {{"a.dat", "alpha"}});
    nx::UpdateConfig c = w.config();
    enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
    const fs::path zone = w.update_dir / "bases", outside = w.root / "outside";
    // Even a umask that takes the owner's bits leaves the directory usable and private.
    const mode_t previous = ::umask(0277);
    run_result_t r = w.run(c);
    ::umask(previous);
    ASSERT_EQ(nx::EC_OK, r.code) << r.text;
    // 0277 clears the owner's write bit and every group and other bit, yet the zone ends at 0700.
    EXPECT_EQ(0700u, file_mode(zone));

    enum kind_t { regular, link, directory };
    struct entry_t {
        const char* name;
        kind_t kind;
        bool removed;
    };
    // Only regular files and links named after a copy plus '~' and six characters of the
    // temporaries' alphabet are removed.
    const std::vector<entry_t> entries = {
        {"a.dat~Xy12Zw", regular, true},
        {"b.dat~ABCDEF", link, true},       // the link goes, the file it names stays
        {"c.dat~abcdef", directory, false}, // the unpacking makes no directories
        {"d.dat~abc", regular, false},      // not six characters
        {"e.dat~ABCDEFG", regular, false},  // nor seven
        {"f.dat~ab-def", regular, false},   // not of the temporaries' alphabet
        {"~ABCDEF", regular, false},        // no copy's name before it
    };
    write_file(outside, "precious");
    for (const entry_t& e : entries) {
        if (e.kind == regular)
            write_file(zone / e.name, "left");
        else if (e.kind == link)
            fs::create_symlink(outside, zone / e.name);
        else
            fs::create_directory(zone / e.name);
    }
    r = w.run(c);
    ASSERT_EQ(nx::EC_OK, r.code) << r.text;
    for (const entry_t& e : entries)
        EXPECT_EQ(e.removed, !fs::exists(fs::symlink_status(zone / e.name))) << e.name;
    EXPECT_EQ("precious", read_file(outside));
    EXPECT_EQ("alpha", read_file(zone / "a.dat"));
}

TEST_F(UpdaterPeerTest, VersionListAbove16MiBFailsItsMirror)
{
    // Bytes after a mask line's comma are not read: a valid list of any size.
    const std::string file_line = "+a.dat, " + to_hex(sha256_of("a")) + ", 1\n";
    struct case_t {
        std::size_t padding;
        nx::ErrorCode code;
    };
    // 15 MiB of padding keeps the list below 16 MiB, so it passes; 16 MiB plus one byte of padding
    // pushes it over and fails the only mirror, leaving no servers.
    for (const case_t& k : std::vector<case_t>{{15u << 20, nx::EC_OK}, {(16u << 20) + 1, nx::EC_NO_UPDATE_SERVERS}}) {
        SCOPED_TRACE(k.padding);
        w.forget_downloads();
        fs::create_directories(w.www / "m");
        write_file(w.www / "m" / "a.dat", "a");
        write_file(w.www / "m" / "version.lst",
                   test::sign_lst("[TavikUpdateList]\n[1]\n" + file_line + "-x," + std::string(k.padding, 'p') +
                                  "\n[TavikUpdateListEnd]\n"));
        nx::UpdateConfig c = w.config();
        enable_bases(c, w.write_msl("bases.msl", {w.mirror("m")}));
        log_capture_t log;
        run_result_t r = w.run(c);
        EXPECT_EQ(k.code, r.code) << log->dump();
        // The invalid-list line is logged only for the oversized list.
        EXPECT_EQ(k.code != nx::EC_OK, log->has(0, "download_lst: Invalid LST file")) << log->dump();
    }
}

TEST_F(UpdaterPeerTest, PlanningWarnsAboutEmptySettingsAndGoesOn)
{
    publish_three_zones();
    struct case_t {
        const char* name;
        std::function<void(nx::UpdateConfig&)> setup;
        std::vector<std::string> warnings;
        std::vector<std::string> zones;
        std::string b_destination; // of b.dat, when the bases zone is planned
    };
    const std::string local_b = (w.local / "bases" / "b.dat").string();
    // Each case empties some settings; the warnings must match these texts as they stand, and the
    // run still succeeds.
    const std::vector<case_t> cases = {
        {"every setting given", [](nx::UpdateConfig&) {}, {}, {"b", "v", "n"}, local_b},
        {"custom list only",
         [&](nx::UpdateConfig& c) {
             c.set_base_msl_path("");
             c.set_base_custom_msl_path(bmsl.string());
         },
         {"Config option Update.BaseMslPath is empty"}, {"b", "v", "n"}, local_b},
        {"no mirror list for bases: custom one named but absent",
         [&](nx::UpdateConfig& c) {
             c.set_base_msl_path("");
             // With no main list and a custom list that does not exist, bases has no mirror list
             // and is left out.
             c.set_base_custom_msl_path((w.msl_dir / "absent.msl").string());
         },
         {"No MSL-file for for bases"}, {"v", "n"}, ""},
        {"no mirror lists for version and nxs",
         [](nx::UpdateConfig& c) {
             c.set_version_msl_path("");
             c.set_nxs_msl_path("");
         },
         {"No MSL-file for for version info", "No MSL-file for for nxs"}, {"b"}, local_b},
        {"no directories and no engine",
         [](nx::UpdateConfig& c) {
             c.set_virus_base_dir("");
             c.set_core_engine_path("");
             c.set_version_dir("");
             // With VirusBaseDir empty, the destination of b.dat is its bare name.
             c.set_nxs_dir("");
         },
         {"Config option Root.VirusBaseDir is empty", "Config option Root.EnginePath is empty",
          "Config option Root.VersionDir is empty", "Config option Root.NxsDir is empty"},
         {"b", "v", "n"}, "b.dat"},
    };
    for (const case_t& k : cases) {
        SCOPED_TRACE(k.name);
        w.forget_downloads();
        nx::UpdateConfig c = w.config();
        enable_bases(c, bmsl);
        enable_version(c, vmsl);
        c.set_nxs_installed(true);
        c.set_nxs_update_enabled(true);
        c.set_nxs_msl_path(nmsl.string());
        k.setup(c);
        log_capture_t log;
        run_result_t r = w.run(c);
        ASSERT_EQ(nx::EC_OK, r.code) << r.text;
        std::vector<std::string> warnings, planned;
        for (const auto& line : log->take()) {
            // Level 3 lines are the warnings; Debug lines ending in update is planned count the
            // planned zones.
            if (line.level == 3)
                warnings.push_back(line.text);
            if (line.level == 0 && boost::ends_with(line.text, " update is planned"))
                planned.push_back(line.text);
        }
        EXPECT_EQ(k.warnings, warnings);
        std::vector<std::string> lists;
        for (const request_t& q : w.requests())
            if (boost::ends_with(q.path, "/version.lst"))
                lists.push_back(q.path.substr(1, 1));
        EXPECT_EQ(k.zones, lists);
        EXPECT_EQ(k.zones.size(), planned.size());
        if (!k.b_destination.empty()) {
            ASSERT_FALSE(r.items.empty());
            EXPECT_EQ(k.b_destination, r.items[0].destination);
        }
    }
}

TEST_F(UpdaterPeerTest, RunGoesThroughTheConfiguredProxy)
{
    // A proxy peer that asks for basic authentication with this user and password.
    tavik_test::squid_peer_t proxy(tavik_test::squid_peer_t::auth_basic, "upd", "secret");
    w.publish("m", {{"a.dat", "alpha"}});
    nx::UpdateConfig c = w.config();
    // The mirror is reached over HTTPS through the HTTP proxy.
    enable_bases(c, w.write_msl("bases.msl", {w.mirror("m", true)}));
    c.mutable_proxy()->set_type(nx::Proxy_Type_PROXY_TYPE_HTTP);
    c.mutable_proxy()->set_host("127.0.0.1");
    c.mutable_proxy()->set_port(proxy.port());
    c.mutable_proxy()->set_user("upd");
    c.mutable_proxy()->set_password("secret");
    run_result_t r = w.run(c);
    ASSERT_EQ(nx::EC_OK, r.code) << r.text;
    EXPECT_EQ(std::vector<request_t>({{"/m/version.lst", 200}, {"/m/a.dat.lzma", 200}}), w.requests());

    c.mutable_proxy()->set_password("wrong");
    // Forgetting the downloads makes the second run fetch again, so it must reach the mirror
    // through the proxy.
    w.forget_downloads();
    EXPECT_EQ(nx::EC_NO_UPDATE_SERVERS, w.run(c).code); // the list fetch fails like any other
}

} // namespace
