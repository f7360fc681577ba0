/*
 * Holds the sign-on code to fixed byte images and error texts, from single DES blocks up to whole
 * requests, replies and password substitutes. Small helpers build the inputs: attribute_reply
 * wraps given items in a host reply, and sha1 lets a test rebuild a substitute on its own. The
 * substitute tests share the seeds kClient and kServer, so their results can be compared with each
 * other. The last test searches the vector registers for password bytes, using an image that a
 * signal handler hands back through two globals.
 */
#include "ZEZUZ/src/signon/signon.hpp"
#include "ZEZUZ/src/ccsid/ccsid.hpp"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>

#include <signal.h>
#include <ucontext.h>

#include <array>
#include <random>
#include <string>

namespace {

namespace so = zezuz::signon;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_in(const base::SecureBuffer& b) { return Bytes(b.begin(), b.end()); }

so::Block8 block(std::uint64_t v) { return so::seed_bytes(v); }

TEST(Des, Fips46KnownAnswers) {
    struct Case {
        std::uint64_t key, plain, cipher;
    };
    // FIPS 46 / SP 800-17 validation vectors.
    const Case cases[] = {
        {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
        {0x0101010101010101, 0x95F8A5E5DD31D900, 0x8000000000000000},
        {0x0101010101010101, 0x0000000000000001, 0x166B40B44ABA4BD6},
        {0x8001010101010101, 0x0000000000000000, 0x95A8D72813DAA94D},
        {0x7CA110454A1A6E57, 0x01A1D6D039776742, 0x690F5B0D9A26939B},
        {0x0131D9619DC1376E, 0x5CD54CA83DEF57DA, 0x7A389D10354BD271},
    };
    for (const auto& c : cases) EXPECT_EQ(so::des_encrypt_block(block(c.key), block(c.plain)), block(c.cipher));
}

TEST(Des, AgreesWithOpenSslOnRandomBlocks) {
    // A fixed seed gives the same 200 key and plaintext pairs in every run, so a mismatch can be
    // reproduced.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; ++i) {
        const so::Block8 key = block(rng()), plain = block(rng());
        // Random keys mostly lack DES's odd parity, so the schedule comes from the unchecked call,
        // which takes a key as it is.
        DES_cblock k;
        std::copy(key.begin(), key.end(), k);
        DES_key_schedule schedule;
        DES_cblock in, out;
        std::copy(plain.begin(), plain.end(), in);
        // OpenSSL's own single-block DES is the reference here; the define
        // above comes too late when an earlier source of the same unity batch
        // has already read OpenSSL's headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        DES_set_key_unchecked(&k, &schedule);
        DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
#pragma GCC diagnostic pop
        so::Block8 expected;
        std::copy(out, out + 8, expected.begin());
        EXPECT_EQ(so::des_encrypt_block(key, plain), expected);
    }
}

TEST(UserProfile, RulesAndEbcdic) {
    // Seven letters are folded to upper case, mapped to EBCDIC and filled up to ten bytes with
    // 0x40, the EBCDIC blank.
    EXPECT_EQ(*so::parse_user_profile("qsecofr"),
              (so::UserId{0xD8, 0xE2, 0xC5, 0xC3, 0xD6, 0xC6, 0xD9, 0x40, 0x40, 0x40}));
    EXPECT_EQ(*so::parse_user_profile("A#$@_9"),
              (so::UserId{0xC1, 0x7B, 0x5B, 0x7C, 0x6D, 0xF9, 0x40, 0x40, 0x40, 0x40}));
    EXPECT_EQ(so::parse_user_profile("").error(), "ZID i user profile must contain 1 to 10 characters");
    EXPECT_EQ(so::parse_user_profile("ABCDEFGHIJK").error(), "ZID i user profile must contain 1 to 10 characters");
    EXPECT_EQ(so::parse_user_profile("A B").error(), "ZID i user profile contains an unsupported character");
    EXPECT_EQ(so::parse_user_profile("\xC3\xA4").error(), "ZID i user profile contains an unsupported character");
}

TEST(SignonRequests, ExchangeAttributesLayout) {
    const auto req = so::exchange_attributes_request({0x0102030405060708, 1, 10});
    // A 20-byte header and three fields of 10, 8 and 14 bytes make the total of 52 in byte 3. A
    // field's length counts its own four bytes and the two-byte code after it, so the eight seed
    // bytes travel in a field of 14.
    const Bytes expected = {0,    0,    0, 52, 0, 0,  0xE0, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,
                            0x70, 0x03, 0, 0,  0, 10, 0x11, 0x01, 0, 0, 0, 1, 0, 0, 0, 8, 0x11, 0x02,
                            0,    10,   0, 0,  0, 14, 0x11, 0x03, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(bytes_in(req), expected);
}

TEST(SignonRequests, InformationRequestByLevel) {
    so::PreparedSignOn p;
    p.substitute = base::SecureBuffer(8);
    p.user_id = *so::parse_user_profile("BOB");
    p.server_datastream_level = 4;
    auto req = bytes_in(so::signon_info_request(p));
    ASSERT_EQ(req.size(), 61u);
    // Byte 20 follows the substitute's length: 1 for 8 bytes, 3 for 20 bytes.
    EXPECT_EQ(req[20], 1);
    EXPECT_EQ(req[16], 0);
    EXPECT_EQ(req[17], 1);
    p.server_datastream_level = 5;
    req = bytes_in(so::signon_info_request(p));
    // Level 5 adds one seven-byte field at the end: 61 + 7 = 68. The 20-byte substitute below is
    // 12 bytes longer than this one, giving 80.
    ASSERT_EQ(req.size(), 68u);
    EXPECT_EQ((Bytes(req.end() - 7, req.end())), (Bytes{0, 0, 0, 7, 0x11, 0x28, 1}));
    p.substitute = base::SecureBuffer(20);
    req = bytes_in(so::signon_info_request(p));
    EXPECT_EQ(req.size(), 80u);
    EXPECT_EQ(req[20], 3);
}

// An exchange-attributes reply: header, return code, level at 40, then items.
Bytes attribute_reply(std::uint32_t rc, const Bytes& items, std::uint16_t server = 0xE009, std::uint16_t id = 0xF003) {
    // The level takes bytes 40 and 41, so the items start at offset 42, which is the offset the
    // parser's error texts name.
    Bytes r(42, 0);
    const std::size_t total = r.size() + items.size();
    r[0] = static_cast<std::uint8_t>(total >> 24);
    r[1] = static_cast<std::uint8_t>(total >> 16);
    r[2] = static_cast<std::uint8_t>(total >> 8);
    r[3] = static_cast<std::uint8_t>(total);
    r[6] = server >> 8;
    r[7] = server & 0xFF;
    r[18] = id >> 8;
    r[19] = id & 0xFF;
    r[20] = rc >> 24;
    r[23] = rc & 0xFF;
    r[41] = 7;
    r.insert(r.end(), items.begin(), items.end());
    return r;
}

TEST(SignonReplies, ExchangeAttributes) {
    const Bytes level2 = {0, 0, 0, 7, 0x11, 0x19, 2};
    const Bytes level3 = {0, 0, 0, 7, 0x11, 0x19, 3};
    const Bytes seed = {0, 0, 0, 14, 0x11, 0x03, 1, 2, 3, 4, 5, 6, 7, 8};
    // The item is well formed, 4 + 2 + 6 = 12 bytes, but its seed is two bytes short. The parser
    // leaves the seed out and still accepts the reply.
    const Bytes short_seed = {0, 0, 0, 12, 0x11, 0x03, 1, 2, 3, 4, 5, 6};
    // Two level items surround the seed. The later one wins, so the parsed level is 3.
    Bytes items = level2;
    items.insert(items.end(), seed.begin(), seed.end());
    items.insert(items.end(), level3.begin(), level3.end());
    auto parsed = so::parse_exchange_attributes_reply(attribute_reply(0, items));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->password_level, 3);
    EXPECT_EQ(parsed->server_datastream_level, 7);
    EXPECT_EQ(parsed->server_seed, (so::Seed{1, 2, 3, 4, 5, 6, 7, 8}));

    parsed = so::parse_exchange_attributes_reply(attribute_reply(0, short_seed));
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->server_seed);
    EXPECT_FALSE(so::parse_exchange_attributes_reply(attribute_reply(0, {}))->password_level);

