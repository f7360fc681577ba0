#pragma once
// The client's run-time configuration: the address the main window shows,
// the title and release texts the splash page shows, and whether the main
// window is maximised when it is shown. One instance per process, behind a
// lock (`SharedConfig`); the start-up step is its only writer.
//
// `bin/config.json` beside the executable holds one in JSON: the fallback
// source of the address while the shared record has none. Nothing of the
// client writes that file.

#include "base/error.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace quovanta_client {

struct Config {
    std::string url;
    std::string title;
    std::string version;
    bool maximized = false;
};

// The process's one `Config`; every access goes through the lock, held only
// to copy or replace a field.
class SharedConfig {
public:
    Config copy() const {
        std::lock_guard lock(mutex_);
        return config_;
    }
    template <typename Change>
    void update(Change change) {
        std::lock_guard lock(mutex_);
        change(config_);
    }

private:
    mutable std::mutex mutex_;
    Config config_;
};

// The longest file the reader takes, checked before it parses.
inline constexpr std::size_t kMaxConfigBytes = 1u << 20;

// Strict JSON: an object with "url" (string) and "maximized" (boolean)
// required, "title" and "version" (strings) optional, other members skipped
// (any well-formed value), a key twice refused; or an array of exactly the
// four in that order. The message names the fault ("struct Config").
base::Result<Config> read_config(std::string_view text);

// "<resource folder>/bin/config.json".
std::filesystem::path config_file_path(const std::filesystem::path& resource_folder);

// Reads and parses the file; the reason when it is missing, unreadable, too
// large or not a `Config`.
base::Result<Config> load_config_file(const std::filesystem::path& resource_folder);

// The folder of the running executable; "could not get file" and the reason
// when it cannot be found.
base::Result<std::filesystem::path> resource_folder();

}  // namespace quovanta_client
