/*
 * Parses an absolute URL into its parts and rebuilds a normalized href, following the rules of the
 * URL standard. parse_web_url cleans the input, reads the scheme and picks a branch: file, another
 * special scheme, "//" with an authority, a path starting with "/", or an opaque path. Authorities
 * pass through parse_authority and parse_host, which chooses between IPv6, IPv4, domain and opaque
 * hosts; serialized_tail rewrites the path, query and fragment. The first failure ends the parse
 * and travels up as a short text. file_url_path builds on the finished href to get a decoded path.
 */
#include "desktop/src/net/web_url.hpp"

#include "base/bytes.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quovanta::net {

namespace {

using Failure = std::unexpected<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return base::hex_digit_value(c) >= 0; }
// Changes ASCII letters alone, so the bytes of a multi-byte UTF-8 character pass through
// unaltered.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The -1 for a scheme without a known port does double duty: is_special reads it as "not special",
// and parse_authority compares ports with it, which no parsed port can equal.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}
// "file" is named separately because it is special yet has no default port.
bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme) >= 0; }

// "%" is absent here because an opaque host may carry percent escapes. forbidden_domain adds it,
// since a domain has already been decoded by the time it is checked.
bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0a: case 0x0d: case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f; }

// Appends to `out` rather than replacing it. "%" is not in the set, so escapes already present
// stay as they are, including the "%40" that parse_authority puts in for an inner "@".
void percent_encode_userinfo(std::string_view in, std::string& out) {
    static constexpr char hex[] = "0123456789ABCDEF";
    static constexpr std::string_view extra = " \"#<>?`{}/:;=@[\\]^|";
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c > 0x7e || extra.find(ch) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
}

}  // namespace

// Decodes in a single pass and leaves malformed escapes as literal text: "%41%zz" becomes "A%zz",
// and "%2541" becomes "%41", which is not decoded again. The result can hold any byte, NUL
// included, so callers check for what they cannot accept.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.push_back(static_cast<char>(base::hex_digit_value(in[i + 1]) * 16 + base::hex_digit_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

namespace {

// An IPv4 number part; none when it is not one.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // The prefix sets the radix: "0x1f" is 31, "017" is 15, and "08" is refused because 8 is no
    // octal digit. A lone "0" is too short for either prefix and is read as decimal.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // Reached when a bare "0x" has lost its prefix; it counts as zero.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int d;
        if (radix == 16 && is_hex(c)) d = base::hex_digit_value(c);
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // The cap keeps the next multiplication within 64 bits however many digits follow, and
        // still lies above 2^32, the largest limit parse_ipv4 compares with.
        if (value > (std::uint64_t(1) << 40)) value = std::uint64_t(1) << 40;  // anything this large fails alike
    }
    return value;
}

// Returns views into `s`, which must outlive them. There is at least one part even for empty
// input, so callers may use back(); "1.2." gives "1", "2" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    for (;;) {
        const auto dot = s.find('.', at);
        parts.push_back(s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    return parts;
}

// Decides whether a domain must be read as an IPv4 address, looking at the last label and ignoring
// one trailing dot. An all-digit label counts even when ipv4_number would refuse it: "a.08" is
// sent to parse_ipv4 and fails there instead of passing as a name.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Failure("IPv4-too-many-parts");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return Failure("IPv4-non-numeric-part");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return Failure("IPv4-out-of-range-part");
    const std::size_t n = numbers.size();
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - n; ++i) limit *= 256;
    if (numbers.back() >= limit) return Failure("IPv4-out-of-range-part");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Takes the text between the brackets and returns the shortened address with the brackets put
