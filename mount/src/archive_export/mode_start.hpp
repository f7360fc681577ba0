#pragma once
// What the archive tool modes share at their start: the source mount id and
// the password checks, the request-line record reader and the last error
// line of a failed run.

#include "base/error.hpp"
#include "base/secure_buffer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::archive_export {

// ZEZUZ_PASSWORD as taken out of the environment: present, UTF-8, not empty.
bool usable_password(const std::optional<base::SecureString>& password);

// One request line (line feed included, a carriage return before it
// ignored) as a JSON object with a string `type`, or the reader's error text.
std::expected<boost::json::object, std::string> request_object(std::string_view line);

// The reader's texts for the fields of one request record.
class RecordFields {
public:
    RecordFields(const boost::json::object& object, std::string_view record) : object_(object), record_(record) {}
    std::expected<std::string, std::string> text(std::string_view key);
    std::expected<std::uint64_t, std::string> count(std::string_view key);
    std::expected<std::optional<bool>, std::string> flag(std::string_view key);
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key);
    // Refuses a key that was not asked for.
    std::expected<void, std::string> no_others(const std::vector<std::string_view>& known) const;

private:
    const boost::json::object& object_;
    std::string_view record_;
};

}  // namespace voduzo::archive_export
