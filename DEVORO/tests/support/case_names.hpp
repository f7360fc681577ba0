#pragma once
// Names of parameterized cases. The case values print as raw bytes (addresses
// among them), so the generated names are what keeps test names readable and
// the same from run to run.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace devoro::case_names {

// "<index>_<words of the SQL text>": letters and digits kept, every run of
// anything else one underscore, cut after a few words. The index keeps cases
// with the same text apart.
inline std::string sql_case_name(std::size_t index, std::string_view sql) {
    constexpr std::size_t kMaxLength = 48;
    std::string name = std::to_string(index);
    bool gap = true;
    for (char c : sql) {
        if (name.size() >= kMaxLength) break;
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            gap = true;
            continue;
        }
        if (gap) name += '_';
        gap = false;
        name += c;
    }
    return name;
}

// For cases with a field `sql`.
struct SqlCaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return sql_case_name(info.index, info.param.sql);
    }
};

// For cases with a field `name` that is already a valid test name.
struct NamedCase {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace devoro::case_names
