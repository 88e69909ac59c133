/*
 * Unpacks an LZMA file, a 13-byte header followed by the compressed stream, into an open
 * descriptor. unpack_lzma opens the source and hands it to decoder_t, which reads the header and
 * then runs. Each cycle of the run refills a 64 KiB input buffer, decodes into a 64 KiB output
 * buffer and writes that out, and every fifth cycle reports progress. Faults are logged and thrown
 * as boost::system::system_error with an nx error code.
 */
#include "upd_lzma.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/interruption.hpp>
#include <lzma/LzmaDec.h>

#include "cf_error.h"
#include "cf_log.h"
#include "upd_utils.h"

namespace upd {

namespace fs = boost::filesystem;

namespace {

// The size of each of the two buffers held inside decoder_t.
const uint32_t buffer_size = 65536;
// The header holds 5 property bytes, with the dictionary size as little-endian bytes 1 to 4, and
// then the unpacked size as 8 little-endian bytes.
const unsigned header_size = 13;
const unsigned props_size = 5;
// An unpacked size of all ones means that the stream ends with an end marker instead.
const uint64_t size_unknown = ~uint64_t(0);
// The decoder allocates the dictionary that the header asks for, and the
// mirror writes the header: more than the packers' largest presets use is refused.
const uint32_t max_dictionary_size = 64 * 1024 * 1024;

// Every decoding fault comes through here: the text is logged at Error and the code is thrown.
[[noreturn]] void fail(nx::ErrorCode code, const char* text)
{
    CF_LOG(LOG_ERROR_LEVEL, text);
    throw boost::system::system_error(make_error_code(code));
}

// Allocator callbacks for the LZMA decoder; they ignore their first argument, the allocator
// itself.
void* lzma_alloc(void*, size_t size)
{
    return std::malloc(size);
}

void lzma_free(void*, void* address)
{
    std::free(address);
}

class decoder_t {
public:
    decoder_t(std::istream& input, int output, uint64_t packed_size, sys::progress_handler_t& progress)
        : input(input), output(output), packed_size(packed_size), progress(progress)
    {
        // Construct leaves the state empty, so the destructor's LzmaDec_Free holds even when run
        // never allocated.
        LzmaDec_Construct(&state);
    }
    ~decoder_t() { LzmaDec_Free(&state, &lzma_allocator); }
    decoder_t(const decoder_t&) = delete;
    decoder_t& operator=(const decoder_t&) = delete;

    void read_lzma_header(unsigned char header[header_size]);
    void run(const unsigned char header[header_size]);

private:
    void refill();
    void decode_step();
    void flush();

    static ISzAlloc lzma_allocator;

