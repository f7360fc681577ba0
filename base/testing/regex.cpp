/*
 * Compiles the pattern anew on each call, then runs it over the view's characters, which need no
 * terminating null.
 */
#include "base/testing/regex.hpp"

#include <regex>

namespace base::testing {

bool regex_matches(std::string_view text, const std::string& pattern) {
    return std::regex_match(text.begin(), text.end(), std::regex(pattern));
}

bool regex_finds(std::string_view text, const std::string& pattern) {
    return std::regex_search(text.begin(), text.end(), std::regex(pattern));
}

}  // namespace base::testing
