#include "desktop/src/installer/vscode/version.hpp"

#include <algorithm>

namespace quovanta::installer::vscode {

namespace {

bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }); }

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view what) {
    if (!all_digits(part)) return std::unexpected("invalid " + std::string(what) + " number: \"" + std::string(part) + "\"");
    if (part.size() > 1 && part.front() == '0') return std::unexpected("leading zero in " + std::string(what) + " number");
    std::uint64_t v = 0;
    for (char c : part) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::unexpected(std::string(what) + " number too large");
        v = v * 10 + d;
    }
    return v;
}

std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text, bool pre_release) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t dot = text.find('.', at);
        const std::string_view id = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        if (!identifier_chars(id)) return std::unexpected(std::string("empty or invalid ") + (pre_release ? "pre-release" : "build") + " identifier");
        if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0')
            return std::unexpected(std::string("leading zero in numeric pre-release identifier"));
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        at = dot + 1;
    }
}

std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b, bool build) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool da = all_digits(a[i]), db = all_digits(b[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (da && db) {
            if (build) {
                const std::string_view ta = std::string_view(a[i]).substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
                const std::string_view tb = std::string_view(b[i]).substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
                order = compare_digits(ta, tb);
                if (order == 0) order = a[i].size() <=> b[i].size();
            } else {
                order = compare_digits(a[i], b[i]);
            }
        } else if (da != db) {
            order = da ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = a[i].compare(b[i]) <=> 0;
        }
        if (order != 0) return order;
    }
    return a.size() <=> b.size();
}

}  // namespace

std::string Version::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i ? "." : "-") + pre_release[i];
    for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre_release, b.pre_release, false); c != 0) return c;
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_identifiers(a.build, b.build, true);
}

std::expected<Version, std::string> parse_version(std::string_view text) {
    Version v;
    std::string_view core = text;
    if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(core.substr(plus + 1), false);
        if (!build) return std::unexpected(build.error());
        v.build = std::move(*build);
        core = core.substr(0, plus);
    }
    if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(core.substr(dash + 1), true);
        if (!pre) return std::unexpected(pre.error());
        v.pre_release = std::move(*pre);
        core = core.substr(0, dash);
    }
    const std::size_t d1 = core.find('.');
    const std::size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
        return std::unexpected("expected major.minor.patch in \"" + std::string(text) + "\"");
    auto major = number(core.substr(0, d1), "major");
    if (!major) return std::unexpected(major.error());
    auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
    if (!minor) return std::unexpected(minor.error());
    auto patch = number(core.substr(d2 + 1), "patch");
    if (!patch) return std::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

}  // namespace quovanta::installer::vscode
