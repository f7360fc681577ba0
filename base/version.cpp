/*
 * Returns the version as a view of a string literal, which lives as long as the program.
 */
#include "base/version.hpp"
namespace base {
std::string_view toolkit_version() { return "0.1.0"; }
}  // namespace base