    struct Bad {
        Bytes reply;
        const char* text;
    };
    Bytes truncated = attribute_reply(0, {});
    truncated[3] = 60;
    truncated.resize(58, 0);
    // The 41 zero bytes also carry a wrong length and wrong ids, yet their size is reported, so
    // that check comes first. In the item rows, 5 is less than the six bytes of length and code, 9
    // runs past the seven bytes present, and two bytes cannot hold a length.
    const Bad bad[] = {
        {Bytes(41, 0), "exchange-attributes reply is shorter than 42 bytes"},
        {truncated, "declared packet length 60 does not match 58 received bytes"},
        {attribute_reply(0, {}, 0xE008), "not a sign-on attribute reply (server E008, reply F003)"},
        {attribute_reply(0, {0, 0, 0, 5, 0x11, 0x19}), "invalid field length 5 at offset 42"},
        {attribute_reply(0, {0, 0, 0, 9, 0x11, 0x19, 2}), "invalid field length 9 at offset 42"},
        {attribute_reply(0, {0, 0}), "missing 32-bit value at offset 42"},
    };
    for (const auto& b : bad) EXPECT_EQ(so::parse_exchange_attributes_reply(b.reply).error(), b.text);
}

TEST(SignonReplies, InformationReplyAndReturnCodes) {
    // The smallest accepted reply ends with the return code, which sits in bytes 20 to 23, high
    // byte first: 00 03 00 0B.
    Bytes r(24, 0);
    r[3] = 24;
    r[6] = 0xE0;
    r[7] = 0x09;
    r[18] = 0xF0;
    r[19] = 0x04;
    r[21] = 0x03;
    r[23] = 0x0B;
    EXPECT_EQ(so::parse_signon_reply(r).value_or(0), 0x0003000Bu);
    r[19] = 0x03;
    EXPECT_EQ(so::parse_signon_reply(r).error(), "not a sign-on information reply (server E009, reply F003)");
    EXPECT_EQ(so::parse_signon_reply(Bytes(23, 0)).error(), "sign-on information reply is shorter than 24 bytes");
    EXPECT_EQ(so::return_code_text(0x0003000C), "profile will be revoked after the next invalid password");
    EXPECT_EQ(so::return_code_text(0x00040001), "unrecognized sign-on return code");
    // Every refusal is the host refusing the sign-on, whether this client knows its code or not.
    for (std::uint32_t rc : {0x0003000Bu, 0x00020002u, 0x00040001u}) {
        const auto e = so::return_code_error(rc);
        EXPECT_EQ(e.category(), zezuz::ErrorCategory::Authentication) << rc;
        EXPECT_EQ(e.host_code(), zezuz::error::HostCode(zezuz::error::HostReturnCode{0xE009, rc}));
    }
    EXPECT_EQ(so::return_code_error(0x0003000B).display(), "password or passphrase is incorrect (0x0003000B)");
}

