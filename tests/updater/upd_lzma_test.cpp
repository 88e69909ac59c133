/*
 * Drives upd::unpack_lzma through files in a temporary directory: each test writes a packed
 * LZMA-alone stream to src, opens dst as a descriptor, unpacks, and then checks the bytes written,
 * the thrown error code, the captured log line or the progress reports. with_size and
 * with_dictionary patch the 13-byte header, so one packed stream covers cases the packer itself
 * would not produce. The fixture's unpack truncates dst on every call, so the cases in one loop
 * never see an earlier case's output. reports, by contrast, keeps collecting across calls until it
 * is cleared.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "engine_test_util.h"
#include "support/files.h"
#include "support/recording_log.h"
#include "upd_lzma.h"

namespace {

using namespace engine_test;
using namespace tavik_test;

// Rewrites the unpacked-size field of an LZMA-alone header.
std::string with_size(std::string packed, uint64_t size)
{
    // The unpacked size is 8 bytes, little-endian, at offset 5, after the properties byte and the
    // dictionary size. For example, size 20 puts 20 at offset 5 and zeros at offsets 6 to 12.
    for (int i = 0; i < 8; ++i)
        packed[5 + i] = static_cast<char>(size >> (8 * i));
    return packed;
}

// Rewrites the dictionary-size field of an LZMA-alone header.
std::string with_dictionary(std::string packed, uint32_t size)
{
    // The dictionary size is 4 bytes, little-endian, at offsets 1 to 4. For example, 64 << 20 is
    // 0x04000000, which leaves offsets 1 to 3 zero and writes 4 at offset 4.
    for (int i = 0; i < 4; ++i)
        packed[1 + i] = static_cast<char>(size >> (8 * i));
    return packed;
}

// Each test gets a fresh temporary directory. src and dst are built from it at construction, and
// every progress report the unpacker makes lands in reports.
class LzmaTest : public ::testing::Test {
protected:
    temp_dir_t dir;
    fs::path src = dir / "file.lzma";
    fs::path dst = dir / "file.out";
    sys::progress_handler_t progress;
    std::vector<double> reports;

    void SetUp() override
    {
        // Connected once per test, so reports gathers the reports from every unpack call in that
        // test.
        progress.connect([this](sys::progress_handler_t&, double percent) { reports.push_back(percent); });
    }

    // Unpacks `packed` into a fresh dst; returns the error's code, or success.
    boost::system::error_code unpack(const std::string& packed)
    {
        write_file(src, packed);
        const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and
        // only compile in functions returning void.
        EXPECT_GE(fd, 0);
        boost::system::error_code ec;
        // Only boost::system::system_error is turned into a code; any other exception leaves this
        // function and fails the test.
        try {
            upd::unpack_lzma(src, fd, progress);
        } catch (const boost::system::system_error& e) {
            ec = e.code();
        }
        ::close(fd);
        return ec;
    }
};

TEST_F(LzmaTest, UnpacksWellFormedStreams)
{
    const std::string small = "hello, packed world\n";
    const std::string big = pseudo_random(700 * 1024, 7); // many output blocks
    const std::string packed_small = lzma_pack(small);
    const std::string packed_big = lzma_pack(big);
    const std::string packed_empty = lzma_pack("");
    struct case_t {
        const char* name;
        std::string packed;
        std::string expected;
    };
    // Each case must succeed and reproduce its plain text. Bytes after the end marker or after the
    // given size are ignored, and a dictionary of exactly 64 MiB is still accepted, while one byte
    // more is refused in the next test.
    const std::vector<case_t> cases = {
        {"size not given, end marker", packed_small, small},
        {"size given, end marker follows", with_size(packed_small, small.size()), small},
        {"size zero", with_size(packed_empty, 0), ""},
        {"empty stream", packed_empty, ""},
        {"bytes after the end marker", packed_small + "trailing junk", small},
        {"bytes after the given size", with_size(packed_small, small.size()) + "junk", small},
        {"many blocks", packed_big, big},
        {"many blocks, size given", with_size(packed_big, big.size()), big},
        {"dictionary of 64 MiB", with_dictionary(packed_small, 64 << 20), small},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(unpack(c.packed));
        // Testing the comparison with EXPECT_TRUE keeps a mismatch from printing both strings,
        // which reach 700 KiB.
        EXPECT_TRUE(read_file(dst) == c.expected);
    }
}

TEST_F(LzmaTest, FaultyInputIsRefusedAndLogged)
{
    const std::string data = pseudo_random(200 * 1024, 3);
    const std::string packed = lzma_pack(data);
    std::string bad_props = packed;
    // Overwrites the properties byte, the first byte of the header.
    bad_props[0] = static_cast<char>(225);
    // Keeps the 13 header bytes and follows them with 4096 bytes of 0x55 where the compressed data
    // belongs.
    std::string garbage = packed.substr(0, 13) + std::string(4096, '\x55');
    struct case_t {
        const char* name;
        std::string packed;
        std::string line;
    };
    // Fewer than 13 bytes is a header fault and a truncated body is corruption. An end marker that
    // arrives before the declared size, set here to one more than the real size, is also
    // corruption.
    const std::vector<case_t> cases = {
        {"empty file", "", "Unpacking lzma: can't read lzma header"},
        {"12 bytes", packed.substr(0, 12), "Unpacking lzma: can't read lzma header"},
        {"properties byte 225", bad_props, "Unpacking lzma: can't allocate lzma decoder structures"},
        {"dictionary above 64 MiB", with_dictionary(packed, (64 << 20) + 1), "Unpacking lzma: dictionary size too large"},
        {"dictionary of 4 GiB", with_dictionary(packed, 0xFFFFFFFF), "Unpacking lzma: dictionary size too large"},
        {"cut short, size not given", packed.substr(0, packed.size() / 2), "Unpacking lzma: lzma data corrupted"},
        {"cut short, size given", with_size(packed, data.size()).substr(0, packed.size() - 100),
         "Unpacking lzma: lzma data corrupted"},
        {"end marker before the given size", with_size(packed, data.size() + 1),
         "Unpacking lzma: lzma data corrupted"},
        {"header only", packed.substr(0, 13), "Unpacking lzma: lzma data corrupted"},
        {"garbage stream", garbage, "Unpacking lzma: invalid lzma data"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture_t log;
        // Every fault gives the same error code; only the log line tells the cases apart.
        EXPECT_EQ(make_error_code(nx::EC_BAD_LZMA_FILE), unpack(c.packed));
        EXPECT_TRUE(log->has(4, c.line)) << log->dump();
    }
}

TEST_F(LzmaTest, FailedWriteIsAnIoError)
{
    write_file(src, lzma_pack(pseudo_random(100000, 1)));
    // Writes to /dev/full fail with ENOSPC, so the first flush of unpacked output fails.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    log_capture_t log;
    try {
        upd::unpack_lzma(src, full, progress);
        // Reached only if unpack_lzma returns normally.
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(make_error_code(nx::EC_IO_ERROR), e.code());
    }
    ::close(full);
    EXPECT_TRUE(log->has(4, "Unpacking lzma: can't flush data to output buffer")) << log->dump();
}

TEST_F(LzmaTest, WritesThroughTheDescriptorFromItsOffsetNeverByName)
{
    // The name the descriptor was opened under now leads elsewhere.
    const std::string content = pseudo_random(300000, 4);
    const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Four bytes are written before unpacking, and the expected output starts with them. The
    // unpacker must therefore write at the descriptor's current offset, not from the start.
    ASSERT_EQ(4, ::write(fd, "head", 4));
    fs::rename(dst, dir / "moved");
    write_file(dir / "elsewhere", "untouched");
    // dst now names a symlink to another file, so anything that opened dst by name would write
    // into elsewhere.
    fs::create_symlink(dir / "elsewhere", dst);
    write_file(src, lzma_pack(content));
    upd::unpack_lzma(src, fd, progress);
    ::close(fd);
    EXPECT_TRUE(read_file(dir / "moved") == "head" + content);
    EXPECT_EQ("untouched", read_file(dir / "elsewhere"));
}

TEST_F(LzmaTest, ProgressIsTheShareOfPackedBytesReadEveryFifthBlock)
{
    // 20 output blocks of 64 KiB and a closing cycle or two: reports after cycles 5, 10, 15 and 20.
    const std::string data = pseudo_random(20 * 65536, 9);
    const std::string packed = lzma_pack(data);
    ASSERT_FALSE(unpack(packed));
    // Exactly four reports for 20 blocks, one every fifth cycle, each no smaller than the one
    // before.
    ASSERT_EQ(4u, reports.size());
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i], reports[i - 1]);
    // Poorly compressible data: the input runs about as fast as the output.
    EXPECT_GT(reports.front(), 5.0);
    EXPECT_LE(reports.back(), 100.0);

    reports.clear();
    // Two blocks, the cycle that reads the end marker and the one that sees the end.
    ASSERT_FALSE(unpack(lzma_pack(std::string(2 * 65536, 'x'))));
    EXPECT_TRUE(reports.empty());
}

TEST_F(LzmaTest, StoppedHandlerInterrupts)
{
    // The handler is stopped before the call, so the unpacking must end with
    // EC_INTERRUPTED_BY_USER rather than run to completion.
    progress.stop();
    EXPECT_EQ(make_error_code(nx::EC_INTERRUPTED_BY_USER), unpack(lzma_pack(pseudo_random(6 * 65536, 2))));
}

TEST_F(LzmaTest, InterruptionOfTheThreadEndsTheUnpacking)
{
    // Gigabytes of zeros unpack for seconds: the interruption is seen within a block.
    bool interrupted = false;
    const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // interrupted becomes true only when the interruption surfaces as boost::thread_interrupted.
    boost::thread worker([&] {
        try {
            upd::unpack_lzma(zeros_lzma(uint64_t(2) << 30), fd, progress);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    boost::system::error_code ec;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until dst holds bytes, so the interruption lands mid-unpacking; after 30 seconds it
    // interrupts anyway. The error_code overload of file_size does not throw.
    while (!(fs::file_size(dst, ec) > 0 && !ec) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    worker.interrupt();
    worker.join();
    ::close(fd);
    EXPECT_TRUE(interrupted) << "the unpacking ran to its end";
    // Anything short of the full 2 GiB in dst shows that the unpacking stopped early.
    EXPECT_LT(fs::file_size(dst), uint64_t(2) << 30);
}

TEST_F(LzmaTest, MissingSourceFailsBeforeAnyWrite)
{
    // dst starts empty and must stay empty, because the missing source must throw before anything
    // reaches fd.
    write_file(dst, "");
    const int fd = ::open(dst.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_THROW(upd::unpack_lzma(dir / "absent", fd, progress), fs::filesystem_error);
    ::close(fd);
    EXPECT_EQ(0u, fs::file_size(dst));
}

} // namespace
