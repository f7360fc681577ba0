#pragma once
// Errors of the fixed categories the debugger reports besides the ones every
// hub and channel operation uses: each carries its message text over an I/O
// error of kind other, so that its display text is the message.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <string_view>

namespace zoredidaruv::debugger {

ZezuzError category_error(zezuz::ErrorCategory category, std::string_view message);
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
