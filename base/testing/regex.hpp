// Regular expressions for tests, compiled once, in the library of the test
// programs' main: std::regex's compiler and executor are among the largest
// templates of the standard library, and every test program's unity batch
// that called them instantiated them anew (about 2.4 s of CPU time a batch in
// the sanitizer build, for a handful of checks of generated names).
#pragma once

#include <string>
#include <string_view>

namespace base::testing {

// Whether the whole of `text` matches `pattern` (std::regex_match, ECMAScript
// grammar). A pattern std::regex refuses throws its std::regex_error.
bool regex_matches(std::string_view text, const std::string& pattern);

// Whether a part of `text` matches `pattern` (std::regex_search, ECMAScript
// grammar).
bool regex_finds(std::string_view text, const std::string& pattern);

}  // namespace base::testing
