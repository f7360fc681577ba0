/*
 * Builds records in memory, runs helper programs and converts JSON for the tests that include it.
 * The record builders work on a growing byte vector: put_u32 and put_text write a field at an
 * absolute offset and extend the vector with zeros when the field lies past its end. Offsets and
 * totals that depend on variable data are filled in as entries are appended, the totals last. The
 * JSON helpers turn literals into values and values into comparable text, while the process
 * helpers report a failed run as none so that a test can skip.
 */
#pragma once
// Host records for the interface readers' tests, laid out as the host writes
// them: big-endian binary fields, blank-padded EBCDIC text.

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include "base/bytes.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/python.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace interface_fixtures {

using Bytes = std::vector<std::uint8_t>;

// The bytes in upper-case hexadecimal, two digits each.
inline std::string hex(std::span<const std::uint8_t> bytes) { return base::to_hex(bytes, base::HexCase::Upper); }

// Writes the most significant byte first, so 512 becomes 00 00 02 00. The vector only ever grows
// here, and bytes between its old end and the field become zero.
inline void put_u32(Bytes& b, std::size_t offset, std::uint32_t v) {
    if (b.size() < offset + 4) b.resize(offset + 4);
    b[offset] = static_cast<std::uint8_t>(v >> 24);
    b[offset + 1] = static_cast<std::uint8_t>(v >> 16);
    b[offset + 2] = static_cast<std::uint8_t>(v >> 8);
    b[offset + 3] = static_cast<std::uint8_t>(v);
}

// `text` in CCSID 37, blank-padded to `width`.
inline void put_text(Bytes& b, std::size_t offset, std::string_view text, std::size_t width,
                     std::uint16_t ccsid = 37) {
    if (b.size() < offset + width) b.resize(offset + width);
    auto encoded = zezuz::ccsid::encode(text, ccsid).value();
    // 0x40 is the EBCDIC blank. Text that encodes to more than `width` bytes is cut, so a long
    // name cannot spill into the next field.
    for (std::size_t i = 0; i < width; ++i) b[offset + i] = i < encoded.size() ? encoded[i] : 0x40;
}

// The defaults describe a record the launch reader accepts, and a test overrides just the fields
// it is about. Designated initializers must follow the declaration order below. `length` is the
// size of the buffer, independent of the `returned` count written inside it.
struct Pgmi {
    std::string library = "MYLIB";
    std::string program = "PAYROLL";
    std::string attribute = "RPGLE";
    char type = 'B';
    std::uint32_t minimum = 0;
    std::uint32_t maximum = 0;
    std::string module = "PAYROLL";
    std::string module_library = "MYLIB";
    std::uint32_t returned = 512;
    std::uint32_t available = 512;
    std::size_t length = 1024;
};

inline Bytes pgmi(const Pgmi& p) {
    Bytes b(p.length, 0);
    put_u32(b, 0, p.returned);
    put_u32(b, 4, p.available);
    put_text(b, 8, p.program, 10);
    put_text(b, 18, p.library, 10);
    put_text(b, 38, p.attribute, 10);
    put_text(b, 160, std::string(1, p.type), 1);
    put_u32(b, 220, p.minimum);
    put_u32(b, 224, p.maximum);
    put_text(b, 348, p.module, 10);
    put_text(b, 358, p.module_library, 10);
    // The last field ends at 358 + 10 = 368, so a `length` below that would have been outgrown by
    // the writes above; this cuts the buffer back to the size asked for.
    b.resize(p.length);
    return b;
}

// One module entry of an RPII0100 record.
struct RpiiModule {
    std::string name;
    std::string library;
    std::string pcml;  // UTF-8 text, stored in `ccsid`
    std::uint32_t ccsid = 1208;
    std::uint32_t type = 1;
};