// back. `piece` is the next of eight 16-bit slots to fill, and `compress` the slot just after the
// "::", or -1 while none has been seen.
std::expected<std::string, std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // Yields -1 past the end, so the lookahead below needs no bounds checks of its own.
    const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return Failure("IPv6-invalid-compression");
        p += 2;
        // The increment reserves a slot for the "::", which therefore stands for at least one zero
        // piece.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return Failure("IPv6-too-many-pieces");
        if (at(p) == ':') {
            if (compress != -1) return Failure("IPv6-multiple-compression");
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(base::hex_digit_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return Failure("IPv4-in-IPv6-invalid-code-point");
            // The digits just read as hexadecimal belong to a dotted decimal number, so the
            // position goes back to read them again. Such a tail takes two slots, hence the bound
            // of 6 on `piece`.
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return Failure("IPv4-in-IPv6-too-many-pieces");
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return Failure("IPv4-in-IPv6-invalid-code-point");
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return Failure("IPv4-in-IPv6-invalid-code-point");
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    const int number = at(p) - '0';
                    // A number that already stands at 0 takes no further digit, so "01" is refused
                    // while "0" is fine.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return Failure("IPv4-in-IPv6-invalid-code-point");
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return Failure("IPv4-in-IPv6-out-of-range-part");
                    ++p;
                }
                // Two decimal numbers share a slot, the first moving to the high byte: "1.2" gives
                // 1 * 0x100 + 2 = 0x0102. The slot advances after the second and fourth numbers.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return Failure("IPv4-in-IPv6-too-few-parts");
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon has to be followed by something, so "1:" fails here; a second colon
            // is left for the next turn of the loop, which treats it as compression.
            if (at(p) == -1) return Failure("IPv6-invalid-code-point");
        } else if (at(p) != -1) {
            return Failure("IPv6-invalid-code-point");
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // The pieces read after "::" move to the end, leaving zeros in the gap. For "::1" the 1 sits
    // in slot 1 with `compress` 1 and `piece` 2, so one swap takes it to slot 7. Without "::" all
    // eight slots must have been filled.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return Failure("IPv6-too-few-pieces");
    }
    // The serializer: the first longest run of two or more zero pieces
    // becomes "::".
    int run_start = -1, run_length = 0;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // The strict comparison keeps the earlier of two equal runs: 1:0:0:2:3:0:0:4 is written as
        // "1::2:3:0:0:4".
        if (j - i > run_length && j - i >= 2) {
            run_start = i;
            run_length = j - i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == run_start) {
            // Past slot 0 the preceding piece has already written its own colon, so one more
            // completes the "::".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        unsigned v = address[i];
        std::string piece_text;
        // Runs at least once so that a zero piece outside the shortened run is written as "0";
        // larger values come out without leading zeros.
        do {
            piece_text.insert(piece_text.begin(), hex[v & 15]);
            v >>= 4;
        } while (v);
        out += piece_text;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// Expects percent escapes to be decoded already. ASCII names without an "xn--" label need just
// lowercasing and skip ICU; a name with such a label goes through it even when all ASCII, so that
// the encoded label is validated.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    bool plain = true;
    for (char c : domain)
        if (static_cast<unsigned char>(c) >= 0x80) plain = false;
    if (plain) {
        bool punycode = false;
        for (auto label : split_dots(domain))
            if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') punycode = true;
        if (!punycode) {
            std::string out;
            for (char c : domain) out.push_back(lower(c));
            return out;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    // Nontransitional processing keeps characters such as "ß" distinct instead of mapping them to
    // "ss".
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) return Failure("domain-to-ASCII");
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    uidna_close(idna);
    // Empty or overlong labels, overlong names and misplaced hyphens are tolerated; every other
    // processing error refuses the name.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                       UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Both results matter: `status` covers failures of the call, a buffer too small among them,
    // while problems with the name itself are reported in info.errors.
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return Failure("domain-to-ASCII");
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return Failure("domain-to-ASCII");
    return out;
}

// Expects non-empty input, which both callers ensure. Brackets mean IPv6 for any scheme. After
// that a non-special scheme gets an opaque host, checked and escaped but neither decoded nor
// lowercased, while a special one gets a domain or an IPv4 address.
std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return Failure("IPv6-unclosed");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (char c : input)
            if (forbidden_host(static_cast<unsigned char>(c))) return Failure("host-invalid-code-point");
        std::string out;
        for (char ch : input) {
            const auto c = static_cast<unsigned char>(ch);
            if (c <= 0x1f || c >= 0x7f) {
                static constexpr char hex[] = "0123456789ABCDEF";
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out.push_back(ch);
            }
        }
        return out;
    }
    // Decoding comes before the forbidden check, so an escaped delimiter such as "%2F" is refused
    // rather than slipping into the host. The IPv4 test comes last because the conversion can turn
    // other digit forms into ASCII ones.
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return ascii;
    for (char c : *ascii)
        if (forbidden_domain(static_cast<unsigned char>(c))) return Failure("domain-invalid-code-point");
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

