/*
 * Names severities and computes a SHA-256 digest of source text that does not depend on its
 * line-end style.
 */
#include "rudiv/src/compile_diagnostics/records.hpp"

#include "base/bytes.hpp"

#include <openssl/evp.h>

#include <array>

namespace rudiv::compile_diagnostics {

// 0 is information, 1 to 19 warning, and 20 or more error.
std::string_view severity_name(std::uint64_t severity) {
    if (severity == 0) return "information";
    if (severity < 20) return "warning";
    return "error";
}

std::string normalized_source_digest(std::string_view source) {
    // Hashed in pieces between carriage returns, so no normalized copy is made.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::size_t start = 0;
    for (std::size_t at = source.find('\r'); at != std::string_view::npos; at = source.find('\r', start)) {
        EVP_DigestUpdate(ctx, source.data() + start, at - start);
        EVP_DigestUpdate(ctx, "\n", 1);
        start = at + 1;
        // Skips the LF of a CR LF pair, so that the pair hashes as one LF: "a", CR LF, "b" gives
        // the same digest as "a", LF, "b".
        if (start < source.size() && source[start] == '\n') ++start;
    }
    // Hashes what follows the last CR, or the whole text if it has none.
    EVP_DigestUpdate(ctx, source.data() + start, source.size() - start);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest.data(), &length);
    EVP_MD_CTX_free(ctx);
    return base::to_hex(base::ByteSpan(digest.data(), length));
}

}  // namespace rudiv::compile_diagnostics
