#pragma once
// Semantic Versioning 2.0.0 versions of editor extensions, with the total
// order the migration uses: precedence, then build metadata (none ranks
// below any; numeric identifiers by value, then more leading zeros higher).

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::installer::vscode {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    std::string text() const;
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Strict: three numbers without leading zeros, optional "-" pre-release and
// "+" build identifiers, nothing around them.
std::expected<Version, std::string> parse_version(std::string_view text);

}  // namespace quovanta::installer::vscode
