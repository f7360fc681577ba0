#pragma once
// What the SDK command tests share: an environment variable set for a
// scope, and answers shown as their text in failures.

#include "platform/src/webview/shell.hpp"

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

namespace std {
inline void PrintTo(const expected<string, string>& answer, ostream* out) {
    *out << (answer ? "answer " + *answer : "refused " + answer.error());
}
}  // namespace std

namespace quovanta::testing {

class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace quovanta::testing
