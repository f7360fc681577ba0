// Password substitutes: what the host servers receive instead of the password.
#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/ccsid/detail.hpp"
#include "ZEZUZ/src/signon/signon.hpp"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

namespace zezuz::signon {
namespace {

// Code points of a UTF-8 text; malformed bytes become U+FFFD (never representable).
std::u32string code_points(std::string_view text) {
    std::u32string out;
    // Room for every character and a leading 'Q', so the buffer never moves (and
    // leaves no unwiped copy of the password behind).
    out.reserve(text.size() + 1);
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto step = ccsid::detail::next_utf8(text, pos);
        out.push_back(step.length ? step.code_point : U'\uFFFD');
        pos += step.length ? step.length : 1;
    }
    return out;
}

// Full Unicode upper-casing of one character; nullopt when it becomes several.
std::optional<char32_t> upper_single(char32_t c) {
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar dest[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToUpper(dest, 8, src, src_len, "", &status);
    // Both buffers hold a character of the password.
    std::optional<char32_t> upper;
    if (U_SUCCESS(status) && n > 0 && n <= 8) {
        UChar32 first;
        int32_t i = 0;
        U16_NEXT(dest, i, n, first);
        if (i == n) upper = static_cast<char32_t>(first);
    }
    base::secure_wipe(src, sizeof src);
    base::secure_wipe(dest, sizeof dest);
    return upper;
}

std::optional<std::uint8_t> level0_byte(char32_t c) {
    if (c >= 'A' && c <= 'I') return static_cast<std::uint8_t>(0xC1 + (c - 'A'));
    if (c >= 'J' && c <= 'R') return static_cast<std::uint8_t>(0xD1 + (c - 'J'));
    if (c >= 'S' && c <= 'Z') return static_cast<std::uint8_t>(0xE2 + (c - 'S'));
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(0xF0 + (c - '0'));
    switch (c) {
        case U'#':
        case U'\u00A3':
        case U'\u00C4':
        case U'\u00C6':
        case U'\u00D1':
            return 0x7B;
        case U'$':
        case U'\u00A5':
        case U'\u00C5':
        case U'\u0130':
            return 0x5B;
        case U'@':
        case U'\u00A7':
        case U'\u00C0':
        case U'\u00D0':
        case U'\u00D6':
        case U'\u00D8':
        case U'\u015E':
            return 0x7C;
        case U'!':
            return 0x5A;
        case U'"':
            return 0x7F;
        case U'%':
            return 0x6C;
        case U'&':
            return 0x50;
        case U'\'':
            return 0x7D;
        case U'(':
            return 0x4D;
        case U')':
            return 0x5D;
        case U'*':
            return 0x5C;
        case U'+':
            return 0x4E;
        case U',':
            return 0x6B;
        case U'-':
            return 0x60;
        case U'.':
            return 0x4B;
        case U'/':
            return 0x61;
        case U':':
            return 0x7A;
        case U';':
            return 0x5E;
        case U'<':
            return 0x4C;
        case U'=':
            return 0x7E;
        case U'>':
            return 0x6E;
        case U'?':
            return 0x6F;
        case U'_':
            return 0x6D;
        default:
            return std::nullopt;
    }
}

Block8 xor8(const Block8& a, const Block8& b) {
    Block8 out;
    for (int i = 0; i < 8; ++i) out[i] = a[i] ^ b[i];
    return out;
}

Block8 des_key(const std::uint8_t* b) {
    Block8 k;
    for (int i = 0; i < 7; ++i) k[i] = static_cast<std::uint8_t>((((b[i] ^ 0x55) << 1) | (b[i + 1] >> 7)) & 0xFF);
    k[7] = static_cast<std::uint8_t>(((b[7] ^ 0x55) << 1) & 0xFF);
    return k;
}

TextResult<base::SecureBuffer> des_substitute(std::string_view user_profile, std::string_view password,
                                              const Seed& client_seed, const Seed& server_seed) {
    auto user = parse_user_profile(user_profile);
    if (!user) return std::unexpected(user.error());
    const UserId& u = *user;
    std::size_t user_length = 0;
    while (user_length < 10 && u[user_length] != 0x40) ++user_length;

    std::u32string chars = code_points(password);
    if (!chars.empty() && chars[0] >= U'0' && chars[0] <= U'9') chars.insert(chars.begin(), U'Q');
    const std::size_t length = chars.size();
    if (length < 1 || length > 10) {
        base::secure_wipe(chars.data(), chars.size() * sizeof(char32_t));
        return std::unexpected(std::string("password level 0 requires a password of 1 to 10 characters"));
    }
    base::SecureBuffer p(10);
    for (std::size_t i = 0; i < 10; ++i) p[i] = 0x40;
    for (std::size_t i = 0; i < length; ++i) {
        auto upper = upper_single(chars[i]);
        if (!upper) {
            base::secure_wipe(chars.data(), chars.size() * sizeof(char32_t));
            return std::unexpected(
                std::string("password contains a character that cannot be represented by ZID i password level 0"));
        }
        auto byte = level0_byte(*upper);
        if (!byte) {
            std::string text = "password contains character " + ccsid::quote_char(*upper) +
                               ", which ZID i password level 0 does not support";
            base::secure_wipe(chars.data(), chars.size() * sizeof(char32_t));
            return std::unexpected(std::move(text));
        }
        p[i] = *byte;
    }
    base::secure_wipe(chars.data(), chars.size() * sizeof(char32_t));

    Block8 t8;
    for (int i = 0; i < 8; ++i) t8[i] = u[i];
    if (user_length >= 9) {
        for (int i = 0; i < 4; ++i) {
            t8[i] = static_cast<std::uint8_t>(u[i] ^ (static_cast<std::uint8_t>(u[8] << (2 * i)) & 0xC0));
            t8[4 + i] = static_cast<std::uint8_t>(u[4 + i] ^ (static_cast<std::uint8_t>(u[9] << (2 * i)) & 0xC0));
        }
    }

    Block8 key = des_key(p.data());
    Block8 pt = des_encrypt_block(key, t8);
    if (length >= 9) {
        std::uint8_t tail[8] = {p[8], p[9], 0x40, 0x40, 0x40, 0x40, 0x40, 0x40};
        Block8 key2 = des_key(tail);
        Block8 second = des_encrypt_block(key2, t8);
        pt = xor8(pt, second);
        base::secure_wipe(tail, sizeof tail);
        base::secure_wipe(key2.data(), key2.size());
        base::secure_wipe(second.data(), second.size());
    }
    base::secure_wipe(key.data(), key.size());
    p.clear();

    std::uint64_t seed = 0;
    for (int i = 0; i < 8; ++i) seed = (seed << 8) | server_seed[i];
    const Seed v = seed_bytes(seed + 1);
    const Block8 client(client_seed);
    Block8 u_head, u_tail;
    for (int i = 0; i < 8; ++i) u_head[i] = u[i];
    u_tail = {u[8], u[9], 0x40, 0x40, 0x40, 0x40, 0x40, 0x40};
    const Block8 one = {0, 0, 0, 0, 0, 0, 0, 1};

    // Every intermediate block is derived from the password token: wiped.
    Block8 r[5];
    Block8 in = v;
    r[0] = des_encrypt_block(pt, in);
    in = xor8(r[0], client);
    r[1] = des_encrypt_block(pt, in);
    in = xor8(xor8(r[1], v), u_head);
    r[2] = des_encrypt_block(pt, in);
    in = xor8(xor8(r[2], v), u_tail);
    r[3] = des_encrypt_block(pt, in);
    in = xor8(r[3], one);
    r[4] = des_encrypt_block(pt, in);
    base::SecureBuffer substitute{std::span<const std::uint8_t>(r[4])};
    base::secure_wipe(pt.data(), pt.size());
    base::secure_wipe(r, sizeof r);
    base::secure_wipe(in.data(), in.size());
    // Copies of the password and its blocks may have been vectorised.
    base::wipe_vector_registers();
    return substitute;
}

// The digest's input passes through the C library's memcpy into the digest's
// block, which leaves its tail in vector registers: they are wiped before
// anything else runs.
bool sha1(base::ByteSpan a, std::uint8_t out[20]) {
    unsigned int n = 0;
    const bool done = EVP_Digest(a.data(), a.size(), out, &n, EVP_sha1(), nullptr) == 1 && n == 20;
    base::wipe_vector_registers();
    return done;
}

}  // namespace

TextResult<base::SecureBuffer> sha1_password_substitute(std::string_view user_profile, std::string_view password,
                                                        const Seed& client_seed, const Seed& server_seed) {
    std::string upper(user_profile);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (auto ok = validate_user_profile(upper); !ok) return std::unexpected(ok.error());

    std::uint8_t w[20];
    for (int i = 0; i < 10; ++i) {
        w[2 * i] = 0;
        w[2 * i + 1] = i < static_cast<int>(upper.size()) ? static_cast<std::uint8_t>(upper[i]) : 0x20;
    }

    // The password is encoded straight into the wiped buffer: no other copy
    // of its UTF-16 form exists, on the heap or on a stack.
    base::SecureBuffer token_input(20 + 2 * password.size());
    std::copy(w, w + 20, token_input.data());
    token_input.resize(20 + ccsid::encode_utf16be_to(password, token_input.data() + 20));
    base::SecureBuffer pt(20);
    if (!sha1(token_input.span(), pt.data())) return std::unexpected(std::string("SHA-1 digest is not available"));
    token_input.clear();

    base::SecureBuffer input;
    input.reserve(64);
    input.append(pt.span());
    input.append(server_seed);
    input.append(client_seed);
    input.append(std::span<const std::uint8_t>(w, 20));
    const std::uint8_t sequence[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    input.append(sequence);
    pt.clear();
    base::SecureBuffer out(20);
    if (!sha1(input.span(), out.data())) return std::unexpected(std::string("SHA-1 digest is not available"));
    input.clear();
    return out;
}

TextResult<base::SecureBuffer> password_substitute(std::string_view user_profile, std::string_view password,
                                                   std::uint8_t password_level, const Seed& client_seed,
                                                   const Seed& server_seed) {
    if (password_level <= 1) return des_substitute(user_profile, password, client_seed, server_seed);
    if (password_level <= 3) return sha1_password_substitute(user_profile, password, client_seed, server_seed);
    return std::unexpected("password level " + std::to_string(password_level) +
                           " is not implemented; levels 0 through 3 are supported");
}

TextResult<base::SecureBuffer> context_password_substitute(const SignedOnContext& context, const Seed& client_seed,
                                                           const Seed& server_seed) {
    const auto& state = *context.signon;
    return password_substitute(state.user_profile, state.password.view(), state.password_level, client_seed,
                               server_seed);
}

TextResult<base::SecureBuffer> password_substitute_for_seeds(const SignedOnContext& context, const Seed& client_seed,
                                                             const Seed& server_seed,
                                                             std::u32string_view trim_characters) {
    const auto& state = *context.signon;
    base::SecureString password = state.password.clone();
    std::size_t end = password.size();
    // Step back over whole UTF-8 characters while the last one is in the set.
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(password[start]) & 0xC0) == 0x80) --start;
        auto step = ccsid::detail::next_utf8(std::string_view(password.data() + start, end - start), 0);
        if (step.length != end - start || trim_characters.find(step.code_point) == std::u32string_view::npos) break;
        end = start;
    }
    password.resize(end);
    return sha1_password_substitute(state.user_profile, password.view(), client_seed, server_seed);
}

}  // namespace zezuz::signon
