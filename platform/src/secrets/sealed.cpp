/*
 * Encrypts small secrets into printable text and decrypts them again with AES-256-GCM, under a
 * 32-byte key kept in a file private to the user. Sealing and opening both fetch the key from that
 * file on each call, so no key stays in the object, and a missing file is created on the way. The
 * sealed text is a fixed prefix followed by the base64 of nonce, ciphertext and tag in that order.
 * The caller's purpose string is authenticated but not stored, so opening needs the same purpose
 * as sealing did.
 */
#include "platform/src/secrets/sealed.hpp"

#include "platform/src/folders/folders.hpp"

#include "base/random.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"

#include <fcntl.h>
#include <atomic>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace platform::secrets {

namespace fs = std::filesystem;

namespace {

// The cipher calls leave per-thread state in the TLS library (its error
// stack); sealing runs on whatever thread asks, so it is given back after
// each call rather than staying with a pool thread until the process ends.
struct ThreadCryptoRelease {
    ~ThreadCryptoRelease() { OPENSSL_thread_stop(); }
};

// A name for a temporary file beside its target.
std::string temporary_suffix() {
    // Used only when no UUID can be made; the process id separates processes and the counter
    // separates calls within one, threads included.
    static std::atomic<unsigned> counter{0};
    if (auto id = base::uuid::new_v4()) return id->simple();
    return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

constexpr std::string_view kPrefix = "qvsealed:1:";
constexpr std::size_t kKeySize = 32;
// 12 bytes is also the default nonce length of GCM in OpenSSL, so neither direction sets a length
// on the context; another value here would need that call.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Sealed secrets are small (keys, tokens); a larger text is refused.
constexpr std::size_t kMaxSealed = 1 << 20;

base::BoxedError errno_error(int code, std::string what) {
    return base::box<base::IoError>(base::io_kind_from_errno(code), std::move(what) + ": " + std::strerror(code), code);
}

// The result is a view into the caller's text. The casts matter because isspace is undefined for
// negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

base::Result<base::SecureBuffer> read_key_file(const fs::path& path) {
    // A symbolic link as the last path component is refused by O_NOFOLLOW.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno_error(errno, "cannot open the key file " + path.string()));
    // The checks look at the open descriptor, not the path, so they hold for the very file that is
    // read below even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(errno, "cannot read the key file " + path.string()));
    // No group or other bit may be set: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is
    // refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(base::io_error(base::IoErrorKind::PermissionDenied,
                                              "the key file " + path.string() + " is not a file private to this user"));
    base::SecureBuffer key(kKeySize);
    std::size_t at = 0;
    // A read may return fewer bytes than asked, so it goes on until 32 are in; bytes after those
    // are ignored.
    while (at < kKeySize) {
        const ssize_t n = ::read(fd.get(), key.data() + at, kKeySize - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, "the key file " + path.string() + " is too short"));
        at += static_cast<std::size_t>(n);
    }
    return key;
}

base::Result<void> make_private_dir(const fs::path& dir) {
    // Every folder made here is 0700 whatever the umask (as the XDG base
    // directories are made): one that others may write to would let them
    // move the keys folder aside and put their own in its place.
    if (const auto ec = folders::create_directories(dir, 0700))
        return std::unexpected(errno_error(ec.value(), "cannot create " + dir.string()));
    struct stat st {};
    // lstat rather than stat, so a symbolic link in the folder's place fails the directory test
    // instead of being followed.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_error(errno, "cannot read " + dir.string()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(base::io_error(base::IoErrorKind::PermissionDenied, dir.string() + " is not a folder of this user"));
    // Tightens a folder that was already there with wider rights, such as 0755 (0755 & 077 is
    // 055). Ownership is checked first.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_error(errno, "cannot protect " + dir.string()));
    return {};
}

// Makes the key file unless another process made it first.
base::Result<void> create_key_file(const fs::path& path) {
    if (auto made = make_private_dir(path.parent_path()); !made) return made;
    base::SecureBuffer key(kKeySize);
    if (!base::fill_random(std::span<unsigned char>(key.data(), kKeySize)))
        return std::unexpected(base::io_error(base::IoErrorKind::Other, "no random bytes for a new key"));
    // The temporary file sits in the target's own folder because a hard link cannot cross file
    // systems.
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + "." + temporary_suffix());
    base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(errno_error(errno, "cannot create " + temporary.string()));
    // The key must be complete and flushed before the link below gives it its final name, so that
    // no reader finds a partial key there. A short write counts as failure.
    const bool written = ::write(fd.get(), key.data(), kKeySize) == static_cast<ssize_t>(kKeySize) && ::fsync(fd.get()) == 0;
    fd = base::UniqueFd();
    // link() refuses to replace: two processes making a key at once agree on
    // the first one.
    const int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
    // Saved before unlink can overwrite errno. The temporary name is removed in every case; after
    // a successful link the file lives on under its final name.
    const int link_errno = errno;
    ::unlink(temporary.c_str());
    if (!written) return std::unexpected(errno_error(EIO, "cannot write " + path.string()));
    // EEXIST counts as success: another process's key is in place, and this one is dropped with
    // the temporary file.
    if (linked != 0 && link_errno != EEXIST) return std::unexpected(errno_error(link_errno, "cannot create " + path.string()));
    return {};
}

