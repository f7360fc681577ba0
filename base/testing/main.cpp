// The main of a test program that holds several CTest tests: a component's
// suites compile into one program (one unity batch shares the templates they
// all instantiate, and one link), while a suite that takes long still runs as
// a CTest test of its own, beside the others.
//
//   --qv_tests_under=<folder>[,<folder>...]      only the tests defined in
//                                                 sources under these folders
//   --qv_tests_not_under=<folder>[,<folder>...]  every test but those
//
// A folder is relative to the tree (`mount/tests/program/`), as the build's
// `__FILE__` names sources. Every other argument is gtest's own; a
// `--gtest_filter` narrows the chosen tests further. A folder that holds no
// test at all fails the run: a misspelt folder must not pass as an empty run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto part = text.substr(0, comma);
        if (!part.empty()) parts.emplace_back(part);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return parts;
}

// gtest's filter patterns: `*` any run of characters, `?` one character.
bool matches_pattern(std::string_view name, std::string_view pattern) {
    std::size_t n = 0, p = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool matches_any(std::string_view name, std::string_view patterns) {
    while (true) {
        const auto colon = patterns.find(':');
        if (matches_pattern(name, patterns.substr(0, colon))) return true;
        if (colon == std::string_view::npos) return false;
        patterns.remove_prefix(colon + 1);
    }
}

// What `--gtest_filter` selects: the positive patterns (all when none), minus
// the negative ones after a `-`.
bool selected_by_filter(std::string_view name, std::string_view filter) {
    const auto dash = filter.find('-');
    const auto positive = filter.substr(0, dash);
    if (!positive.empty() && !matches_any(name, positive)) return false;
    return dash == std::string_view::npos || !matches_any(name, filter.substr(dash + 1));
}

// `file` is under `folder` when the path, from the tree's root on, starts with it.
bool defined_under(std::string_view file, std::string_view folder) {
    if (file.starts_with(folder)) return true;
    for (auto at = file.find(folder); at != std::string_view::npos; at = file.find(folder, at + 1)) {
        if (file[at - 1] == '/') return true;
    }
    return false;
}

bool defined_under_any(std::string_view file, const std::vector<std::string>& folders) {
    for (const auto& folder : folders) {
        if (defined_under(file, folder)) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> under, not_under;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--qv_tests_under=")) {
            under = split_list(arg.substr(arg.find('=') + 1));
        } else if (arg.starts_with("--qv_tests_not_under=")) {
            not_under = split_list(arg.substr(arg.find('=') + 1));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int rest_count = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    testing::InitGoogleTest(&rest_count, rest.data());
    if (under.empty() && not_under.empty()) return RUN_ALL_TESTS();

    const std::string user_filter = GTEST_FLAG_GET(filter);
    std::vector<bool> folder_used(under.size(), false);
    std::string chosen;
    const auto& unit = *testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const auto& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const auto& info = *suite.GetTestInfo(t);
            const std::string_view file = info.file();
            for (std::size_t f = 0; f < under.size(); ++f) {
                if (defined_under(file, under[f])) folder_used[f] = true;
            }
            if (!under.empty() && !defined_under_any(file, under)) continue;
            if (defined_under_any(file, not_under)) continue;
            const std::string name = std::string(info.test_suite_name()) + "." + info.name();
            if (!selected_by_filter(name, user_filter)) continue;
            if (!chosen.empty()) chosen += ':';
            chosen += name;
        }
    }
    for (std::size_t f = 0; f < under.size(); ++f) {
        if (!folder_used[f]) {
            std::fprintf(stderr, "no test of this program is defined under %s\n", under[f].c_str());
            return 1;
        }
    }
    // Nothing chosen (a --gtest_filter that matches none of them): a filter
    // that names no test runs none, as gtest's own would.
    GTEST_FLAG_SET(filter, chosen.empty() ? std::string("-*") : chosen);
    return RUN_ALL_TESTS();
}