// The authority (after the slashes) up to its end; fills the user info, host
// and port.
std::expected<void, std::string> parse_authority(std::string_view authority, bool special, const std::string& scheme, WebUrl& url) {
    // The last "@" ends the user info. In "a@b:c@host" the earlier one becomes "%40", giving the
    // user "a%40b", the password "c" and the host "host".
    const auto at_sign = authority.rfind('@');
    std::string_view hostport = authority;
    if (at_sign != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at_sign);
        hostport = authority.substr(at_sign + 1);
        std::string joined;
        for (char c : userinfo) {
            if (c == '@') joined += "%40";
            else joined.push_back(c);
        }
        const auto colon = joined.find(':');
        std::string_view user = std::string_view(joined).substr(0, colon);
        percent_encode_userinfo(user, url.username);
        if (colon != std::string::npos) percent_encode_userinfo(std::string_view(joined).substr(colon + 1), url.password);
        if (hostport.empty()) return Failure("host-missing");
    }
    // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" the port starts at the
    // colon after "]".
    bool brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < hostport.size(); ++i) {
        const char c = hostport[i];
        if (c == '[') brackets = true;
        else if (c == ']') brackets = false;
        else if (c == ':' && !brackets) {
            colon = i;
            break;
        }
    }
    const std::string_view host = hostport.substr(0, colon);
    if (colon != std::string_view::npos && host.empty()) return Failure("host-missing");
    if (special && host.empty()) return Failure("host-missing");
    if (!host.empty()) {
        auto parsed = parse_host(host, special);
        if (!parsed) return std::unexpected(parsed.error());
        url.host = std::move(*parsed);
    }
    if (colon != std::string_view::npos) {
        const std::string_view port = hostport.substr(colon + 1);
        std::uint32_t value = 0;
        for (char c : port) {
            if (!is_digit(c)) return Failure("port-invalid");
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Checking after each digit keeps `value` small enough that a long port cannot
            // overflow it.
            if (value > 65535) return Failure("port-out-of-range");
        }
        if (!port.empty() && static_cast<int>(value) != default_port(scheme)) url.port = std::to_string(value);
    }
    return {};
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The standard's percent-encode sets, past the C0 controls, space and
// everything above "~" that each holds.
enum class EncodeSet { Path, Query, SpecialQuery, Fragment, Control };

// "%" is in none of the sets, so existing escapes are not encoded twice. Control replaces the
// common base instead of adding to it, which is why a space survives in an opaque path.
void append_encoded(std::string& out, char ch, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto c = static_cast<unsigned char>(ch);
    bool encode = c <= 0x20 || c > 0x7e || ch == '"' || ch == '<' || ch == '>';
    switch (set) {
    case EncodeSet::Query: encode = encode || ch == '#'; break;
    case EncodeSet::Control: encode = c < 0x20 || c > 0x7e; break;
    case EncodeSet::Path: encode = encode || ch == '#' || ch == '?' || ch == '`' || ch == '{' || ch == '}'; break;
    case EncodeSet::SpecialQuery: encode = encode || ch == '#' || ch == '\''; break;
    case EncodeSet::Fragment: encode = encode || ch == '`'; break;
    }
    if (!encode) {
        out.push_back(ch);
        return;
    }
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
}

bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

enum class SchemeKind { Special, File, Other };

// What follows the authority (from the path on), as the standard writes it
// back: the path's segments with "." and ".." (also percent-encoded)
// resolved; for the special schemes backslashes as slashes and at least "/"
// (other schemes keep an empty path empty and take only "/" as a
// separator); the query and the fragment; each with its percent-encode set.
// For "file", a first segment that is a drive letter is kept from "..".
std::string serialized_tail(std::string_view tail, SchemeKind kind) {
    // File counts as special here, so it too accepts backslashes and gets at least "/".
    const bool file = kind == SchemeKind::File;
    const bool special = kind != SchemeKind::Other;
    const auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };
    const std::size_t path_end = std::min(tail.find_first_of("?#"), tail.size());
    std::string_view path = tail.substr(0, path_end);
    const bool no_path = path.empty() && !special;
    if (!path.empty() && is_separator(path.front())) path.remove_prefix(1);
    std::vector<std::string> segments;
    std::string buffer;
    // The loop runs one step past the last character so that the final segment is handled like the
    // others. For a special scheme an empty path thus yields one empty segment, written as "/".
    for (std::size_t i = 0; i <= path.size() && !no_path; ++i) {
        const bool end = i == path.size();
        if (end || is_separator(path[i])) {
            // The buffer is compared after encoding, which leaves "%" and "." alone, so "%2e%2E"
            // is still recognized as "..".
            if (double_dot(buffer)) {
                if (!(file && segments.size() == 1 && normalized_drive_letter(segments[0])) && !segments.empty())
                    segments.pop_back();
                // A dot segment at the end leaves a trailing slash: "/a/b/.." drops "b", adds an
                // empty segment and becomes "/a/".
                if (end) segments.emplace_back();
            } else if (single_dot(buffer)) {
                if (end) segments.emplace_back();
            } else {
                // Writes "C|" as "C:", the form normalized_drive_letter looks for when a later
                // ".." tries to remove it.
                if (file && segments.empty() && is_drive_letter(buffer)) buffer[1] = ':';
                segments.push_back(buffer);
            }
            buffer.clear();
        } else {
            append_encoded(buffer, path[i], EncodeSet::Path);
        }
    }
    std::string out;
    for (const auto& segment : segments) {
        out.push_back('/');
        out.append(segment);
    }
    std::string_view rest = tail.substr(path_end);
    if (!rest.empty() && rest.front() == '?') {
        const std::size_t query_end = std::min(rest.find('#'), rest.size());
        out.push_back('?');
        for (char c : rest.substr(1, query_end - 1))
            append_encoded(out, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        rest = rest.substr(query_end);
    }
    if (!rest.empty() && rest.front() == '#') {
        out.push_back('#');
        for (char c : rest.substr(1)) append_encoded(out, c, EncodeSet::Fragment);
    }
    return out;
}

}  // namespace

