/*
 * Works out the value a client must send at sign-on and checks a received one against it.
 * verify_substitute calls expected_substitute, which takes the DES path for levels 0 and 1 and the
 * SHA-1 path for levels 2 and 3. Both paths turn user and password into a token, then mix it with
 * the two seeds, the user and a sequence value. A stored password that does not fit its level
 * gives an error, which verify_substitute answers with false.
 */
#include "host-sim/src/auth/substitute.hpp"

#include "host-sim/src/wire/ccsid.hpp"

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <map>
#include <vector>

namespace hostsim::auth {
namespace {

// Level 0-1 passwords: upper-cased characters to single EBCDIC bytes; the
// national characters share the bytes of the invariant #, $ and @.
const std::map<char32_t, std::uint8_t>& level0_table() {
    static const std::map<char32_t, std::uint8_t> table = [] {
        std::map<char32_t, std::uint8_t> t;
        for (char32_t c = 'A'; c <= 'I'; ++c) t[c] = static_cast<std::uint8_t>(0xC1 + (c - 'A'));
        for (char32_t c = 'J'; c <= 'R'; ++c) t[c] = static_cast<std::uint8_t>(0xD1 + (c - 'J'));
        for (char32_t c = 'S'; c <= 'Z'; ++c) t[c] = static_cast<std::uint8_t>(0xE2 + (c - 'S'));
        for (char32_t c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(0xF0 + (c - '0'));
        for (char32_t c : {U'#', U'\u00A3', U'\u00C4', U'\u00C6', U'\u00D1'}) t[c] = 0x7B;
        for (char32_t c : {U'$', U'\u00A5', U'\u00C5', U'\u0130'}) t[c] = 0x5B;
        for (char32_t c : {U'@', U'\u00A7', U'\u00C0', U'\u00D0', U'\u00D6', U'\u00D8', U'\u015E'}) t[c] = 0x7C;
        const std::pair<char32_t, std::uint8_t> punct[] = {
            {'!', 0x5A}, {'"', 0x7F}, {'%', 0x6C}, {'&', 0x50}, {'\'', 0x7D}, {'(', 0x4D}, {')', 0x5D},
            {'*', 0x5C}, {'+', 0x4E}, {',', 0x6B}, {'-', 0x60}, {'.', 0x4B},  {'/', 0x61}, {':', 0x7A},
            {';', 0x5E}, {'<', 0x4C}, {'=', 0x7E}, {'>', 0x6E}, {'?', 0x6F},  {'_', 0x6D}};
        for (auto [c, b] : punct) t[c] = b;
        return t;
    }();
    return table;
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    int32_t i = 0;
    auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        // Moves i past the sequence it reads and gives a negative value for ill-formed UTF-8. That
        // becomes U+FFFD, which level0_table lacks, so the password is refused, not shortened.
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
        out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    }
    return out;
}

// Full upper-case mapping of one character; fails when it maps to several.
std::optional<char32_t> upper_single(char32_t c) {
    UChar in[2];
    int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, static_cast<UChar32>(c));
    UChar out[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToUpper(out, 8, in, in_len, "", &status);
    if (U_FAILURE(status)) return std::nullopt;
    int32_t i = 0;
    UChar32 first;
    U16_NEXT(out, i, len, first);
    if (i != len) return std::nullopt;
    return static_cast<char32_t>(first);
}

// Makes a DES key from eight bytes: XOR with 0x55, then shift all 64 bits left by one, as DES
// ignores the lowest bit of each key byte. The carry can come from the unchanged next byte because
// the top bit of 0x55 is clear. For 0xC1 0xC2 the first key byte is 0xC1 ^ 0x55 = 0x94, shifted to
// 0x28, with the carry 0x29.
Block key_of(const std::uint8_t* b) {
    Block k{};
    for (int i = 0; i < 7; ++i) k[i] = static_cast<std::uint8_t>(((b[i] ^ 0x55) << 1) | (b[i + 1] >> 7));
    k[7] = static_cast<std::uint8_t>((b[7] ^ 0x55) << 1);
    return k;
}

Block xor8(const Block& a, const Block& b) {
    Block r{};
    for (int i = 0; i < 8; ++i) r[i] = a[i] ^ b[i];
    return r;
}

std::expected<wire::Bytes, std::string> des_substitute(std::string_view user, std::string_view password,
                                                       const Seed& client_seed, const Seed& server_seed) {
    auto u = user_id_field(user);
    auto chars = code_points(password);
    // The added Q counts towards the limit of ten: 12345 becomes Q12345, but a ten-character
    // password starting with a digit grows to eleven and is refused.
    if (!chars.empty() && chars[0] >= '0' && chars[0] <= '9') chars.insert(chars.begin(), U'Q');
    if (chars.empty() || chars.size() > 10) return std::unexpected("stored password does not fit password level 0");
    std::array<std::uint8_t, 10> p;
    p.fill(0x40);
    const auto& table = level0_table();
    for (std::size_t i = 0; i < chars.size(); ++i) {
        auto up = upper_single(chars[i]);
        if (!up) return std::unexpected("stored password does not fit password level 0");
        auto it = table.find(*up);
        if (it == table.end()) return std::unexpected("stored password does not fit password level 0");
        p[i] = it->second;
    }
    // User token: a 9th and 10th character folded into the first eight bytes.
    Block t8{};
    for (int i = 0; i < 8; ++i) t8[i] = u[i];
    if (u[8] != 0x40) {
        // The ninth byte's bit pairs go to the top of bytes 0 to 3, the tenth's to bytes 4 to 7.
        // With u[8] = 0xC1 (11 00 00 01), byte 0 is XORed with 0xC0, bytes 1 and 2 with 0 and byte
        // 3 with 0x40.
        for (int i = 0; i < 4; ++i) {
            t8[i] = static_cast<std::uint8_t>(u[i] ^ ((u[8] << (2 * i)) & 0xC0));
            t8[4 + i] = static_cast<std::uint8_t>(u[4 + i] ^ ((u[9] << (2 * i)) & 0xC0));
        }
    }
    Block pt = des_encrypt(key_of(p.data()), t8);
    // Characters nine and ten, padded with EBCDIC blanks, form a second key over the same user
    // token.
    if (chars.size() > 8) {
        std::uint8_t tail[8] = {p[8], p[9], 0x40, 0x40, 0x40, 0x40, 0x40, 0x40};
        pt = xor8(pt, des_encrypt(key_of(tail), t8));
    }
    Block v{};
    // The sequence value is the server seed as a big-endian number plus one; a seed of all ones
    // wraps to zero.
    std::uint64_t s = 0;
    for (auto b : server_seed) s = (s << 8) | b;
    s += 1;
    for (int i = 7; i >= 0; --i) {
        v[i] = static_cast<std::uint8_t>(s);
        s >>= 8;
    }
    Block cs{};
    std::copy(client_seed.begin(), client_seed.end(), cs.begin());
    Block u_lo{}, u_hi{};
    for (int i = 0; i < 8; ++i) u_lo[i] = u[i];
    u_hi.fill(0x40);
    u_hi[0] = u[8];
    u_hi[1] = u[9];
    Block one{};
    one[7] = 1;
    // Each result is XORed into the next input under the same key, so the order of these steps is
    // part of the value.
    Block r1 = des_encrypt(pt, v);
    Block r2 = des_encrypt(pt, xor8(r1, cs));
    Block r3 = des_encrypt(pt, xor8(xor8(r2, v), u_lo));
    Block r4 = des_encrypt(pt, xor8(xor8(r3, v), u_hi));
    Block r5 = des_encrypt(pt, xor8(r4, one));
    OPENSSL_cleanse(p.data(), p.size());
    OPENSSL_cleanse(pt.data(), pt.size());
    return wire::Bytes(r5.begin(), r5.end());
}

std::expected<wire::Bytes, std::string> sha1_substitute(std::string_view user, std::string_view password,
                                                        const Seed& client_seed, const Seed& server_seed) {
    std::string padded(user);
    padded.resize(10, ' ');
    auto w = wire::encode(padded, 1200);
    auto pw = wire::encode(password, 1200);
    if (!w || !pw) return std::unexpected("stored password cannot be encoded");
    wire::Bytes first(*w);
    first.insert(first.end(), pw->begin(), pw->end());
    auto pt = sha1(first);
    // The server seed goes before the client seed. For an ASCII user name the input is 20 + 8 + 8
    // + 20 + 8 = 64 bytes.
    wire::Bytes second(pt.begin(), pt.end());
    second.insert(second.end(), server_seed.begin(), server_seed.end());
    second.insert(second.end(), client_seed.begin(), client_seed.end());
    second.insert(second.end(), w->begin(), w->end());
    const std::uint8_t seq[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    second.insert(second.end(), seq, seq + 8);
    auto sub = sha1(second);
    OPENSSL_cleanse(first.data(), first.size());
    OPENSSL_cleanse(pw->data(), pw->size());
    OPENSSL_cleanse(second.data(), second.size());
    OPENSSL_cleanse(pt.data(), pt.size());
    return wire::Bytes(sub.begin(), sub.end());
}

}  // namespace

Block des_encrypt(const Block& key, const Block& block) {
    DES_cblock k;
    std::copy(key.begin(), key.end(), k);
    DES_key_schedule schedule;
    // The unchecked call takes any eight bytes; keys derived here need not have valid parity.
    DES_set_key_unchecked(&k, &schedule);
    DES_cblock in, out;
    std::copy(block.begin(), block.end(), in);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    Block r{};
    std::copy(out, out + 8, r.begin());
    OPENSSL_cleanse(&schedule, sizeof schedule);
    OPENSSL_cleanse(k, sizeof k);
    return r;
}

std::array<std::uint8_t, 20> sha1(wire::ByteView data) {
    std::array<std::uint8_t, 20> out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr);
    return out;
}

wire::Bytes user_id_field(std::string_view user) { return wire::name_field(user, 10, 37); }

std::expected<wire::Bytes, std::string> expected_substitute(int level, std::string_view user, std::string_view password,
                                                            const Seed& client_seed, const Seed& server_seed) {
    if (level == 0 || level == 1) return des_substitute(user, password, client_seed, server_seed);
    if (level == 2 || level == 3) return sha1_substitute(user, password, client_seed, server_seed);
    return std::unexpected("unsupported password level");
}

bool verify_substitute(int level, std::string_view user, std::string_view password, const Seed& client_seed,
                       const Seed& server_seed, wire::ByteView received) {
    auto want = expected_substitute(level, user, password, client_seed, server_seed);
    if (!want) return false;
    // The size test must come first, because CRYPTO_memcmp reads received.size() bytes from both
    // buffers.
    bool ok = want->size() == received.size() && CRYPTO_memcmp(want->data(), received.data(), received.size()) == 0;
    OPENSSL_cleanse(want->data(), want->size());
    return ok;
}

}  // namespace hostsim::auth
