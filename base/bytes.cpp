#include "base/bytes.hpp"

namespace base {

std::string BoundsError::message() const {
    return "need " + std::to_string(wanted) + " bytes at offset " + std::to_string(offset) + ", " +
           std::to_string(available) + " available";
}

}  // namespace base
