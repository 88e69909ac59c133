// Build step: turns the public key file the build is configured with into the
// verifier's constant tables (a C++ source file).
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "dsa_keys.h"

namespace {

void write_array(std::ostream& out, const char* name, const uint8_t* bytes, std::size_t count)
{
    out << "\nconst uint8_t " << name << "[" << count << "] = {";
    for (std::size_t i = 0; i < count; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x,", bytes[i]);
        out << (i % 16 == 0 ? "\n    " : " ") << hex;
    }
    out << "\n};\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " PUBLIC_KEY_FILE OUTPUT.cpp\n";
        return 2;
    }
    try {
        const sig::dsa_key_t key = sig::read_key_file(argv[1]);
        if (key.x)
            throw std::runtime_error(std::string(argv[1]) +
                                     ": holds a private key; the build takes the public key only");
        sig::check_key(key);
        sig::dsa_tables_t tables;
        sig::make_tables(key, tables);

        const std::string output = argv[2];
        const std::string temporary = output + ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << "// Generated from " << argv[1] << " at build time. Do not edit.\n"
                << "#include \"dsa.h\"\n";
            write_array(out, "dsa_p", tables.p, sizeof tables.p);
            write_array(out, "dsa_q", tables.q, sizeof tables.q);
            write_array(out, "dsa_q_r2", tables.q_r2, sizeof tables.q_r2);
            write_array(out, "dsa_q_r672", tables.q_r672, sizeof tables.q_r672);
            write_array(out, "dsa_g_table", tables.g_table, sizeof tables.g_table);
            write_array(out, "PublicKey", tables.public_key, sizeof tables.public_key);
            if (!out.flush())
                throw std::runtime_error(temporary + ": write failed");
        }
        if (std::rename(temporary.c_str(), output.c_str()) != 0)
            throw std::runtime_error(output + ": rename failed");
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
