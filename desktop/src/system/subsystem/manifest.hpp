#pragma once
// The subsystem manifest, quovanta.subsystem.json: a JSON object (or the
// array of its values by position) with exactly these keys; keys outside the
// set are ignored, a key given twice, a value of the wrong type (a negative
// or fractional number, one too large) and text after the object are
// reading errors. Null is taken only for `drainTimeoutMs` and `build`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quovanta::system {

struct Manifest {
    std::string id;
    std::string name;
    std::string version;
    std::uint32_t protocol_version = 0;
    std::string executable;
    bool enabled = true;
    bool required = false;
    bool messaging = false;
    bool drain_before_applications = false;
    std::optional<std::uint64_t> drain_timeout_ms;
    std::vector<std::string> arguments;
    // In ascending byte order of the names; a repeated name keeps its later value.
    std::vector<std::pair<std::string, std::string>> environment;
    std::uint64_t startup_timeout_ms = 30000;
    std::uint64_t stop_timeout_ms = 10000;
};

// The largest manifest read.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// Reads a manifest; the error is the JSON reader's text.
std::expected<Manifest, std::string> read_manifest(std::string_view text);

// Only ASCII letters, digits, "-", "." and "_", at least one.
bool valid_subsystem_id(std::string_view id);

}  // namespace quovanta::system
