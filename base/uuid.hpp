#pragma once
// Random version-4 UUIDs: instance, connection, operation and request ids.
// Written as 36 lower-case characters with hyphens, or as the 32 digits alone
// where a name takes them (the broker's pipe).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::uuid {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // 8-4-4-4-12 lower-case hexadecimal digits.
    std::string hyphenated() const;
    // 32 lower-case hexadecimal digits.
    std::string simple() const;
    bool is_nil() const;
    friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Version 4 from the system's random generator; none when it fails.
std::optional<Uuid> new_v4();

// Sets the version nibble to 4 and the variant to binary 10.
Uuid v4_from_bytes(std::array<std::uint8_t, 16> bytes);

// Reads a UUID in any of these forms, with digits of either case: 32 digits;
// 36 characters with hyphens at 8-4-4-4-12; the same in braces (38); the same
// after "urn:uuid:" (45).
std::optional<Uuid> parse(std::string_view text);

// Only the 36-character hyphenated form (either case): the form the tools'
// `format: uuid` arguments take.
std::optional<Uuid> parse_hyphenated(std::string_view text);

}  // namespace base::uuid
