/*
 * Turns bin/config.json, or any text of that form, into a Config or an error that says what is
 * wrong. load_config_file opens the file, checks its kind and size, and passes the text to
 * read_config, which parses it and leaves the fields to from_object or from_array. Both of those
 * store through take_field, so a wrong type reads the same in either form. resource_folder
 * supplies the folder that callers pass in. No partly filled Config is returned: the first fault
 * ends the reading.
 */
#include "desktop-client/src/api/config.hpp"

#include "base/json/reader.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quovanta_client {

namespace {

// Members that from_object skips are still parsed, so this bounds their nesting too.
constexpr std::size_t kMaxDepth = 128;
// The order matters: from_array takes element i as the field named here at i. A name added here
// also changes the length that the array form must have, and needs its own branch in take_field.
constexpr std::array<std::string_view, 4> kFields = {"url", "title", "version", "maximized"};

base::BoxedError config_error(std::string text) { return base::text_error(std::move(text)); }

std::string_view kind_name(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "a boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "a number";
        case boost::json::kind::string:
            return "a string";
        case boost::json::kind::array:
            return "an array";
        case boost::json::kind::object:
            return "an object";
    }
    return "a value";
}

// The key must be one of kFields, as the last branch takes whatever is left for "version". A null
// is a wrong type, not an absent field: "title": null gives "invalid type: null, expected a string
// for "title" in struct Config".
base::Result<void> take_field(Config& config, std::string_view key, const boost::json::value& value,
                              std::string_view record) {
    if (key == "maximized") {
        if (!value.is_bool()) {
            return std::unexpected(config_error("invalid type: " + std::string(kind_name(value)) +
                                                ", expected a boolean for \"maximized\" in " + std::string(record)));
        }
        config.maximized = value.as_bool();
        return {};
    }
    if (!value.is_string()) {
        return std::unexpected(config_error("invalid type: " + std::string(kind_name(value)) +
                                            ", expected a string for \"" + std::string(key) + "\" in " +
                                            std::string(record)));
    }
    std::string text(value.as_string());
    if (key == "url") {
        config.url = std::move(text);
    } else if (key == "title") {
        config.title = std::move(text);
    } else {
        config.version = std::move(text);
    }
    return {};
}

base::Result<Config> from_object(const boost::json::object& object) {
    Config config;
    bool has_url = false;
    bool has_maximized = false;
    for (const auto& member : object) {
        std::string_view key = member.key();
        // Checked before the type, so an unknown member may hold any kind of value.
        if (std::find(kFields.begin(), kFields.end(), key) == kFields.end()) {
            continue;
        }
        if (auto taken = take_field(config, key, member.value(), "struct Config"); !taken) {
            return std::unexpected(taken.error());
        }
        // Presence is noted apart from the value, because an empty "url" or a false "maximized"
        // looks just like the default: {"url":"","maximized":false} is complete.
        has_url = has_url || key == "url";
        has_maximized = has_maximized || key == "maximized";
    }
    if (!has_url) {
        return std::unexpected(config_error("missing field \"url\" in struct Config"));
    }
    if (!has_maximized) {
        return std::unexpected(config_error("missing field \"maximized\" in struct Config"));
    }
    return config;
}

base::Result<Config> from_array(const boost::json::array& array) {
    constexpr std::string_view record = "struct Config with 4 elements";
    // No field is optional in this form, so three elements give "invalid length 3". The check also
    // keeps array[i] in range in the loop below.
    if (array.size() != kFields.size()) {
        return std::unexpected(
            config_error("invalid length " + std::to_string(array.size()) + ", expected " + std::string(record)));
    }
    Config config;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (auto taken = take_field(config, kFields[i], array[i], record); !taken) {
            return std::unexpected(taken.error());
        }
    }
    return config;
}

}  // namespace

base::Result<Config> read_config(std::string_view text) {
    // Duplicates have to be refused while parsing: the flags in from_object note only that a field
    // was there, not how often.
    auto value = base::json::read(text, base::json::ReadOptions{.max_bytes = kMaxConfigBytes,
                                                                .max_depth = kMaxDepth,
                                                                .duplicate_keys = base::json::DuplicateKeys::Reject});
    if (!value) {
        if (value.error().kind() == base::json::JsonError::Kind::DuplicateKey) {
            return std::unexpected(config_error("duplicate field in struct Config: " + value.error().display()));
        }
        return std::unexpected(config_error(value.error().display()));
    }
    if (value->is_object()) {
        return from_object(value->as_object());
    }
    if (value->is_array()) {
        return from_array(value->as_array());
    }
    return std::unexpected(
        config_error("invalid type: " + std::string(kind_name(*value)) + ", expected struct Config"));
}

std::filesystem::path config_file_path(const std::filesystem::path& resource_folder) {
    return resource_folder / "bin" / "config.json";
}

base::Result<Config> load_config_file(const std::filesystem::path& resource_folder) {
    const std::filesystem::path path = config_file_path(resource_folder);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(base::box<base::IoError>(base::IoError::from_errno(errno)));
    }
    struct stat info {};
    std::string text;
    // Asked of the open descriptor, so the file checked is the file read. A directory can be
    // opened read-only as well and is turned away here.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(config_error(path.string() + " is not a readable file"));
    }
    // Refuses a large file before any of it is read. Exactly 1048576 bytes still pass; one more
    // does not.
    if (static_cast<std::size_t>(info.st_size) > kMaxConfigBytes) {
        ::close(fd);
        return std::unexpected(
            config_error(path.string() + " is larger than " + std::to_string(kMaxConfigBytes) + " bytes"));
    }
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; the same read is tried again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // Saved first, because close may set errno itself.
            int error = errno;
            ::close(fd);
            return std::unexpected(base::box<base::IoError>(base::IoError::from_errno(error)));
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        // The size is counted again while reading, since a file can grow after fstat, and some,
        // such as those under /proc, report a size of 0.
        if (text.size() > kMaxConfigBytes) {
            ::close(fd);
            return std::unexpected(
                config_error(path.string() + " is larger than " + std::to_string(kMaxConfigBytes) + " bytes"));
        }
    }
    ::close(fd);
    return read_config(text);
}

base::Result<std::filesystem::path> resource_folder() {
    std::error_code error;
    // The link names the running program whatever the working directory is: for /opt/client/app
    // the folder is /opt/client, and the configuration is looked for in /opt/client/bin. The
    // error_code overload reports a failed read here instead of throwing.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !exe.has_parent_path()) {
        return std::unexpected(config_error("could not get file: " +
                                            (error ? error.message() : std::string("no folder for the executable"))));
    }
    return exe.parent_path();
}

}  // namespace quovanta_client
