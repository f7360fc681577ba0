/*
 * Declares the version accessor, which returns a non-owning view.
 */
#pragma once
#include <string_view>
namespace base {
std::string_view toolkit_version();
}
