// JSON string literals, both ways, against plain byte-at-a-time twins: the
// input is a text to write and the body of a literal to read, each in a
// block of exactly its length (a scan a block at a time that reads past the
// end is seen).
//
// Writing: append_string gives the literal a plain escape of each byte gives
// (the quote, the backslash and control bytes escaped, \u00xx in lower-case
// hex where no short escape exists), after whatever the string held, or
// refuses a text that is not UTF-8 (Reject, the string as it was) or writes
// U+FFFD for each byte that starts no sequence (Replace); written_string_size
// is the literal's length; plain_run_length, is_valid_utf8 and to_valid_utf8
// (each maximal ill-formed subpart one U+FFFD) agree with plain scans.
//
// Reading: the strict reader decides the literal; the quick check takes it
// only when the reader does, noting it canonical only when it is the
// writer's text; the one-pass check and decoding takes exactly the literals
// the quick check takes and gives the reader's text after what the string
// held; the ASCII block scan decides alike at both widths and as the quick
// check; a literal the reader takes decodes to its text, alone and as an
// object's member read where it stands.

#include "base/json/detail.hpp"
#include "base/json/members.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "fuzz/support/check.hpp"

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace {

namespace json = base::json;

// The length of the valid UTF-8 sequence at `i`, 0 when none starts there.
std::size_t sequence_at(std::string_view t, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
    const auto c0 = b(i);
    if (c0 < 0x80) return 1;
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) n = 2;
    else if (c0 == 0xE0) n = 3, lo = 0xA0;
    else if (c0 >= 0xE1 && c0 <= 0xEC) n = 3;
    else if (c0 == 0xED) n = 3, hi = 0x9F;
    else if (c0 >= 0xEE && c0 <= 0xEF) n = 3;
    else if (c0 == 0xF0) n = 4, lo = 0x90;
    else if (c0 >= 0xF1 && c0 <= 0xF3) n = 4;
    else if (c0 == 0xF4) n = 4, hi = 0x8F;
    else return 0;
    if (i + n > t.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

// The bytes from `i` that begin some valid sequence (at least one).
std::size_t ill_formed_at(std::string_view t, std::size_t i) {
    std::size_t best = 1;
    for (std::size_t n = 2; n <= 4 && i + n <= t.size(); ++n) {
        // A prefix of a valid sequence: some completion of it is valid.
        std::string probe(t.substr(i, n));
        probe.append(4 - n, '\x80');
        bool prefix = false;
        for (unsigned fill = 0x80; fill <= 0xBF && !prefix; ++fill) {
            for (std::size_t k = n; k < 4; ++k) probe[k] = static_cast<char>(fill);
            const std::size_t length = sequence_at(probe, 0);
            prefix = length >= n;
        }
        if (!prefix) break;
        best = n;
    }
    return best;
}

bool valid_utf8(std::string_view t) {
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t n = sequence_at(t, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view t) {
    std::string out;
    for (std::size_t i = 0; i < t.size();) {
        if (const std::size_t n = sequence_at(t, i)) {
            out.append(t.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += ill_formed_at(t, i);
        }
    }
    return out;
}

// The literal, each byte that starts no sequence as U+FFFD (`replace`), or
// none for a text that is not UTF-8.
std::optional<std::string> escaped(std::string_view t, bool replace) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < t.size();) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c >= 0x80) {
            const std::size_t n = sequence_at(t, i);
            if (n == 0) {
                if (!replace) return std::nullopt;
                out += "\xEF\xBF\xBD";
                ++i;
                continue;
            }
            out.append(t.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out + "\"";
}

std::size_t plain_run(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size() && static_cast<unsigned char>(t[i]) >= 0x20 && static_cast<unsigned char>(t[i]) < 0x80 &&
           t[i] != '"' && t[i] != '\\')
        ++i;
    return i;
}

void check_writing(std::string_view text, std::size_t before) {
    FUZZ_CHECK(json::plain_run_length(text) == plain_run(text), "the plain run's length differs");
    const bool valid = valid_utf8(text);
    FUZZ_CHECK(json::is_valid_utf8(text) == valid, "the UTF-8 check decides otherwise");
    FUZZ_CHECK(json::to_valid_utf8(text) == lossy_utf8(text), "the lossy form differs");
    // After texts of other lengths: the literal starts at other places of
    // the string's room and of its blocks.
    const std::string held(before, 'k');
    for (const bool replace : {false, true}) {
        const auto expected = escaped(text, replace);
        std::string out = held;
        const bool written = json::append_string(out, text, replace ? json::InvalidUtf8::Replace : json::InvalidUtf8::Reject);
        FUZZ_CHECK(written == expected.has_value(), "the writer refuses otherwise");
        FUZZ_CHECK(out == held + expected.value_or(""), "the writer writes otherwise: " + out);
    }
    if (valid) {
        FUZZ_CHECK(json::written_string_size(text) == escaped(text, false)->size(), "the literal's counted length differs");
        auto value = json::write(boost::json::value(boost::json::string(text)));
        FUZZ_CHECK(value && *value == *escaped(text, false), "a string value is written otherwise");
    }
}

void check_reading(std::string_view body, std::size_t before) {
    const json::ReadOptions options{.max_bytes = 1 << 21, .max_depth = 64};
    const fuzz::ExactText exact_body(body);
    const auto narrow = json::detail::ascii_literal_body(exact_body.view(), false);
    FUZZ_CHECK(narrow == json::detail::ascii_literal_body(exact_body.view(), true), "the literal scan decides otherwise at another width");

    const fuzz::ExactText literal_text("\"", body, "\"");
    const std::string_view literal = literal_text.view();
    const auto read = json::read(literal, options);
    const auto quick = json::quickly_accepted_literal(literal, options);
    if (narrow) FUZZ_CHECK(quick == narrow, "the quick check notes otherwise than its block scan");
    if (quick) FUZZ_CHECK(read.has_value(), "the quick check takes a literal the reader refuses");
    if (read) FUZZ_CHECK(read->is_string(), "a literal read as another value");
    const std::string text = read ? std::string(read->get_string()) : std::string();
    if (quick && *quick)
        FUZZ_CHECK(json::write(*read).value_or("") == literal, "a literal noted canonical is not the writer's text");

    const std::string held(before, 'k');
    std::string out = held;
    const bool taken = json::append_quickly_accepted_literal_text(out, literal, options);
    FUZZ_CHECK(taken == quick.has_value(), "the one-pass check takes a literal otherwise than the quick check");
    FUZZ_CHECK(out == (taken ? held + text : held), "the one-pass check decodes otherwise");
    if (!read) return;

    FUZZ_CHECK(json::string_literal_text(literal) == text, "a checked literal decodes otherwise");
    std::string into = held;
    FUZZ_CHECK(json::string_literal_text_into(into, literal) && into == text, "a checked literal decodes otherwise into kept room");

    // As a member: found where it stands by the members' pass.
    const fuzz::ExactText object("{\"k\":", body.empty() ? std::string_view("\"\"") : literal, "}");
    json::ObjectMembers members;
    FUZZ_CHECK(members.read(object.view(), options).has_value(), "an object of a literal the reader takes is refused");
    const auto* member = members.find("k");
    FUZZ_CHECK(member && member->text == literal && members.string("k") == text, "a member's literal is found otherwise");
    json::ObjectMembers noted;
    FUZZ_CHECK(noted.read(object.view(), options, json::CanonicalForm{}).has_value(), "noting the form refuses the object");
    if (noted.members().size() == 1 && noted.members()[0].canonical)
        FUZZ_CHECK(json::write(*read).value_or("") == literal, "a member noted canonical is not the writer's text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > (1 << 20)) return 0;
    // The first byte: how much the string held before; the rest: the text.
    const std::size_t before = data[0] % 48;
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    check_writing(text, before);
    check_reading(text, before);
    return 0;
}
