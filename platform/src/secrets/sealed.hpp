#pragma once
// Secrets kept on disk for the current user only, in place of the Windows
// data-protection API: a secret is sealed with AES-256-GCM under a per-user
// key, 32 random bytes in a key file that only the user can read (0600, in a
// 0700 folder), made on first use. The sealed form is text, so it can live
// in a file of its own or inside another document:
//
//   qvsealed:1:<base64 of nonce (12 bytes), ciphertext and tag (16 bytes)>
//
// `purpose` is authenticated with the secret, so a sealed API key cannot be
// opened as some other secret. Opening fails for a damaged or foreign text,
// or when the key file has been replaced.

#include "base/error.hpp"
#include "base/secure_buffer.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::secrets {

// The default key file: <the product's data folder>/keys/secrets.key
// ($XDG_DATA_HOME/Quovanta, see folders.hpp).
base::Result<std::filesystem::path> default_key_file();

class Sealer {
public:
    // The key is read, or made, at the first seal or open.
    explicit Sealer(std::filesystem::path key_file);

    base::Result<std::string> seal(std::string_view secret, std::string_view purpose) const;
    base::Result<base::SecureString> open(std::string_view sealed, std::string_view purpose) const;

    const std::filesystem::path& key_file() const { return key_file_; }

private:
    base::Result<base::SecureBuffer> key() const;
    std::filesystem::path key_file_;
};

// Whether the text (surrounding white space aside) has the sealed form's prefix.
bool is_sealed(std::string_view text);

}  // namespace platform::secrets
