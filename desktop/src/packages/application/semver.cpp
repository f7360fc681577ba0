/*
 * Parses semantic versions and version requirements, orders versions and decides whether a version
 * meets a requirement. Both parsers move a Cursor through the text and stop at the first error,
 * returned as a message. A requirement becomes a list of comparators, and each is turned into a
 * range with a low and a high end when it is matched. A version must lie in all the ranges, and a
 * pre-release must also be invited by a comparator that names a pre-release of the same release.
 * Ordering relies on the parser having refused leading zeros in numeric identifiers.
 */
#include "desktop/src/packages/application/semver.hpp"

#include <charconv>

namespace quovanta::application::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for an empty string as well; identifiers() refuses empty parts before it asks.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// Quotes one byte for an error message. Control bytes and those from 0x7f up appear in hex, so a
// newline reads '\x0a' and a multi-byte UTF-8 character shows only its first byte. The casts
// matter where char is signed, as such bytes would otherwise be negative.
std::string shown(char c) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        static constexpr char hex[] = "0123456789abcdef";
        const auto u = static_cast<unsigned char>(c);
        return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
    }
    return std::string("'") + c + "'";
}

// A cursor over the text being read; every error names what was being read.
class Cursor {
public:
    // Keeps a view, so the text must outlive the cursor.
    explicit Cursor(std::string_view text) : text_(text) {}
    bool done() const { return at_ >= text_.size(); }
    // The '\0' at the end matches no character the parsers look for, which lets them peek without
    // testing done() first.
    char peek() const { return done() ? '\0' : text_[at_]; }
    // Doesn't check the end: callers skip only what they have just seen, and rest() would throw if
    // the position passed the end.
    void skip(std::size_t n = 1) { at_ += n; }
    std::string_view rest() const { return text_.substr(at_); }
    void skip_spaces() {
        while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
    }

    // Reports the character at the cursor, so it must be called before that character is skipped.
    std::string unexpected(std::string_view while_reading) const {
        if (done()) return "unexpected end of input while parsing " + std::string(while_reading);
        return "unexpected character " + shown(peek()) + " while parsing " + std::string(while_reading);
    }

    // A decimal number without leading zeros that fits 64 bits.
    std::expected<std::uint64_t, std::string> number(std::string_view what) {
        const std::size_t start = at_;
        while (!done() && is_digit(peek())) ++at_;
        if (at_ == start) return std::unexpected(unexpected(what));
        const auto digits = text_.substr(start, at_ - start);
        // "0" passes and "01" does not.
        if (digits.size() > 1 && digits[0] == '0') return std::unexpected("invalid leading zero in " + std::string(what));
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Only overflow can fail here, since the text is known to be digits: 18446744073709551615
        // is read, one more is refused.
        if (ec != std::errc{} || ptr != digits.data() + digits.size())
            return std::unexpected("value of " + std::string(what) + " exceeds u64::MAX");
        return value;
    }

