// Faults around the downloaded copies and the update directory, on the real
// executable under a scripted configuration daemon: what stands at a copy's
// path, copies another user holds open, update directories that others
// control, downloads that fail half-way and a run killed while it unpacks.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cf_log.h"
#include "configd_peer.h"
#include "engine_world.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/scripted_server.h"
#include "support/signed_files.h"
#include "support/updater_process.h"

namespace {

namespace fs = boost::filesystem;
using tavik_test::entry_names;
using tavik_test::scripted_peer_t;
using tavik_test::scripted_server_t;

// A run that would block shows up as a timeout, long before CI gives up.
const int timeout_ms = 30000;

// Sends the configuration and says yes to the install request, as the daemon does.
tavik_test::run_record_t run_updater(const nx::UpdateConfig& config)
{
    return tavik_test::run_updater(config, timeout_ms);
}

// Each test gets its own world; zone is the bases download directory inside the update directory,
// and outside is a file beyond it that planted links point at, so a write through a link shows up
// there.
class UpdaterFaultPeer : public ::testing::Test {
protected:
    engine_test::world_t w;
    fs::path zone = w.update_dir / "bases";
    fs::path outside = w.root / "outside";
};

TEST_F(UpdaterFaultPeer, CopiesReplaceWhatStandsAtTheirPath)
{
    const std::map<std::string, std::string> listed = {
        {"packed.dat", engine_test::pseudo_random(50000, 11)}, {"plain.dat", "plain copy\n"}, {"pipe.dat", "pipe"}};
    // The third and fourth fields choose whether the packed and the plain form are served:
    // packed.dat is served packed only, plain.dat plain only, and pipe.dat with the defaults.
    w.publish("m", {{"packed.dat", listed.at("packed.dat"), true, false},
                    {"plain.dat", listed.at("plain.dat"), false, true},
                    {"pipe.dat", listed.at("pipe.dat")}});
    struct planted_t {
        const char* name;
        const char* at;
        std::function<void(const fs::path&)> plant;
    };
    // Each case plants something other than a regular file at one copy's path before the run.
    const std::vector<planted_t> cases = {
        {"link at a packed copy", "packed.dat", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
        {"link at a plain copy", "plain.dat", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
        // Without a writer: reading it, as the check of a copy in place would, blocks.
        {"FIFO as a copy", "pipe.dat", [](const fs::path& at) { ASSERT_EQ(0, ::mkfifo(at.c_str(), 0600)); }},
    };
    const nx::UpdateConfig config = w.bases_process_config({w.mirror("m")});
    for (const planted_t& c : cases) {
        SCOPED_TRACE(c.name);
        // forget_downloads and the rewritten outside file reset what the previous case left, so
        // each case is judged on its own run.
        w.forget_downloads();
        fs::create_directory(zone);
        tavik_test::write_file(outside, "precious\n");
        ::chmod(outside.c_str(), 0644);
        c.plant(zone / c.at);

        const tavik_test::run_record_t run = run_updater(config);
        EXPECT_EQ(0, run.status) << run.err;
        for (const auto& copy : listed) {
            // symlink_status does not follow links, so a link still in place fails here even when
            // it names a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(zone / copy.first))) << copy.first;
            EXPECT_TRUE(tavik_test::read_file_or_empty(zone / copy.first) == copy.second) << copy.first;
        }
        EXPECT_TRUE(tavik_test::read_file(outside) == "precious\n") << "the file a link named was written";
        EXPECT_EQ(0644u, tavik_test::file_mode(outside));
    }
}

TEST_F(UpdaterFaultPeer, UpdateDirectoriesOthersControlAreRefused)
{
    w.publish("m", {{"a.dat", "alpha"}});
    // Owners are compared with the effective user, so a case owned by another id only runs as
    // root.
    const uid_t me = ::geteuid();
    struct directory_case_t {
        const char* name;
        bool exists;
        mode_t mode;
        uid_t owner;
        const char* fault; // what follows the quoted path; nullptr: accepted
    };
    // Any write bit for others is refused, sticky bit or not, as is another owner; a group write
    // bit is accepted, and a directory that does not exist yet is made by the run with mode 0700.
    const std::vector<directory_case_t> cases = {
        {"all may write", true, 0777, me, ": writable by other users"},
        {"all may write, sticky", true, 01777, me, ": writable by other users"},
        {"others may write", true, 0757, me, ": writable by other users"},
        {"another user's", true, 0755, 65534, ": owned by another user"},
        {"the group may write", true, 0770, me, nullptr},
        {"made by the run", false, 0700, me, nullptr},
    };
    for (const directory_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that need chown to another id are reported as skipped and the loop goes on;
        // GTEST_SKIP would end the remaining cases too.
        if (c.owner != me && me != 0) {
            std::cout << "[  SKIPPED ] \"" << c.name << "\": giving a directory to another user needs root\n";
            continue;
        }
        const fs::path update = w.root / c.name;
        if (c.exists) {
            fs::create_directory(update);
            ASSERT_EQ(0, ::chmod(update.c_str(), c.mode));
            // A group id of -1 leaves the group as it is.
            ASSERT_EQ(0, ::chown(update.c_str(), c.owner, static_cast<gid_t>(-1)));
        }
        nx::UpdateConfig config = w.bases_process_config({w.mirror("m")});
        config.set_update_dir(update.string());
        // Takes the requests recorded so far, so the check after the run sees only this run's.
        w.requests();

        const tavik_test::run_record_t run = run_updater(config);
        if (c.fault) {
            EXPECT_EQ(nx::EC_PERMISSION_DENIED, run.status) << run.err;
            // The error line has the form Error: UpdateDir:, then the quoted path, then the case's
            // fault text, then a newline.
            EXPECT_NE(std::string::npos,
                      run.err.find("Error: UpdateDir: " + quote_path(update.string()) + c.fault + "\n"))
                << run.err;
            // A refused directory is left as found: nothing made inside, nothing fetched and its
            // mode unchanged.
            EXPECT_TRUE(entry_names(update).empty()) << "neither cache nor zone directory";
            EXPECT_TRUE(w.requests().empty()) << "nothing fetched";
            EXPECT_EQ(c.mode, tavik_test::file_mode(update));
        } else {
            EXPECT_EQ(0, run.status) << run.err;
            // An accepted directory holds just the bases zone, made 0700 whatever the parent's
            // mode, and the cache file.
            EXPECT_EQ(std::vector<std::string>({"bases", "tavik-update.cache"}), entry_names(update));
            EXPECT_EQ(c.mode, tavik_test::file_mode(update));
            EXPECT_EQ(0700u, tavik_test::file_mode(update / "bases"));
        }
    }
}

TEST_F(UpdaterFaultPeer, CopiesAnotherUserHoldsOpenAreReplacedByNewOnes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a copy to another user needs root";
    // Both served plain only: a packed copy is renamed into place, which would
    // hide a copy written in place.
    const std::string listed = "listed bytes\n", fresh = "fresh bytes\n";
    w.publish("m", {{"same.dat", listed, false, true}, {"stale.dat", fresh, false, true}});
    fs::create_directory(zone);
    struct planted_t {
        std::string name, bytes, expected;
        int handle;
        ino_t ino;
    };
    // same.dat already holds the listed bytes and stale.dat other bytes; each is given to another
    // id and kept open for writing, so a write through the old descriptor can be tried after the
    // run.
    std::vector<planted_t> planted = {{"same.dat", listed, listed, -1, 0}, {"stale.dat", "stale", fresh, -1, 0}};
    for (planted_t& p : planted) {
        const fs::path copy = zone / p.name;
        tavik_test::write_file(copy, p.bytes);
        ASSERT_EQ(0, ::chown(copy.c_str(), 65534, 65534));
        ASSERT_EQ(0, ::chmod(copy.c_str(), 0644));
        p.handle = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(p.handle, 0);
        struct stat st;
        ASSERT_EQ(0, ::fstat(p.handle, &st));
        // The inode is kept to show later that the run put a new file at the path rather than
        // rewriting this one.
        p.ino = st.st_ino;
    }
    // Drains earlier requests so the list checked below is this run's only.
    w.requests();

    const tavik_test::run_record_t run = run_updater(w.bases_process_config({w.mirror("m")}));
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(std::vector<std::string>({(zone / "same.dat").string(), (zone / "stale.dat").string()}),
              run.placed_sources());
    // The one with the listed bytes too: it was never taken as already downloaded.
    EXPECT_EQ(w.requests(), (std::vector<engine_test::request_t>{{"/m/version.lst", 200},
                                                                  {"/m/same.dat.lzma", 404},
                                                                  {"/m/same.dat", 200},
                                                                  {"/m/stale.dat.lzma", 404},
                                                                  {"/m/stale.dat", 200}}));
    for (planted_t& p : planted) {
        SCOPED_TRACE(p.name);
        const fs::path copy = zone / p.name;
        struct stat st;
        // lstat does not follow a link, so the mode, owner and inode are those of the entry at the
        // path itself.
        ASSERT_EQ(0, ::lstat(copy.c_str(), &st));
        EXPECT_NE(p.ino, st.st_ino) << "the other user's file was reused";
        EXPECT_EQ(::geteuid(), st.st_uid);
        // A link count of one shows that no second name refers to the new copy.
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ(0600u, st.st_mode & 07777);
        // The write through the old descriptor succeeds, yet the copy keeps its expected bytes
        // because that descriptor refers to the replaced file.
        EXPECT_EQ(5, ::pwrite(p.handle, "evil\n", 5, 0));
        ::close(p.handle);
        EXPECT_EQ(p.expected, tavik_test::read_file(copy)) << "a write through the old handle reached the copy";
    }
}

// Head and half of the body; then a plain close, or a reset.
scripted_server_t::action_t cut_body(const std::string& body, bool reset)
{
    // Announces the full length but sends only half the body; for a 200000-byte body the header
    // says 200000 and 100000 bytes follow.
    return [body, reset](scripted_peer_t& peer) {
        peer.read_head();
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                   body.substr(0, body.size() / 2));
        if (reset) {
            // Linger on with a zero timeout makes the later close of this socket abort the
            // connection with a reset instead of an orderly end.
            const linger abort_on_close = {1, 0};
            ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        }
    };
}

scripted_server_t::action_t whole_body(const std::string& body)
{
    // Replies with the whole body and its exact length.
    return scripted_server_t::reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                    body);
}

TEST_F(UpdaterFaultPeer, FailedDownloadsLeaveNothingBehind)
{
    const std::string content = engine_test::pseudo_random(200000, 5);
    // The list is signed and gives the SHA-256 of content, so only those exact bytes pass the
    // check.
    const std::string list =
        test::make_signed_lst({{"a.dat", tavik_test::to_hex(tavik_test::sha256_of(content)), 1}}, {});
    const std::string packed = engine_test::world_t::packed(content);
    // A different seed gives bytes whose digest differs from the listed one, even though both
    // forms arrive whole.
    const std::string other = engine_test::pseudo_random(200000, 6);
    struct failure_case_t {
        const char* name;
        scripted_server_t::action_t packed_copy, plain_copy;
        // A short body is refused by the transfer, or else by the digest.
        std::vector<int> statuses;
    };
    const std::vector<failure_case_t> cases = {
        {"both bodies cut", cut_body(packed, false), cut_body(content, false),
         {nx::EC_NETWORK_ERROR, nx::EC_BAD_CHECKSUM}},
        {"both connections reset", cut_body(packed, true), cut_body(content, true),
         {nx::EC_NETWORK_ERROR, nx::EC_BAD_CHECKSUM}},
        {"bad packed copy, plain body cut", whole_body("not lzma at all"), cut_body(content, false),
         {nx::EC_NETWORK_ERROR, nx::EC_BAD_CHECKSUM}},
        {"digest differs on both forms", whole_body(engine_test::world_t::packed(other)), whole_body(other),
         {nx::EC_BAD_CHECKSUM}},
    };
    for (const failure_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        w.forget_downloads();
        // The three actions answer the list, the packed copy and the plain copy in turn; a failing
        // packed form must still lead to a request for the plain one.
        scripted_server_t mirror({whole_body(list), c.packed_copy, c.plain_copy});
        const tavik_test::run_record_t run =
            run_updater(w.bases_process_config({"http://127.0.0.1:" + std::to_string(mirror.port()) + "/m"}));
        // Contains lets any code in the case's list pass, since a short body may fail in either
        // place.
        EXPECT_THAT(c.statuses, ::testing::Contains(run.status)) << run.err;
        EXPECT_EQ(3u, mirror.heads().size()) << "the list, the packed copy, the plain copy";
        // No partial copy or temporary may remain in the zone after the failure.
        EXPECT_TRUE(entry_names(zone).empty()) << ::testing::PrintToString(entry_names(zone));
    }
}

TEST_F(UpdaterFaultPeer, TemporariesOfAKilledUnpackingAreGoneAfterTheNextRun)
{
    // 2 GiB of zeros from a few hundred KB: the unpacking takes seconds, so the
    // run can be killed in the middle of it. Any digest will do.
    fs::create_directories(w.www / "m");
    fs::copy_file(tavik_test::zeros_lzma(2ull << 30), w.www / "m" / "big.dat.lzma");
    tavik_test::write_file(w.www / "m" / "version.lst",
                           test::make_signed_lst({{"big.dat", tavik_test::to_hex(tavik_test::sha256_of("")), 1}}, {}));
    const nx::UpdateConfig config = w.bases_process_config({w.mirror("m")});

    // Unpacking temporaries are recognised by a '~' in their names.
    auto temporaries = [&] {
        std::vector<std::string> found;
        for (const std::string& name : entry_names(zone))
            if (name.find('~') != std::string::npos)
                found.push_back(name);
        return found;
    };
    {
        tavik_test::updater_process_t updater;
        configd_peer::send_message(updater.channel(), configd_peer::use_context(config));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool unpacking = false;
        // Polls every millisecond until some temporary has bytes, showing the unpacking has begun,
        // or until 30 seconds pass.
        while (!unpacking && std::chrono::steady_clock::now() < deadline) {
            for (const std::string& name : temporaries()) {
                boost::system::error_code ec;
                unpacking = unpacking || fs::file_size(zone / name, ec) > 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // SIGKILL gives the child no chance to remove its temporary.
        updater.child.signal(SIGKILL);
        // The exit status is expected as 128 plus the signal number.
        EXPECT_EQ(128 + SIGKILL, updater.finish(timeout_ms));
        // These checks come after the kill, so the child is ended and collected even when they
        // fail.
        ASSERT_TRUE(unpacking) << "the run never began to unpack\n" << updater.err;
        ASSERT_FALSE(temporaries().empty()) << "the killed run left its temporary";
    }

    // The next run serves a new list with one small file; it must succeed and also remove the
    // leftover temporary.
    w.publish("m", {{"small.dat", "small"}});
    const tavik_test::run_record_t run = run_updater(config);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(temporaries().empty()) << ::testing::PrintToString(temporaries());
    EXPECT_EQ("small", tavik_test::read_file(zone / "small.dat"));
}

} // namespace
