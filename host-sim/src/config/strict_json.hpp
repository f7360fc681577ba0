#pragma once
// A strict reader for the host's JSON inputs (configuration file, control
// lines): bounded size and nesting, objects checked key by key, unknown keys
// refused, every error naming the path of the offending value.

#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::config {

inline constexpr std::size_t kMaxJsonDepth = 32;

// Parses one JSON text of at most `max_bytes`; comments, trailing commas and
// duplicate keys are refused.
std::expected<boost::json::value, std::string> parse_strict(std::string_view text, std::size_t max_bytes);

class ObjectReader {
public:
    ObjectReader(const boost::json::value& v, std::string path);
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

    bool has(std::string_view key) const;
    const boost::json::value* value(std::string_view key);
    std::optional<std::string> string(std::string_view key);
    std::optional<std::int64_t> integer(std::string_view key, std::int64_t min, std::int64_t max);
    std::optional<bool> boolean(std::string_view key);
    const boost::json::array* array(std::string_view key);
    const boost::json::object* object(std::string_view key);
    std::optional<std::vector<std::string>> strings(std::string_view key);

    void fail(std::string message);
    // Refuses keys that were never asked for; returns the first error, if any.
    std::expected<void, std::string> finish();

private:
    const boost::json::object* obj_ = nullptr;
    std::string path_;
    std::string error_;
    std::set<std::string, std::less<>> seen_;
};

}  // namespace hostsim::config