struct CipherContext {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string base64(const std::vector<unsigned char>& bytes) {
    // Four characters for each started group of three bytes: 32 bytes give 4 * (34 / 3) = 44.
    // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> unbase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so the size is corrected below: 44
    // characters ending in one = give 33, less 1 is 32.
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    if (text.ends_with("==")) size -= 2;
    else if (text.ends_with("=")) size -= 1;
    out.resize(size);
    return out;
}

}  // namespace

base::Result<fs::path> default_key_file() {
    auto dir = folders::quovanta_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return fs::path(*dir) / "keys" / "secrets.key";
}

Sealer::Sealer(fs::path key_file) : key_file_(std::move(key_file)) {}

base::Result<base::SecureBuffer> Sealer::key() const {
    auto existing = read_key_file(key_file_);
    if (existing) return existing;
    struct stat st {};
    // The first error is returned and the file is left alone: replacing it would make everything
    // sealed with its key impossible to open.
    if (::lstat(key_file_.c_str(), &st) == 0) return existing;  // there, but unusable
    if (auto made = create_key_file(key_file_); !made) return std::unexpected(made.error());
    // Read back rather than kept from creation, since the key on disk may be the one another
    // process linked first.
    return read_key_file(key_file_);
}

base::Result<std::string> Sealer::seal(std::string_view secret, std::string_view purpose) const {
    // Declared first so that it is destroyed last, after the cipher context has been freed.
    const ThreadCryptoRelease release;
    if (secret.size() > kMaxSealed) return std::unexpected(base::io_error(base::IoErrorKind::InvalidInput, "the secret is too large to seal"));
    auto k = key();
    if (!k) return std::unexpected(k.error());
    // Nonce, ciphertext and tag share one buffer; GCM ciphertext is as long as the secret. A
    // 4-byte secret takes 12 + 4 + 16 = 32 bytes.
    std::vector<unsigned char> out(kNonceSize + secret.size() + kTagSize);
    // A fresh nonce for each call is essential: repeating one under the same key breaks GCM's
    // secrecy and its authentication.
    if (!base::fill_random(std::span<unsigned char>(out.data(), kNonceSize)))
        return std::unexpected(base::io_error(base::IoErrorKind::Other, "no random bytes for a nonce"));
    std::unique_ptr<EVP_CIPHER_CTX, CipherContext> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The update with a null output feeds the purpose in as authenticated data and must precede
    // the secret. The tag exists only after the final call, which adds no bytes in GCM.
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), out.data()) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(purpose.data()), static_cast<int>(purpose.size())) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &n, reinterpret_cast<const unsigned char*>(secret.data()),
                                      static_cast<int>(secret.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + n, &n) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out.data() + kNonceSize + secret.size()) == 1;
    if (!ok) return std::unexpected(base::io_error(base::IoErrorKind::Other, "sealing failed"));
    return std::string(kPrefix) + base64(out);
}

base::Result<base::SecureString> Sealer::open(std::string_view sealed, std::string_view purpose) const {
    const ThreadCryptoRelease release;
    sealed = trim(sealed);
    // The bound leaves room for base64 growth: the largest secret seals to 1398151 characters,
    // below 2097152, and the length stays within int for the decoder.
    if (sealed.size() > 2 * kMaxSealed || !sealed.starts_with(kPrefix))
        return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, "not a sealed secret"));
    auto bytes = unbase64(sealed.substr(kPrefix.size()));
    // Keeps the subtraction below from wrapping around; exactly 28 bytes is a sealed empty secret.
    if (!bytes || bytes->size() < kNonceSize + kTagSize)
        return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, "the sealed secret is damaged"));
    auto k = key();
    if (!k) return std::unexpected(k.error());
    const std::size_t size = bytes->size() - kNonceSize - kTagSize;
    base::SecureString secret(size);
    std::unique_ptr<EVP_CIPHER_CTX, CipherContext> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // Decrypted bytes are unverified until the final call has compared the tag, which therefore
    // has to be set before it. A wrong key, another purpose or a changed byte all fail there, and
    // the plaintext is then not returned.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), bytes->data()) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(purpose.data()), static_cast<int>(purpose.size())) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &n, bytes->data() + kNonceSize, static_cast<int>(size)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), bytes->data() + kNonceSize + size) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()) + n, &n) == 1;
    base::secure_wipe(bytes->data(), bytes->size());
    if (!ok) return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, "the sealed secret cannot be opened with this user's key"));
    return secret;
}

// Tests the prefix only, so a true result does not mean that the text can be opened.
bool is_sealed(std::string_view text) { return trim(text).starts_with(kPrefix); }

}  // namespace platform::secrets
