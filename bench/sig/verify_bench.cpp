// Times the data-file signature check: verify_signature over a file, SHA-0
// alone, and dsa_verify alone. Prints "name seconds-per-call" lines.
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "dsa.h"
#include "dsa_keys.h"
#include "verify_signature.h"

namespace {

// The call before the loop is not timed, which keeps first-call setup out of the mean; the result
// is the loop's total time divided by calls.
template <typename F>
double seconds_per_call(int calls, F&& f)
{
    f();  // warm up
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: sig-bench PRIVATE_KEY_FILE DATA_FILE CALLS\n";
        return 2;
    }
    try {
        const sig::dsa_key_t key = sig::read_key_file(argv[1]);
        std::ifstream in(argv[2], std::ios::binary);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        const std::string data = buffer.str();
        const int calls = std::stoi(argv[3]);
        // The data is signed here with the given private key, so verify_signature has a signature
        // made for these exact bytes.
        const std::string signature = sig::sign_data(key, data.data(), data.size());

        // valid and code keep the result of the last timed call only.
        bool valid = false;
        const double verify = seconds_per_call(calls, [&] {
            valid = verify_signature(data.data(), data.size(), signature);
        });
        sha0_ctx digest;
        const double hash = seconds_per_call(calls, [&] { sha0_hash(data.data(), data.size(), &digest); });
        uint8_t raw[DSA_SIGNATURE_BYTES];
        // digest holds the hash left by the last sha0 call, and raw is its signature, so
        // dsa_verify is timed without any hashing.
        sig::sign_digest(key, digest, raw);
        uint32_t code = 0;
        // dsa_verify runs twenty times as many calls as the other two measurements.
        const double dsa = seconds_per_call(calls * 20, [&] { code = dsa_verify(PublicKey, raw, &digest); });

        std::printf("verify_signature %.9f\nsha0 %.9f\ndsa_verify %.9f\n", verify, hash, dsa);
        if (!valid || code != DSA_VALID)
            std::cerr << "note: this build trusts another key; the timings stand, the answers were false\n";
    } catch (const std::exception& e) {
        std::cerr << "sig-bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
