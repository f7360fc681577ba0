// Runs a fuzz target's entry point once over every input file named on the
// command line (files, or folders whose files are all run, in name order):
// how the ordinary build checks the seed corpus and the past findings without
// fuzzing. The program holds every target (fuzz-seeds); the first argument
// names the one to run. Each input is copied into a buffer of exactly its size so that the
// sanitizers see any read past its end. A crash names the input it ran on.

#include "fuzz/driver.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Largest single allocation an input may cause; the fuzzing runs use the same
// bound (scripts/fuzz.sh), so a hostile length field is a finding in both.
constexpr std::size_t kAllocationLimitMiB = 256;

char current_input[4096] = "";

void report_input(int signal) {
    const char prefix[] = "\nfuzz driver: crashed on input ";
    (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!::write(STDERR_FILENO, current_input, std::strlen(current_input));
    (void)!::write(STDERR_FILENO, "\n", 1);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

bool collect(const fs::path& path, std::vector<fs::path>& inputs) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        inputs.push_back(path);
        return true;
    }
    if (!fs::is_directory(path, ec)) return false;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(path, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
    return !ec;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define QV_DRIVER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_DRIVER_ASAN 1
#endif
#endif

#if defined(QV_DRIVER_ASAN)
// AddressSanitizer refuses the oversized allocation itself.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=256"; }
#else
// Without AddressSanitizer the global allocation functions refuse it.
void* operator new(std::size_t size) {
    if (size > kAllocationLimitMiB * 1024 * 1024) {
        std::fprintf(stderr, "fuzz driver: allocation of %zu bytes is above the %zu MiB limit\n", size,
                     kAllocationLimitMiB);
        std::abort();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <target> <input file or folder>...\n", argv[0]);
        return 2;
    }
    const fuzz::driver::Target* target = nullptr;
    for (std::size_t i = 0; i < fuzz::driver::target_count; ++i) {
        if (std::strcmp(fuzz::driver::targets[i].name, argv[1]) == 0) target = &fuzz::driver::targets[i];
    }
    if (!target) {
        std::fprintf(stderr, "%s: no fuzz target %s\n", argv[0], argv[1]);
        return 2;
    }
    // The target sees its inputs as its own program would: its name, then them.
    argv[1] = argv[0];
    ++argv;
    --argc;
    if (target->initialize) target->initialize(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <target> <input file or folder>...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], inputs)) {
            std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
            return 2;
        }
    }
    for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(s, report_input);
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) {
            std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
            return 2;
        }
        std::snprintf(current_input, sizeof current_input, "%s", path.c_str());
        auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), exact.get());
        target->test_one_input(exact.get(), bytes.size());
    }
    std::printf("%zu inputs ran\n", inputs.size());
    return 0;
}
