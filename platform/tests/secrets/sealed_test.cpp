// Sealed secrets as a local attacker meets them: the key file and the folders
// it lies in are the user's alone whatever the umask, every seal has a nonce
// of its own, a sealed text with any byte changed does not open, and a key
// file that is not the user's private file is refused and left as it is.

#include "platform/src/secrets/sealed.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sealed_test {
namespace {

namespace fs = std::filesystem;
namespace secrets = platform::secrets;

// What follows these 11 characters is plain base64, so the tests cut them off before decoding.
constexpr std::string_view kPrefix = "qvsealed:1:";

class KeyDir {
public:
    KeyDir() {
        std::string pattern = (fs::temp_directory_path() / "sealed-XXXXXX").string();
        // mkdtemp replaces the X's inside `pattern` itself and returns a pointer into it, so the
        // string must be writable and path_ has to take its copy before the constructor ends.
        path_ = ::mkdtemp(pattern.data());
    }
    ~KeyDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Looks at a link itself, not at its target. A path that cannot be read gives 0, which the check
// for 0600 on the key file then rejects.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // Drops the file type but keeps setuid, setgid and sticky, so a comparison with 0600 also
    // fails when one of those is set.
    return st.st_mode & 07777;
}

// EVP_DecodeBlock gives 3 bytes for 4 characters and counts padding as zero bytes, so these are
// cut off afterwards. For example, 35 bytes are 48 characters ending in one "="; they decode to 36
// bytes and the last is removed.
std::vector<unsigned char> unbase64(std::string_view text) {
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    if (text.ends_with("==")) out.resize(out.size() - 2);
    else if (text.ends_with("=")) out.resize(out.size() - 1);
    return out;
}

// The reverse of unbase64 with the prefix put back, so a test can alter raw bytes and still hand
// the sealer a well-formed text.
std::string sealed_text(const std::vector<unsigned char>& bytes) {
    // Padded length: 35 bytes need 48 characters. EVP_EncodeBlock also writes a NUL after them,
    // which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return std::string(kPrefix) + out;
}

void write_key_bytes(const fs::path& path, std::string_view text, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before its mode changes. The chmod sets the exact mode, which the umask would otherwise
    // narrow.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

std::string key_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SealedSecrets, TheKeyAndItsFoldersArePrivateWhateverTheUmask) {
    KeyDir dir;
    // The folders the first seal makes: the product's data folder and its keys.
    const fs::path data = dir.path() / "data" / "Quovanta";
    const fs::path key = data / "keys" / "secrets.key";
    // With no umask, the modes on disk are the ones the sealer itself asked for. The mask belongs
    // to the whole process, so it is put back before an ASSERT can leave the test.
    const mode_t saved = ::umask(0);
    auto sealed = secrets::Sealer(key).seal("hunter2", "api key");
    ::umask(saved);
    ASSERT_TRUE(sealed) << sealed.error()->display();
    EXPECT_EQ(mode_of(key), 0600u);
    for (const fs::path& folder : {dir.path() / "data", data, data / "keys"}) {
        SCOPED_TRACE(folder.string());
        // Only the bits of group and others must be clear; the owner's bits are left open.
        EXPECT_EQ(mode_of(folder) & 077, 0u);
    }
    EXPECT_EQ(fs::file_size(key), 32u);
}

TEST(SealedSecrets, EverySealHasItsOwnNonceAndAnyChangedByteIsRefused) {
    KeyDir dir;
    const secrets::Sealer sealer(dir.path() / "keys" / "secrets.key");
    auto first = sealer.seal("hunter2", "api key");
    auto second = sealer.seal("hunter2", "api key");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    const auto a = unbase64(std::string_view(*first).substr(kPrefix.size()));
    const auto b = unbase64(std::string_view(*second).substr(kPrefix.size()));
    // Nonce, ciphertext as long as "hunter2", and tag: 35 bytes. The slices of 12 bytes below rely
    // on this length.
    ASSERT_EQ(a.size(), 12u + 7u + 16u);
    EXPECT_NE(std::vector(a.begin(), a.begin() + 12), std::vector(b.begin(), b.begin() + 12));
    // Shows that sealed_text reproduces a real seal exactly, so the refusals below come from the
    // changed bytes and not from a different encoding.
    EXPECT_EQ(sealed_text(a), *first);
    for (const auto& text : {*first, *second}) {
        auto opened = sealer.open(text, "api key");
        ASSERT_TRUE(opened) << opened.error()->display();
        EXPECT_EQ(opened->view(), "hunter2");
    }
    // Nonce, ciphertext and tag: one bit changed anywhere, or a byte taken
    // away or added, and nothing opens.
    for (std::size_t at = 0; at < a.size(); ++at) {
        SCOPED_TRACE(at);
        // Starts again from the untouched bytes, so exactly one bit differs in each round.
        auto changed = a;
        changed[at] ^= 0x01;
        EXPECT_FALSE(sealer.open(sealed_text(changed), "api key"));
    }
    EXPECT_FALSE(sealer.open(sealed_text(std::vector(a.begin(), a.end() - 1)), "api key"));
    auto longer = a;
    longer.push_back(0);
    EXPECT_FALSE(sealer.open(sealed_text(longer), "api key"));
    // Another purpose, or another user's key: refused.
    EXPECT_FALSE(sealer.open(*first, "login"));
    KeyDir other;
    // The other folder starts without a key file, so the key that sealed the text is not there.
    EXPECT_FALSE(secrets::Sealer(other.path() / "secrets.key").open(*first, "api key"));
}

TEST(SealedSecrets, AKeyFileThatIsNotTheUsersOwnPrivateFileIsRefusedAndKept) {
    KeyDir dir;
    const fs::path keys = dir.path() / "keys";
    const fs::path key = keys / "secrets.key";
    // The same length as a real key, so a refusal below cannot be put down to the size of the
    // file.
    const std::string bytes(32, 'k');
    // The folder exists beforehand and is private, which leaves the key file itself as the only
    // thing to object to.
    fs::create_directories(keys);
    ::chmod(keys.c_str(), 0700);
    struct Case {
        const char* what;
        void (*make)(const fs::path& key, const fs::path& elsewhere, const std::string& bytes);
        // Giving a file to another user takes root, so the case is skipped for other users.
        bool needs_root;
    };
    const Case cases[] = {
        {"readable by the group",
         [](const fs::path& k, const fs::path&, const std::string& b) { write_key_bytes(k, b, 0640); }, false},
        {"readable by others",
         [](const fs::path& k, const fs::path&, const std::string& b) { write_key_bytes(k, b, 0604); }, false},
        {"a link to a private file",
         [](const fs::path& k, const fs::path& e, const std::string& b) {
             // The target is a private file with proper key bytes; only the link in front of it is
             // wrong.
             write_key_bytes(e, b, 0600);
             fs::create_symlink(e, k);
         },
         false},
        {"a folder", [](const fs::path& k, const fs::path&, const std::string&) { fs::create_directory(k); }, false},
        {"another user's",
         [](const fs::path& k, const fs::path&, const std::string& b) {
             write_key_bytes(k, b, 0600);
             (void)::chown(k.c_str(), 65534, 65534);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        // The case before may have left a folder here, which remove_all handles as well as a file;
        // a link is removed without touching its target.
        fs::remove_all(key);
        const fs::path elsewhere = dir.path() / "elsewhere.key";
        fs::remove(elsewhere);
        c.make(key, elsewhere, bytes);
        struct stat before {};
        ASSERT_EQ(::lstat(key.c_str(), &before), 0);
        const secrets::Sealer sealer(key);
        auto sealed = sealer.seal("hunter2", "api key");
        EXPECT_FALSE(sealed);
        // 40 bytes have room for a nonce and a tag, so the text is not refused for being too
        // short.
        EXPECT_FALSE(sealer.open(sealed_text(std::vector<unsigned char>(40, 1)), "api key"));
        struct stat after {};
        ASSERT_EQ(::lstat(key.c_str(), &after), 0);
        // A key file replaced by a new one would show another inode, and one whose permissions
        // were put right would show another mode.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // lstat reports the link and the folder as what they are, so bytes are compared only where
        // the key path is a regular file.
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(key_bytes(key), bytes);
        }
    }
}

}  // namespace
}  // namespace sealed_test
