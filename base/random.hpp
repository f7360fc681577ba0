#pragma once
// Random bytes from the system (getrandom), for identifiers, boundaries and
// secrets: no generator state of its own and none of the TLS library's, so
// any thread may call it and nothing needs to be set up first.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace base {

// Fills `out`; false when the system gives no random bytes.
bool fill_random(std::span<unsigned char> out);

// `bytes` random bytes as 2 * `bytes` hexadecimal digits (lower case unless
// `upper`); nullopt when the system gives no random bytes.
std::optional<std::string> random_hex(std::size_t bytes, bool upper = false);

}  // namespace base
