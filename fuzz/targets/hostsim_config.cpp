// The simulated host's configuration reader: JSON text is refused with a text
// or read into a configuration that the cross-field check then accepts or
// refuses. Member sources named by relative paths are read from a scratch
// folder holding a small member and a very large one (sparse), which the
// reader must refuse instead of reading it whole.

#include "fuzz/support/check.hpp"
#include "host-sim/src/config/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kLargeSourceBytes = 512ull * 1024 * 1024;

std::string scratch;

void remove_scratch() {
    std::error_code ec;
    fs::remove_all(scratch, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "qv-fuzz-config-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    scratch = pattern;
    std::atexit(remove_scratch);
    fs::create_directories(fs::path(scratch) / "members");
    std::ofstream(fs::path(scratch) / "members" / "hello.rpgle")
        << "**free\ndsply 'Hello world';\n*inlr = *on;\r\nreturn;\n";
    // Zeros without a line break, as large as a disk image and nearly free.
    const auto large = fs::path(scratch) / "members" / "large.txt";
    std::ofstream{large}.close();
    fs::resize_file(large, kLargeSourceBytes);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = hostsim::config::parse_config(fuzz::as_text(data, size), scratch);
    if (!config) {
        FUZZ_CHECK(!config.error().empty(), "a configuration refused without a reason");
        return 0;
    }
    FUZZ_CHECK(size <= hostsim::config::kMaxConfigBytes, "a configuration above the size limit was read");
    (void)hostsim::config::validate(*config);
    for (const auto& user : config->users) (void)config->find_user(user.name);
    return 0;
}
