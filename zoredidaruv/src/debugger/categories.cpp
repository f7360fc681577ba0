#include "zoredidaruv/src/debugger/categories.hpp"

namespace zoredidaruv::debugger {

ZezuzError category_error(zezuz::ErrorCategory category, std::string_view message) {
    return zezuz::error::with_category(category,
                                       base::box<base::IoError>(base::IoErrorKind::Other, std::string(message)));
}

}  // namespace zoredidaruv::debugger
