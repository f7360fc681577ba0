#pragma once
// Short names for the errors of the fixed categories the debugger reports
// besides the ones every hub and channel operation uses (category_error).

#include "zoredidaruv/src/debugger/mod.hpp"

#include <string_view>

namespace zoredidaruv::debugger {

inline ZezuzError data_error(std::string_view message) { return category_error(zezuz::ErrorCategory::Data, message); }
inline ZezuzError connection_error(std::string_view message) {
    return category_error(zezuz::ErrorCategory::Connection, message);
}
inline ZezuzError conflict_error(std::string_view message) {
    return category_error(zezuz::ErrorCategory::Conflict, message);
}
inline ZezuzError unknown_error(std::string_view message) {
    return category_error(zezuz::ErrorCategory::Unknown, message);
}

}  // namespace zoredidaruv::debugger
