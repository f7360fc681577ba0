// A whole file as the tests read it back: the bytes as they are, in blocks.
#pragma once

#include <filesystem>
#include <fstream>
#include <istream>
#include <string>

namespace base::testing {

// Every byte of the file (none when it cannot be opened), read in blocks of
// 64 KiB; read_rest reads what is left of a stream the caller opened. The
// tests compile at -O0 with AddressSanitizer, and a read through
// `std::istreambuf_iterator` makes several checked calls per byte: a 4 MB
// download read back after every case took most of its test's time so.
inline std::string read_rest(std::istream& in) {
    std::string bytes;
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0) bytes.append(block, static_cast<std::size_t>(in.gcount()));
    return bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return read_rest(in);
}

}  // namespace base::testing
