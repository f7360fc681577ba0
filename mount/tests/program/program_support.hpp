#pragma once
// What the mount program's tests share: the option table's environment
// variables cleared (and restored) around each test, and the arguments as
// the program gets them.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace program_test {

// The rest of the line after `label` in a program's standard error, or
// empty when it printed no such line.
inline std::string printed(const std::string& err, std::string_view label) {
    const auto at = err.find(label);
    if (at == std::string::npos) return {};
    const auto from = at + label.size();
    return err.substr(from, err.find('\n', from) - from);
}

// Whether `path` is a mount point of this machine now.
inline bool is_mounted(const std::filesystem::path& path) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        if (field == path.string()) return true;
    }
    return false;
}

// Removes `folder`, which holds `mount_point`, after ending a mount left
// there (lazily); never removes files through a mount.
inline void remove_drive_folder(const std::filesystem::path& folder, const std::filesystem::path& mount_point) {
    if (is_mounted(mount_point)) {
        const std::string command = "fusermount3 -uz '" + mount_point.string() + "' 2>/dev/null";
        [[maybe_unused]] const int ignored = std::system(command.c_str());
    }
    std::error_code error;
    if (!is_mounted(mount_point)) std::filesystem::remove_all(folder, error);
}

// What a shell command printed on its standard output, and its exit status.
inline std::pair<std::string, int> run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {"popen failed", -1};
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    return {output, ::pclose(pipe)};
}

// Every variable the mount program reads.
inline const std::vector<std::string> kProgramVariables = {
    "VODUZO_COMMANDS_CONFIG",
    "ZEZUZ_HOST",
    "ZEZUZ_USER",
    "ZEZUZ_TLS",
    "ZEZUZ_TLS_CA",
    "ZEZUZ_SIGNON_PORT",
    "ZEZUZ_COMMAND_PORT",
    "ZEZUZ_FILE_PORT",
    "ZEZUZ_SQL_PORT",
    "ZEZUZ_DEBUGGER_HUB_PORT",
    "VODUZO_MOUNT_POINT",
    "VODUZO_REMOTE_ROOT",
    "VODUZO_PATHS",
    "VODUZO_READ_ONLY",
    "VODUZO_ALLOW_MCP_SQL",
    "VODUZO_ALLOW_MCP_COMMANDS",
    "VODUZO_MOUNT_ID",
    "VODUZO_VOLUME_PREFIX",
    "VODUZO_MAX_FILE_SIZE",
    "VODUZO_CACHE_TTL_SECONDS",
    "VODUZO_EXTENDED",
    "VODUZO_PERSISTENT_HANDLES",
    "VODUZO_CONTENT_CACHE",
    "VODUZO_SMALL_FILE_CACHE",
    "VODUZO_DEDICATED_CONTENT_SESSION",
    "VODUZO_DEDICATED_SOURCE_SESSION",
    "VODUZO_DEDICATED_DIRECTORY_SESSION",
    "VODUZO_DIRECTORY_SESSION_COUNT",
    "VODUZO_QSYS_DIRECTORY_WORKERS",
    "VODUZO_LISTING_FILTERS",
    "XDG_RUNTIME_DIR",
    "VODUZO_COMMAND_ENVIRONMENT",
    "ZEZUZ_PASSWORD",
    "VODUZO_COPY_SOURCE_MOUNT_ID",
    "VODUZO_COPY_SELECTION_TICKET",
    "VODUZO_COPY_REFRESH_TARGET",
    "VODUZO_COPY_INSPECT_SELECTION",
    "VODUZO_COPY_SOURCE_PATH",
    "VODUZO_COPY_DESTINATION_HOST",
    "VODUZO_COPY_DESTINATION_USER",
    "VODUZO_COPY_DESTINATION_PASSWORD",
};

// A runtime directory of its own (removed with the object) for the pipes of
// the mounts a test starts, so that test programs run side by side, or two
// copies of one, never meet on a pipe of the same name in the user's shared
// runtime directory.
class PrivateRuntimeDirectory {
public:
    PrivateRuntimeDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "voduzo-run-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = std::move(pattern);
    }
    ~PrivateRuntimeDirectory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    PrivateRuntimeDirectory(const PrivateRuntimeDirectory&) = delete;
    PrivateRuntimeDirectory& operator=(const PrivateRuntimeDirectory&) = delete;

    // Empty when no directory could be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Clears the program's variables for the life of the object, then puts the
// earlier values back. XDG_RUNTIME_DIR names a private runtime directory
// meanwhile (the entry run in this process keeps its pipes there).
class CleanEnvironment {
public:
    CleanEnvironment() {
        for (const auto& name : kProgramVariables) {
            if (const char* value = std::getenv(name.c_str())) saved_[name] = value;
            ::unsetenv(name.c_str());
        }
        if (!runtime_.path().empty()) ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }
    ~CleanEnvironment() {
        for (const auto& name : kProgramVariables) ::unsetenv(name.c_str());
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    CleanEnvironment(const CleanEnvironment&) = delete;
    CleanEnvironment& operator=(const CleanEnvironment&) = delete;

    void set(const std::map<std::string, std::string>& variables) {
        for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::map<std::string, std::string> saved_;
    PrivateRuntimeDirectory runtime_;
};

// The options that point the program at a host-sim: host, user and the
// three service ports.
template <class Ports>
std::vector<std::string> host_sim_options(const Ports& ports, std::string mount_point) {
    return {"--host",         "127.0.0.1",
            "--user",         "testuser",
            "--signon-port",  std::to_string(ports.signon_port),
            "--command-port", std::to_string(ports.command_port),
            "--file-port",    std::to_string(ports.file_port),
            "--mount-point",  std::move(mount_point)};
}

inline std::vector<std::string> command_line(std::vector<std::string> options) {
    options.insert(options.begin(), "voduzo-mount");
    return options;
}

// `size` bytes of std::mt19937 seeded with `seed`, one draw a byte. Filled
// through the pointer: the string's iterators are calls of their own in the
// -O0 test build, and the tests draw tens of mebibytes.
inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    char* const out = bytes.data();
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(random());
    return bytes;
}

}  // namespace program_test
