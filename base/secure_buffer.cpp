#include "base/secure_buffer.hpp"

#include <openssl/crypto.h>

namespace base {

void secure_wipe(void* data, std::size_t n) noexcept {
    if (data != nullptr && n != 0) OPENSSL_cleanse(data, n);
}

}  // namespace base
