// Runs a fuzz target's entry point once over every input file named on the
// command line (files, or folders whose files are all run, in name order):
// how the ordinary build checks the seed corpus and the past findings without
// fuzzing. The program holds every target (fuzz-seeds); the first argument
// names the one to run. Each input is copied into a buffer of exactly its size so that the
// sanitizers see any read past its end. A crash names the input it ran on.
//
// Several targets in one run: `fuzz-seeds <target> <input>... -- <target>
// <input>...`. Each target then runs in a child forked from this process
// before any target has run, so every target starts from the state a run of
// its own would start from (its static state, its leak check at exit), and
// one target's failure does not keep the others from running. A fork costs a
// small part of starting the sanitized program again (its loader, the
// sanitizer's start, the static registries of all it links).

#include "fuzz/driver.hpp"

#include <algorithm>
#include <cerrno>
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

#include <sys/wait.h>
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

namespace {

// One target over its inputs: argv[0] the program, argv[1] the target's name,
// the rest its inputs (argv ends with a null pointer). Returns the exit status.
int run_target(int argc, char** argv) {
    const fuzz::driver::Target* target = nullptr;
    for (std::size_t i = 0; i < fuzz::driver::target_count; ++i) {
        if (std::strcmp(fuzz::driver::targets[i].name, argv[1]) == 0) target = &fuzz::driver::targets[i];
    }
    if (!target) {
        std::fprintf(stderr, "%s: no fuzz target %s\n", argv[0], argv[1]);
        return 2;
    }
    const std::string name = argv[1];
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
    std::printf("%s: %zu inputs ran\n", name.c_str(), inputs.size());
    return 0;
}

// Each group of arguments in a child of its own; the names of the targets
// that failed are listed at the end.
int run_targets(char* program, const std::vector<std::vector<char*>>& groups) {
    std::vector<std::string> failed;
    for (const auto& group : groups) {
        std::vector<char*> args{program};
        args.insert(args.end(), group.begin(), group.end());
        args.push_back(nullptr);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("fork");
            return 2;
        }
        if (child == 0) {
            // exit, not _exit: the target's own exit handlers and the leak
            // check run as they would at the end of a run of its own.
            const int status = run_target(static_cast<int>(args.size()) - 1, args.data());
            std::fflush(nullptr);
            std::exit(status);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) {
                std::perror("waitpid");
                return 2;
            }
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                : "signal " + std::to_string(WTERMSIG(status));
            std::fprintf(stderr, "fuzz driver: target %s failed (%s)\n", group.front(), how.c_str());
            failed.push_back(group.front());
        }
    }
    if (failed.empty()) return 0;
    std::string names;
    for (const auto& name : failed) names += " " + name;
    std::fprintf(stderr, "fuzz driver: %zu of %zu targets failed:%s\n", failed.size(), groups.size(), names.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <target> <input file or folder>... [-- <target> <input>...]...\n", argv[0]);
        return 2;
    }
    std::vector<std::vector<char*>> groups(1);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            groups.emplace_back();
        } else {
            groups.back().push_back(argv[i]);
        }
    }
    for (const auto& group : groups) {
        if (group.size() < 2) {
            std::fprintf(stderr, "usage: %s <target> <input file or folder>... [-- <target> <input>...]...\n", argv[0]);
            return 2;
        }
    }
    if (groups.size() == 1) return run_target(argc, argv);
    return run_targets(argv[0], groups);
}