// Surrounding spaces and controls are trimmed first, then tabs and line breaks are removed
// everywhere, so a scheme or host split across lines is joined before parsing.
std::expected<WebUrl, std::string> parse_web_url(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

    WebUrl url;
    std::size_t p = 0;
    if (input.empty() || !is_alpha(input[0])) return Failure("missing-scheme-non-relative-URL");
    while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' || input[p] == '.'))
        url.scheme.push_back(lower(input[p++]));
    if (p >= input.size() || input[p] != ':') return Failure("missing-scheme-non-relative-URL");
    ++p;
    const std::string_view rest = std::string_view(input).substr(p);
    const bool special = is_special(url.scheme);
    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    const auto authority_end = [&](std::string_view s) {
        std::size_t i = 0;
        while (i < s.size() && s[i] != '/' && s[i] != '?' && s[i] != '#' && !(special && s[i] == '\\')) ++i;
        return i;
    };

    if (url.scheme == "file") {
        std::string_view tail = rest;
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            const std::string_view after = rest.substr(2);
            const std::string_view host = after.substr(0, authority_end(after));
            tail = after;
            if (!is_drive_letter(host)) {
                tail = after.substr(host.size());
                if (!host.empty()) {
                    auto parsed = parse_host(host, true);
                    if (!parsed) return std::unexpected(parsed.error());
                    // "localhost" is stored as an empty host, so file_url_path accepts it as
                    // local.
                    url.host = *parsed == "localhost" ? std::string() : std::move(*parsed);
                }
            }
        }
        url.href = "file://" + url.host + serialized_tail(tail, SchemeKind::File);
        return url;
    }
    if (special) {
        std::size_t skip = 0;
        while (skip < rest.size() && (rest[skip] == '/' || rest[skip] == '\\')) ++skip;
        const std::string_view after = rest.substr(skip);
        if (auto parsed = parse_authority(after.substr(0, authority_end(after)), true, url.scheme, url); !parsed)
            return std::unexpected(parsed.error());
        url.href = url.scheme + "://" + url.host + (url.port.empty() ? "" : ":" + url.port) +
                   serialized_tail(after.substr(authority_end(after)), SchemeKind::Special);
        return url;
    }
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        const std::string_view after = rest.substr(2);
        if (auto parsed = parse_authority(after.substr(0, authority_end(after)), false, url.scheme, url); !parsed)
            return std::unexpected(parsed.error());
        std::string user_info = url.username;
        if (!url.password.empty()) user_info += ":" + url.password;
        if (!user_info.empty()) user_info += "@";
        url.href = url.scheme + "://" + user_info + url.host + (url.port.empty() ? "" : ":" + url.port) +
                   serialized_tail(after.substr(authority_end(after)), SchemeKind::Other);
        return url;
    }
    if (!rest.empty() && rest[0] == '/') {
        std::string tail = serialized_tail(rest, SchemeKind::Other);
        // A path that would read as an authority is kept apart from it.
        url.href = url.scheme + ":" + (tail.starts_with("//") ? "/." : "") + tail;
        return url;
    }
    // An opaque path: only controls and non-ASCII encoded, up to the query.
    const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
    url.href = url.scheme + ":";
    for (char c : rest.substr(0, path_end)) append_encoded(url.href, c, EncodeSet::Control);
    // What is left starts with "?" or "#" or is empty, so serialized_tail sees no path and adds no
    // slash.
    url.href += serialized_tail(rest.substr(path_end), SchemeKind::Other);
    return url;
}


std::expected<std::string, std::string> file_url_path(std::string_view raw) {
    auto url = parse_web_url(raw);
    if (!url) return std::unexpected(url.error());
    if (url->scheme != "file") return std::unexpected("not a file URL");
    if (!url->host.empty()) return std::unexpected("file URL names the host " + url->host);
    std::string_view path = std::string_view(url->href).substr(std::string_view("file://").size());
    // The cut has to come before decoding: a "?" or "#" belonging to a file name is still escaped
    // at this point, so a bare one starts the query or fragment.
    path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
    const std::string decoded = percent_decode(path);
    // "%00" would put a NUL inside the path, where an interface taking C strings would stop
    // reading.
    if (decoded.find('\0') != std::string::npos) return std::unexpected("file URL decodes to a NUL byte");
    return decoded;
}

}  // namespace quovanta::net
