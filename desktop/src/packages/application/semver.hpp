#pragma once
// Semantic versions (Semantic Versioning 2.0.0) and the version requirements
// that an application package names for the desktop it runs on. A
// requirement is one or more comparators separated by commas; every one must
// hold. A comparator without an operator is a caret comparator (`1.1` is
// `^1.1`), unlike npm's ranges, where a bare version is exact. Pure
// functions; the error texts name the fault and the part being read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::application::semver {

// A dot-separated identifier list of a pre-release ("alpha.1"); empty: none.
struct Prerelease {
    std::vector<std::string> identifiers;
    bool empty() const { return identifiers.empty(); }
    friend bool operator==(const Prerelease&, const Prerelease&) = default;
};

// Semantic Versioning precedence: numeric identifiers by value and below
// alphanumeric ones, a shorter list first when it is a prefix, and a
// version without pre-release above every one with.
int compare(const Prerelease& a, const Prerelease& b);

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    Prerelease pre;
    std::string build;  // without "+"; no part of precedence
};

// Precedence order, build metadata ignored.
int compare(const Version& a, const Version& b);

std::expected<Version, std::string> parse_version(std::string_view text);
// major.minor.patch, with "-pre" when there is one.
std::string to_string(const Version& version);

enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

struct Comparator {
    Op op = Op::Caret;
    std::uint64_t major = 0;
    std::optional<std::uint64_t> minor;
    std::optional<std::uint64_t> patch;
    Prerelease pre;
};

// No comparators: the requirement that accepts every version ("*").
struct Requirement {
    std::vector<Comparator> comparators;
};

std::expected<Requirement, std::string> parse_requirement(std::string_view text);

// Every comparator holds; a version with a pre-release needs, besides, a
// comparator of the same major.minor.patch that names a pre-release.
bool matches(const Requirement& requirement, const Version& version);

}  // namespace quovanta::application::semver