    // Dot-separated identifiers after "-" or "+".
    std::expected<std::vector<std::string>, std::string> identifiers(bool pre_release) {
        const std::string what = pre_release ? "pre-release identifier" : "build metadata";
        std::vector<std::string> out;
        while (true) {
            const std::size_t start = at_;
            while (!done() && is_identifier_char(peek())) ++at_;
            const auto part = text_.substr(start, at_ - start);
            if (part.empty()) {
                // Catches "1.0.0-" and "1.0.0-a..b"; another stray character, as in "1.0.0-+x", is
                // named by the next return.
                if (done() || peek() == '.') return std::unexpected("empty identifier segment in " + what);
                return std::unexpected(unexpected(what));
            }
            // Applies to purely numeric pre-release parts: "01" is refused, while "0", "0a" and a
            // build part "01" pass. compare_identifier depends on this.
            if (pre_release && part.size() > 1 && part[0] == '0' && all_digits(part))
                return std::unexpected("invalid leading zero in " + what);
            out.emplace_back(part);
            if (peek() != '.') return out;
            ++at_;
        }
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

// Numeric identifiers rank below those with letters or hyphens, and the latter compare by bytes.
int compare_identifier(const std::string& a, const std::string& b) {
    const bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // Without leading zeros the longer number is the larger, so "9" sorts before "10" and
        // numbers too long for 64 bits still compare correctly.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (an != bn) return an ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Reads an optional operator and one to three version parts, leaving the cursor after them for
// parse_requirement to find a comma or the end. Without an operator, `op` keeps the value
// Comparator starts with, unless a wildcard changes it below.
std::expected<Comparator, std::string> read_comparator(Cursor& in) {
    Comparator cmp;
    const auto rest = in.rest();
    const std::size_t before = rest.size();
    // The two-character operators come first; otherwise ">=1" would be taken as ">" and fail at
    // the "=".
    if (rest.starts_with(">=")) {
        cmp.op = Op::GreaterEq, in.skip(2);
    } else if (rest.starts_with("<=")) {
        cmp.op = Op::LessEq, in.skip(2);
    } else if (rest.starts_with(">")) {
        cmp.op = Op::Greater, in.skip();
    } else if (rest.starts_with("<")) {
        cmp.op = Op::Less, in.skip();
    } else if (rest.starts_with("=")) {
        cmp.op = Op::Exact, in.skip();
    } else if (rest.starts_with("~")) {
        cmp.op = Op::Tilde, in.skip();
    } else if (rest.starts_with("^")) {
        cmp.op = Op::Caret, in.skip();
    }
    // Remembered for the wildcard rule at the end: "1.*" becomes Wildcard, while ">1.*" stays
    // Greater and means the same as ">1".
    const bool explicit_op = in.rest().size() != before;
    in.skip_spaces();
    if (is_wildcard(in.peek())) return std::unexpected(in.unexpected("major version number"));
    auto major = in.number("major version number");
    if (!major) return std::unexpected(major.error());
    cmp.major = *major;
    bool wildcard = false;
    if (in.peek() == '.') {
        in.skip();
        if (is_wildcard(in.peek())) {
            in.skip();
            wildcard = true;
        } else {
            auto minor = in.number("minor version number");
            if (!minor) return std::unexpected(minor.error());
            cmp.minor = *minor;
        }
    }
    // Reached only after a minor part or its wildcard. "1.*.*" is accepted, but "1.*.3" is refused
    // because a number can't follow a wildcard.
    if (in.peek() == '.') {
        in.skip();
        if (is_wildcard(in.peek())) {
            in.skip();
            wildcard = true;
        } else if (wildcard) {
            return std::unexpected("unexpected character after wildcard in version req");
        } else {
            auto patch = in.number("patch version number");
            if (!patch) return std::unexpected(patch.error());
            cmp.patch = *patch;
        }
    }
    if (in.peek() == '-') {
        // A pre-release needs all three parts, so "1.2-beta" is an error. It follows that a
        // comparator with a pre-release has a patch too.
        if (!cmp.patch) return std::unexpected("unexpected character '-' after " +
                                               std::string(cmp.minor ? "minor" : "major") + " version number");
        in.skip();
        auto pre = in.identifiers(true);
        if (!pre) return std::unexpected(pre.error());
        cmp.pre.identifiers = std::move(*pre);
    }
    if (in.peek() == '+') {
        if (!cmp.patch) return std::unexpected("unexpected character '+' after " +
                                               std::string(cmp.minor ? "minor" : "major") + " version number");
        in.skip();
        // Checked for form and then dropped, because build metadata plays no part in matching.
        auto build = in.identifiers(false);
        if (!build) return std::unexpected(build.error());
    }
    // "1.*" is the parts given, nothing more; with an operator a wildcard
    // part counts as left out.
    if (wildcard && !explicit_op) cmp.op = Op::Wildcard;
    return cmp;
}

// A comparator as the range of versions it accepts: from `low` (taken or
// not) up to `high` (taken or not), either open. Ranges that end before the
// next release end at its lowest pre-release ("2.0.0-0"), so that no
// pre-release of that release slips in.
struct Range {
    std::optional<Version> low;
    bool low_inclusive = true;
    std::optional<Version> high;
    bool high_inclusive = false;
};

Version release(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) { return Version{major, minor, patch, {}, {}}; }
// Nothing sorts below "0" among pre-releases, as numbers precede words and a shorter list precedes
// its extensions. Used as an excluded upper end, it shuts out the release and its pre-releases
// alike.
Version first_pre_release(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
    return Version{major, minor, patch, Prerelease{{"0"}}, {}};
}

// Missing parts count as zero at the low end, while the high end depends on which parts were
// written. For example, "~1.2.3" runs from 1.2.3 to below 1.3.0-0, and "~1" from 1.0.0 to below
// 2.0.0-0.
Range range_of(const Comparator& c) {
    const std::uint64_t M = c.major;
    const std::uint64_t m = c.minor.value_or(0);
    const std::uint64_t p = c.patch.value_or(0);
    const Version given{M, m, p, c.pre, {}};
    // The end of the parts given: 1.2 -> 1.3.0-0, 1 -> 2.0.0-0.
    const Version after_given = c.minor ? first_pre_release(M, m + 1, 0) : first_pre_release(M + 1, 0, 0);
    switch (c.op) {
    case Op::Exact:
    case Op::Wildcard:
        if (c.patch) return {given, true, given, true};
        return {release(M, m, 0), true, after_given, false};
    case Op::Greater:
        if (c.patch) return {given, false, std::nullopt, false};
        // A partial version stands for its whole span, so ">1.2" skips every 1.2.x and starts at
        // 1.3.0 itself.
        return {c.minor ? release(M, m + 1, 0) : release(M + 1, 0, 0), true, std::nullopt, false};
    case Op::GreaterEq: return {c.patch ? given : release(M, m, 0), true, std::nullopt, false};
    case Op::Less:
        if (c.patch) return {std::nullopt, true, given, false};
        // "<1.2" ends before 1.2.0-0, so 1.2.0-alpha is outside as well.
        return {std::nullopt, true, first_pre_release(M, m, 0), false};
    case Op::LessEq:
        if (c.patch) return {std::nullopt, true, given, true};
        return {std::nullopt, true, after_given, false};
    case Op::Tilde:
        return {c.patch ? given : release(M, m, 0), true, after_given, false};
    case Op::Caret: {
        const Version low = c.patch ? given : release(M, m, 0);
        // The leftmost nonzero part must stay the same: ^1.2.3 ends before 2.0.0-0, ^0.2.3 before
        // 0.3.0-0 and ^0.0.3 before 0.0.4-0. Parts left out loosen this, so ^0 ends before 1.0.0-0
        // and ^0.0 before 0.1.0-0.
        if (M > 0 || !c.minor) return {low, true, first_pre_release(M + 1, 0, 0), false};
        if (m > 0 || !c.patch) return {low, true, first_pre_release(0, m + 1, 0), false};
        return {low, true, first_pre_release(0, 0, p + 1), false};
    }
    }
    return {};
}

// An end that is missing sets no limit, and its inclusive flag is then ignored.
bool matches_comparator(const Comparator& c, const Version& v) {
    const Range r = range_of(c);
    if (r.low) {
        const int order = compare(v, *r.low);
        if (order < 0 || (order == 0 && !r.low_inclusive)) return false;
    }
    if (r.high) {
        const int order = compare(v, *r.high);
        if (order > 0 || (order == 0 && !r.high_inclusive)) return false;
    }
    return true;
}

// An absent minor or patch never equals a number, so only a fully written comparator can pass.
bool pre_release_allowed_by(const Comparator& c, const Version& v) {
    return c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty();
}

}  // namespace

int compare(const Prerelease& a, const Prerelease& b) {
    // A version without a pre-release is the later one: 1.0.0-rc.1 comes before 1.0.0.
    if (a.empty() || b.empty()) {
        if (a.empty() && b.empty()) return 0;
        return a.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < a.identifiers.size() && i < b.identifiers.size(); ++i)
        if (int c = compare_identifier(a.identifiers[i], b.identifiers[i])) return c;
    if (a.identifiers.size() == b.identifiers.size()) return 0;
    // When all shared identifiers are equal, the shorter list is lower, so "alpha" precedes
    // "alpha.1".
    return a.identifiers.size() < b.identifiers.size() ? -1 : 1;
}

// Build metadata is ignored, so 0 does not mean that the two versions have the same text.
int compare(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    return compare(a.pre, b.pre);
}

std::expected<Version, std::string> parse_version(std::string_view text) {
    if (text.empty()) return std::unexpected("empty string, expected a semver version");
    Cursor in(text);
    Version v;
    auto major = in.number("major version number");
    if (!major) return std::unexpected(major.error());
    if (in.peek() != '.') return std::unexpected(in.unexpected("major version number"));
    in.skip();
    auto minor = in.number("minor version number");
    if (!minor) return std::unexpected(minor.error());
    if (in.peek() != '.') return std::unexpected(in.unexpected("minor version number"));
    in.skip();
    auto patch = in.number("patch version number");
    if (!patch) return std::unexpected(patch.error());
    v.major = *major, v.minor = *minor, v.patch = *patch;
    if (in.peek() == '-') {
        in.skip();
        auto pre = in.identifiers(true);
        if (!pre) return std::unexpected(pre.error());
        v.pre.identifiers = std::move(*pre);
    }
    if (in.peek() == '+') {
        in.skip();
        const auto start = in.rest();
        auto build = in.identifiers(false);
        if (!build) return std::unexpected(build.error());
        // Cuts out what identifiers() consumed by comparing the lengths left before and after,
        // which keeps the dots: "1.0.0+a.b" stores "a.b".
        v.build = std::string(start.substr(0, start.size() - in.rest().size()));
    }
    if (!in.done()) return std::unexpected("unexpected character " + shown(in.peek()) + " after version number");
    return v;
}

// Build metadata is left out, so 1.0.0-rc.1+5 prints as "1.0.0-rc.1".
std::string to_string(const Version& version) {
    std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                      std::to_string(version.patch);
    for (std::size_t i = 0; i < version.pre.identifiers.size(); ++i)
        out += (i == 0 ? "-" : ".") + version.pre.identifiers[i];
    return out;
}

// Comparators are separated by commas, with spaces allowed around them. Empty text is an error,
// because read_comparator finds no major number.
std::expected<Requirement, std::string> parse_requirement(std::string_view text) {
    Cursor in(text);
    in.skip_spaces();
    Requirement req;
    if (is_wildcard(in.peek())) {
        in.skip();
        in.skip_spaces();
        // A lone "*" is stored as an empty list, which matches() accepts for any release but for
        // no pre-release.
        if (in.done()) return req;
        if (in.peek() == ',') return std::unexpected("wildcard req (*) must be the only comparator in the version req");
        return std::unexpected(in.unexpected("version req"));
    }
    while (true) {
        auto cmp = read_comparator(in);
        if (!cmp) return std::unexpected(cmp.error());
        req.comparators.push_back(*cmp);
        in.skip_spaces();
        if (in.done()) return req;
        if (in.peek() != ',') return std::unexpected("expected comma after version req comparator, found " + shown(in.peek()));
        in.skip();
        in.skip_spaces();
        if (is_wildcard(in.peek())) return std::unexpected("wildcard req (*) must be the only comparator in the version req");
        // Refuses a trailing comma, as in ">=1.2,".
        if (in.done()) return std::unexpected(in.unexpected("version req comparator"));
    }
}

// Commas mean "and": ">=1.2, <2" needs both ranges to hold.
bool matches(const Requirement& requirement, const Version& version) {
    for (const auto& c : requirement.comparators)
        if (!matches_comparator(c, version)) return false;
    if (version.pre.empty()) return true;
    // Being in range isn't enough for a pre-release. ">=1.2.3-alpha.1" accepts 1.2.3-alpha.7 but
    // not 1.2.4-alpha.1, whose patch differs. One such comparator in the list suffices.
    for (const auto& c : requirement.comparators)
        if (pre_release_allowed_by(c, version)) return true;
    return false;
}

}  // namespace quovanta::application::semver