const so::Seed kClient = {1, 2, 3, 4, 5, 6, 7, 8};
const so::Seed kServer = {8, 7, 6, 5, 4, 3, 2, 1};

Bytes sha1(const Bytes& in) {
    Bytes out(20);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

// Rebuilds the substitute in two hashes: a token, SHA-1 of W and the password, then SHA-1 of
// token, server seed, client seed, W and the number 1 in eight bytes. The second input is 20 + 8 +
// 8 + 20 + 8 = 64 bytes.
TEST(PasswordSubstitute, Sha1Levels) {
    // W: the upper-cased profile as UTF-16BE padded to 10 units; the password as UTF-16BE.
    Bytes w;
    for (char c : std::string("BOB       ")) {
        w.push_back(0);
        w.push_back(static_cast<std::uint8_t>(c));
    }
    // The empty password is valid here, unlike at level 1. The last one holds an emoji that needs
    // a surrogate pair, so it adds four bytes and not two.
    for (const char* password : {"", "secret", "p\xC3\xA4ss \xF0\x9F\x98\x80"}) {
        Bytes token_input = w;
        const auto pw = zezuz::ccsid::encode_utf16be(password);
        token_input.insert(token_input.end(), pw.begin(), pw.end());
        Bytes input = sha1(token_input);
        // The server seed goes into the hash first, although the function takes the client seed
        // first.
        input.insert(input.end(), kServer.begin(), kServer.end());
        input.insert(input.end(), kClient.begin(), kClient.end());
        input.insert(input.end(), w.begin(), w.end());
        for (int i = 0; i < 7; ++i) input.push_back(0);
        input.push_back(1);
        for (std::uint8_t level : {2, 3}) {
            // The lower-case profile must give the same W as BOB, while the password is hashed as
            // typed. Both levels share one result.
            auto sub = so::password_substitute("bob", password, level, kClient, kServer);
            ASSERT_TRUE(sub) << sub.error();
            EXPECT_EQ(bytes_in(*sub), sha1(input)) << password;
        }
    }
}

TEST(PasswordSubstitute, DesLevelsStable) {
    // Case folding, seed and length rules of the 8-byte substitute.
    auto a = so::password_substitute("BOB", "SECRET", 0, kClient, kServer);
    auto b = so::password_substitute("bob", "secret", 1, kClient, kServer);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 8u);
    EXPECT_EQ(bytes_in(*a), bytes_in(*b));
    // Different seeds, different substitutes.
    auto c = so::password_substitute("BOB", "SECRET", 0, kServer, kClient);
    EXPECT_NE(bytes_in(*a), bytes_in(*c));
    // 9-character passwords mix in a second DES key; 9-10 character users fold in.
    auto nine = so::password_substitute("BOB", "SECRETXYZ", 0, kClient, kServer);
    // Both passwords share their first eight characters, so the difference must come from the
    // ninth.
    auto eight = so::password_substitute("BOB", "SECRETXY", 0, kClient, kServer);
    ASSERT_TRUE(nine && eight);
    EXPECT_NE(bytes_in(*nine), bytes_in(*eight));
    EXPECT_TRUE(so::password_substitute("LONGUSER99", "PW", 0, kClient, kServer));
    // A leading digit gets a Q in front: "1SECRET" is computed as "Q1SECRET".
    EXPECT_EQ(bytes_in(*so::password_substitute("BOB", "1secret", 0, kClient, kServer)),
              bytes_in(*so::password_substitute("BOB", "Q1SECRET", 0, kClient, kServer)));
    // a-umlaut upper-cases to A-umlaut, which shares 0x7B with '#'.
    EXPECT_EQ(bytes_in(*so::password_substitute("BOB", "a\xC3\xA4", 0, kClient, kServer)),
              bytes_in(*so::password_substitute("BOB", "A#", 0, kClient, kServer)));
    // Server seed FF..FF wraps to V = 0.
    EXPECT_TRUE(so::password_substitute("BOB", "X", 0, kClient, so::Seed{255, 255, 255, 255, 255, 255, 255, 255}));
}