    CLzmaDec state;
    std::istream& input;
    int output;
    uint64_t packed_size;
    uint64_t bytes_read = 0;
    uint64_t unpacked_left = 0;
    bool size_known = false;
    sys::progress_handler_t& progress;
    unsigned char in_buffer[buffer_size];
    uint32_t in_fill = 0;
    uint32_t in_pos = 0;
    unsigned char out_buffer[buffer_size];
    uint32_t out_fill = 0;
    bool finished = false;
};

ISzAlloc decoder_t::lzma_allocator = {lzma_alloc, lzma_free};

void decoder_t::read_lzma_header(unsigned char header[header_size])
{
    input.read(reinterpret_cast<char*>(header), header_size);
    std::streamsize got = input.gcount();
    bytes_read += static_cast<uint64_t>(got);
    if (got < static_cast<std::streamsize>(header_size))
        fail(nx::EC_BAD_LZMA_FILE, "Unpacking lzma: can't read lzma header");
    // Example: dictionary bytes 00 00 00 04 give 0x04000000, which is 64 MiB and the largest
    // accepted; 00 00 00 05 give 80 MiB and are refused.
    uint32_t dictionary_size = 0;
    for (unsigned i = 0; i < 4; ++i)
        dictionary_size |= static_cast<uint32_t>(header[1 + i]) << (8 * i);
    if (dictionary_size > max_dictionary_size)
        fail(nx::EC_BAD_LZMA_FILE, "Unpacking lzma: dictionary size too large");
    unpacked_left = 0;
    for (unsigned i = 0; i < 8; ++i)
        unpacked_left |= static_cast<uint64_t>(header[5 + i]) << (8 * i);
    size_known = unpacked_left != size_unknown;
}

void decoder_t::run(const unsigned char header[header_size])
{
    if (LzmaDec_Allocate(&state, header, props_size, &lzma_allocator) != SZ_OK)
        fail(nx::EC_BAD_LZMA_FILE, "Unpacking lzma: can't allocate lzma decoder structures");
    LzmaDec_Init(&state);
    // cycle counts from 1 to 5 and is reset after each report.
    unsigned cycle = 1;
    while (!finished) {
        // A copy of gigabytes unpacks for seconds: the end of the run must not wait for it.
        boost::this_thread::interruption_point();
        refill();
        decode_step();
        flush();
        if (cycle % 5 == 0) {
            // Progress is the bytes read from the file, header included, against its size on disk;
            // a handler that returns false ends the unpacking.
            if (!progress.report(static_cast<double>(bytes_read), static_cast<double>(packed_size)))
                throw boost::system::system_error(make_error_code(nx::EC_INTERRUPTED_BY_USER));
            cycle = 1;
        } else {
            ++cycle;
        }
    }
}

void decoder_t::refill()
{
    // Once all buffered input has been consumed, the buffer starts over at zero; otherwise the
    // unconsumed bytes stay where they are and new ones are appended after them.
    if (in_pos == in_fill)
        in_pos = in_fill = 0;
    uint32_t space = buffer_size - in_fill;
    // Nothing is read when the buffer is full or the stream has already failed or reached its end;
    // decode_step then works on what remains.
    if (space == 0 || !input)
        return;
    input.read(reinterpret_cast<char*>(in_buffer + in_fill), space);
    uint32_t got = static_cast<uint32_t>(input.gcount());
    bytes_read += got;
    in_fill += got;
}

void decoder_t::decode_step()
{
    SizeT in_length = in_fill - in_pos;
    SizeT out_length = buffer_size - out_fill;
    ELzmaFinishMode mode = LZMA_FINISH_ANY;
    // With a known size, output is capped at what is left and the decoder is told to finish there.
    // Example: with 100 bytes left and 65536 free, out_length becomes 100 with LZMA_FINISH_END.
    if (size_known && unpacked_left < out_length) {
        out_length = static_cast<SizeT>(unpacked_left);
        mode = LZMA_FINISH_END;
    }
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    if (LzmaDec_DecodeToBuf(&state, out_buffer + out_fill, &out_length, in_buffer + in_pos, &in_length, mode,
                            &status) != SZ_OK)
        fail(nx::EC_BAD_LZMA_FILE, "Unpacking lzma: invalid lzma data");
    out_fill += static_cast<uint32_t>(out_length);
    in_pos += static_cast<uint32_t>(in_length);
    // flush empties out_fill every cycle, so out_length equals unpacked_left only when this step
    // produced all that was left; a file with size 0 finishes on its first step.
    if (size_known && out_length == unpacked_left) {
        finished = true;
        return;
    }
    // A step that consumed or produced anything lets the loop go on.
    if (in_length != 0 || out_length != 0)
        return;
    // A step without progress ends only an unsized stream that has reached its end marker;
    // anything else, truncated input included, counts as corrupt.
    if (!size_known && status == LZMA_STATUS_FINISHED_WITH_MARK) {
        finished = true;
        return;
    }
    fail(nx::EC_BAD_LZMA_FILE, "Unpacking lzma: lzma data corrupted");
}

void decoder_t::flush()
{
    if (out_fill == 0)
        return;
    try {
        // Any exception from the write is reported as EC_IO_ERROR.
        write_all(output, out_buffer, out_fill);
    } catch (const std::exception&) {
        fail(nx::EC_IO_ERROR, "Unpacking lzma: can't flush data to output buffer");
    }
    if (size_known)
        unpacked_left -= out_fill;
    out_fill = 0;
}

} // namespace

void unpack_lzma(const fs::path& src, int dst, sys::progress_handler_t& progress)
{
    // The file size serves only as the total for the progress reports.
    uint64_t packed_size = fs::file_size(src);
    std::ifstream input(src.c_str(), std::ios::in | std::ios::binary);
    if (!input)
        throw make_system_error(errno, "ifstream::open");
    decoder_t decoder(input, dst, packed_size, progress);
    unsigned char header[header_size];
    // The header must come first, because run allocates the decoder from its property bytes.
    decoder.read_lzma_header(header);
    decoder.run(header);
}

} // namespace upd