// An RPII0100 record with its entries chained in order, each followed by its data.
inline Bytes rpii(std::string_view library, std::string_view program, const std::vector<RpiiModule>& modules) {
    // The 48-byte header leaves the first-entry offset at 40 zero when there are no modules.
    Bytes b(48, 0);
    put_text(b, 8, program, 10);
    put_text(b, 18, library, 10);
    put_text(b, 28, "*PGM", 10);
    put_u32(b, 44, static_cast<std::uint32_t>(modules.size()));
    std::size_t previous = 0;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const std::size_t entry = b.size();
        // The link to an entry is written once its position is known: the header points to the
        // first, and the first four bytes of each entry point to the next. The last entry keeps a
        // zero link. With 10 bytes of data in the first module, its entry is at 48, its data at 92
        // and the second entry at 102.
        if (i == 0) put_u32(b, 40, static_cast<std::uint32_t>(entry));
        else put_u32(b, previous, static_cast<std::uint32_t>(entry));
        b.resize(entry + 44, 0);
        put_text(b, entry + 4, modules[i].name, 10);
        put_text(b, entry + 14, modules[i].library, 10);
        auto data = zezuz::ccsid::encode(modules[i].pcml, static_cast<std::uint16_t>(modules[i].ccsid)).value();
        put_u32(b, entry + 24, modules[i].ccsid);
        put_u32(b, entry + 28, modules[i].type);
        put_u32(b, entry + 32, static_cast<std::uint32_t>(entry + 44));
        put_u32(b, entry + 36, static_cast<std::uint32_t>(data.size()));
        put_u32(b, entry + 40, static_cast<std::uint32_t>(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        previous = entry;
    }
    put_u32(b, 0, static_cast<std::uint32_t>(b.size()));
    put_u32(b, 4, static_cast<std::uint32_t>(b.size()));
    return b;
}

// One PGML0100 entry of a bound-module list.
struct BoundModule {
    std::string program = "PAYROLL";
    std::string library = "MYLIB";
    std::string module = "PAYROLL";
    std::string module_library = "MYLIB";
    std::string source_file = "QRPGLESRC";
    std::string source_library = "MYLIB";
    std::string member = "PAYROLL";
};

// Entries start right after the 192-byte header. The fields fill 70 bytes, so `entry_size` must be
// at least 70; below that put_text would extend an entry and the next would no longer sit at the
// stated stride.
inline Bytes bound_modules(const std::vector<BoundModule>& entries, std::uint32_t entry_size = 154,
                           char status = 'C', std::uint32_t list_ccsid = 0) {
    Bytes b(192, 0);
    put_text(b, 103, std::string(1, status), 1);
    put_u32(b, 124, 192);
    put_u32(b, 132, static_cast<std::uint32_t>(entries.size()));
    put_u32(b, 136, entry_size);
    put_u32(b, 140, list_ccsid);
    for (const auto& e : entries) {
        const std::size_t at = b.size();
        b.resize(at + entry_size, 0);
        put_text(b, at, e.program, 10);
        put_text(b, at + 10, e.library, 10);
        put_text(b, at + 20, e.module, 10);
        put_text(b, at + 30, e.module_library, 10);
        put_text(b, at + 40, e.source_file, 10);
        put_text(b, at + 50, e.source_library, 10);
        put_text(b, at + 60, e.member, 10);
    }
    put_u32(b, 104, static_cast<std::uint32_t>(b.size()));
    return b;
}

inline boost::json::value parse_json(std::string_view text) {
    return base::json::read(text, {.max_bytes = 1 << 24, .max_depth = 64}).value();
}

// Sorted keys make the text independent of insertion order, so tests can compare whole objects as
// strings.
inline std::string json_text(const boost::json::value& value) { return base::json::write_sorted(value).value(); }

// The output of a shell command, or none when it could not run.
inline std::optional<std::string> command_output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // A missing program still gets a pipe, because the shell itself starts; its nonzero exit
    // status is what shows the failure here. Output already read is then dropped.
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

// The lines a python3 script prints (run from a file named after `stem`),
// or none when python3 could not run it.
inline std::optional<std::vector<std::string>> python_lines(const std::string& script, const std::string& stem) {
    const auto path = std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()) + ".py");
    // The temporary stream is closed at the end of this statement, so the script is completely
    // written before python3 opens it.
    std::ofstream(path) << script;
    auto output = command_output(base::testing::python3() + " " + path.string() + " 2>/dev/null");
    std::filesystem::remove(path);
    if (!output) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text ended by a newline counts as a line: "a\nb\n" gives two lines, and empty output
    // gives an empty list rather than none.
    for (auto end = output->find('\n'); end != std::string::npos; start = end + 1, end = output->find('\n', start))
        lines.push_back(output->substr(start, end - start));
    return lines;
}

}  // namespace interface_fixtures