TEST(PasswordSubstitute, Refusals) {
    struct Case {
        const char* user;
        const char* password;
        std::uint8_t level;
        const char* text;
    };
    // The Q put before a leading digit counts towards the limit: ten digits become eleven
    // characters and are refused, while the nine digits tested after the loop just fit. Backslash
    // and tab appear escaped in the message. The sharp s literal is split because its hex escape
    // would otherwise swallow the following e.
    const Case cases[] = {
        {"BOB", "x", 4, "password level 4 is not implemented; levels 0 through 3 are supported"},
        {"ABCDEFGHIJK", "x", 0, "ZID i user profile must contain 1 to 10 characters"},
        {"A-B", "x", 2, "ZID i user profile contains an unsupported character"},
        {"BOB", "1234567890", 0, "password level 0 requires a password of 1 to 10 characters"},
        {"BOB", "", 1, "password level 0 requires a password of 1 to 10 characters"},
        {"BOB", "a b", 0, "password contains character ' ', which ZID i password level 0 does not support"},
        {"BOB", "a\\", 0, "password contains character '\\\\', which ZID i password level 0 does not support"},
        {"BOB", "a\tb", 0, "password contains character '\\t', which ZID i password level 0 does not support"},
        {"BOB",
         "stra\xC3\x9F"
         "e",
         0, "password contains a character that cannot be represented by ZID i password level 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(so::password_substitute(c.user, c.password, c.level, kClient, kServer).error(), c.text) << c.password;
    EXPECT_TRUE(so::password_substitute("BOB", "123456789", 0, kClient, kServer));
}

TEST(PasswordSubstitute, FromContext) {
    auto state = std::make_shared<zezuz::connection::SignOnState>();
    state->user_profile = "bob";
    // The password is pw, two blanks and an ideographic space, all trailing characters that the
    // trim set below covers.
    state->password = base::SecureString(std::string_view("pw  \xE3\x80\x80"));
    state->password_level = 0;
    const auto ctx = zezuz::connection::context::new_shared_target("h", state, nullptr);
    // The set's length is given because its first character is a null, at which a view built from
    // the pointer alone would end. The result is the SHA-1 substitute, although the context's
    // level is 0.
    auto trimmed = so::password_substitute_for_seeds(ctx, kClient, kServer, std::u32string_view(U"\u0000 \u3000", 3));
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(bytes_in(*trimmed), bytes_in(*so::sha1_password_substitute("BOB", "pw", kClient, kServer)));
    // Trimming must leave the stored password alone: the next call still needs it with its blanks.
    EXPECT_EQ(ctx.signon->password.view(), "pw  \xE3\x80\x80");
    // The context's own level decides for the ordinary substitute.
    auto own = so::context_password_substitute(ctx, kClient, kServer);
    EXPECT_EQ(own.error(), "password contains character ' ', which ZID i password level 0 does not support");
}

// The register image the kernel saved for the last signal this thread took:
// what a signal frame, the dynamic linker's lazy binding or a core image
// writes to memory of the vector registers at that moment.
std::array<unsigned char, 16384> g_register_image{};
std::size_t g_register_image_size = 0;

// Runs as a signal handler, so it allocates nothing and works with plain loops on its locals and
// the two globals.
void keep_register_image(int, siginfo_t*, void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    const auto* state = reinterpret_cast<const unsigned char*>(uc->uc_mcontext.fpregs);
    // The legacy area's reserved bytes say how large the whole saved state is.
    struct Extended {
        std::uint32_t magic1, extended_size;
    } extended{};
    // 512 bytes is the legacy area alone. A larger size is used only when the marker matches, and
    // it is then cut to the buffer's 16,384 bytes.
    std::size_t size = 512;
    for (std::size_t i = 0; i < sizeof extended; ++i) reinterpret_cast<unsigned char*>(&extended)[i] = state[464 + i];
    if (extended.magic1 == 0x46505853u && extended.extended_size > size) size = extended.extended_size;
    if (size > g_register_image.size()) size = g_register_image.size();
    for (std::size_t i = 0; i < size; ++i) g_register_image[i] = state[i];
    g_register_image_size = size;
}

// The profile padded to ten UTF-16 units takes 20 bytes and the nine password characters take 18,
// which makes the 38-byte digest input.
TEST(PasswordSubstitute, LeavesNoCopyInTheRegisters) {
    // The password of the program test: its UTF-16 form, with the profile
    // before it, fills the last 32 bytes the C library's copy of the 38-byte
    // digest input leaves in a vector register.
    constexpr std::string_view kPassword = "Kq7Zx3Wm9";
    constexpr std::string_view kUpperEbcdic = "\xD2\xD8\xF7\xE9\xE7\xF3\xE6\xD4\xF9";  // KQ7ZX3WM9
    std::string be, le;
    for (char c : kPassword) {
        // The braces build a string of two characters, so the zero byte is kept; a string literal
        // starting with it would append nothing.
        be += std::string{'\0', c};
        le += std::string{c, '\0'};
    }
    const std::string needles[] = {be, le, std::string(kPassword), std::string(kUpperEbcdic)};
    struct sigaction keep {}, before {};
    keep.sa_sigaction = keep_register_image;
    keep.sa_flags = SA_SIGINFO;
    sigemptyset(&keep.sa_mask);
    // The previous action is kept and put back at the end, so that later users of this signal in
    // the process do not meet this handler.
    ASSERT_EQ(::sigaction(SIGUSR2, &keep, &before), 0);
    for (std::uint8_t level : {0, 2}) {
        // Reset for each level, so an image left by the first cannot stand in for the second.
        g_register_image_size = 0;
        // The signal is raised right after this call: anything in between, even the assertion,
        // could overwrite the registers and hide what was left in them. raise delivers to the
        // calling thread before it returns, so the image is ready for the checks.
        auto substitute = so::password_substitute("scanuser", kPassword, level, kClient, kServer);
        ::raise(SIGUSR2);
        ASSERT_TRUE(substitute) << substitute.error();
        ASSERT_GE(g_register_image_size, 512u);
        const std::string_view image(reinterpret_cast<const char*>(g_register_image.data()), g_register_image_size);
        for (const auto& needle : needles)
            EXPECT_EQ(image.find(needle), std::string_view::npos)
                << "level " << int(level) << ": a form of the password " << needle.size() << " bytes long at +"
                << image.find(needle) << " of the " << image.size() << "-byte register image";
    }
    ::sigaction(SIGUSR2, &before, nullptr);
}

}  // namespace
