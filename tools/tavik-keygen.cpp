// Generates a DSA key pair for signing mirror lists and version lists: new
// domain parameters (160-bit q, 512-bit p) and a key on them.
#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "dsa_keys.h"

namespace {

// Printed to standard output for --help or -h, and to standard error for any other misuse.
const char usage[] = "usage: tavik-keygen PRIVATE_KEY_FILE PUBLIC_KEY_FILE\n"
                     "Writes a new key pair (the private file mode 0600, the public one 0644);\n"
                     "existing files are never replaced. Build the updater with\n"
                     "-DTAVIK_PUBLIC_KEY=PUBLIC_KEY_FILE to trust it.\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << usage;
        return 0;
    }
    if (argc != 3) {
        std::cerr << usage;
        return 2;
    }
    const std::string private_path = argv[1], public_path = argv[2];
    try {
        struct stat st;
        // lstat rather than stat, so a symbolic link at either path counts as existing even when
        // it points nowhere. Both paths are checked before a key is made, so a refusal writes
        // nothing.
        for (const std::string& path : {private_path, public_path})
            if (::lstat(path.c_str(), &st) == 0)
                throw std::runtime_error(path + ": exists; refusing to replace a key file");
        const sig::dsa_key_t key = sig::generate_key();
        // The key is checked before any file is written.
        sig::check_key(key);
        sig::write_key_file(private_path, key, true);
        sig::write_key_file(public_path, key, false);
    } catch (const std::exception& e) {
        std::cerr << "tavik-keygen: " << e.what() << "\n";
        // Status 2 is for bad usage; status 1 is for any failure during the work.
        return 1;
    }
    return 0;
}
