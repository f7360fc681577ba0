#include "base/json/members.hpp"
#include "base/json/detail.hpp"
#include "base/json/plain.hpp"
#include "base/json/reader.hpp"
#include "base/json/rewrite.hpp"
#include "base/json/writer.hpp"
#include "base/testing/random_json.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <vector>

namespace {

namespace bj = boost::json;
using base::json::JsonError;
using Kind = base::json::JsonError::Kind;

const base::json::ReadLimits kLimits{.max_bytes = 4096, .max_depth = 8};

TEST(JsonRead, RefusesWhatIsNotStrictJson) {
    const struct {
        const char* name;
        std::string text;
        Kind kind;
    } cases[] = {
        {"duplicate key", R"({"a":1,"a":2})", Kind::DuplicateKey},
        {"duplicate nested key", R"({"x":{"b":true,"c":0,"b":null}})", Kind::DuplicateKey},
        {"duplicate via escape", R"({"a":1,"\u0061":2})", Kind::DuplicateKey},
        {"trailing garbage", R"({"a":1} x)", Kind::TrailingData},
        {"two values", "1 2", Kind::TrailingData},
        {"trailing comma", "[1,2,]", Kind::Syntax},
        {"comment", "/* c */ 1", Kind::Syntax},
        {"nan", "NaN", Kind::Syntax},
        {"single quotes", "{'a':1}", Kind::Syntax},
        {"empty", "", Kind::Syntax},
        {"only spaces", "   ", Kind::Syntax},
        {"unterminated", R"({"a":)", Kind::Syntax},
        {"invalid utf-8 in string", "\"\xC3\x28\"", Kind::Syntax},
        {"lone surrogate escape", R"("\ud800")", Kind::Syntax},
        {"integer above uint64", "18446744073709551616", Kind::IntegerOutOfRange},
        {"integer below int64", "-9223372036854775809", Kind::IntegerOutOfRange},
        {"too deep", "[[[[[[[[[1]]]]]]]]]", Kind::TooDeep},
        {"too large", std::string(4097, ' '), Kind::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = base::json::read(c.text, kLimits);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    }
}

TEST(JsonRead, LimitsAreInclusive) {
    EXPECT_TRUE(base::json::read("[[[[[[[[1]]]]]]]]", kLimits));  // exactly 8 levels
    std::string at_limit = "1" + std::string(4095, ' ');
    EXPECT_TRUE(base::json::read(at_limit, kLimits));
    auto big = base::json::read("[1, 2]", {.max_bytes = 5, .max_depth = 8});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), "JSON text of 6 bytes exceeds the limit of 5 bytes");
    auto flat = base::json::read(R"({"a":[]})", {.max_bytes = 100, .max_depth = 1});
    ASSERT_FALSE(flat);
    EXPECT_EQ(flat.error().kind(), Kind::TooDeep);
}

TEST(JsonRead, NumbersKeepTheirForm) {
    const struct {
        const char* text;
        bj::kind kind;
    } cases[] = {
        {"0", bj::kind::int64},
        {"-1", bj::kind::int64},
        {"9223372036854775807", bj::kind::int64},
        {"-9223372036854775808", bj::kind::int64},
        {"9223372036854775808", bj::kind::uint64},
        {"18446744073709551615", bj::kind::uint64},
        {"1.0", bj::kind::double_},
        {"1e2", bj::kind::double_},
        {"-0.5E-3", bj::kind::double_},
        {"1e400", bj::kind::double_},  // a fraction/exponent literal may round, but stays a double
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = base::json::read(c.text, kLimits);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->kind(), c.kind);
    }
    EXPECT_EQ(base::json::read("18446744073709551615", kLimits)->get_uint64(),
              std::numeric_limits<std::uint64_t>::max());
    // The nearest double, and a zero stays zero whatever its exponent (Boost.JSON
    // alone reads the first as 5.0000000000000005e-68, the others as NaN).
    EXPECT_EQ(base::json::read("5e-68", kLimits)->as_double(), 5e-68);
    for (const char* zero : {"0e699", "0.000e400", "-0e400"}) {
        SCOPED_TRACE(zero);
        auto r = base::json::read(zero, kLimits);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->as_double(), 0.0);
        EXPECT_EQ(std::signbit(r->as_double()), zero[0] == '-');
    }
}

TEST(JsonRead, BuildsTheValue) {
    auto r = base::json::read(" {\"b\":[1,\"x\\n\",null,true],\"a\":{\"k\":2.5},\"é\":\"ü\"} \n", kLimits);
    ASSERT_TRUE(r) << r.error().display();
    const auto& o = r->as_object();
    EXPECT_EQ(o.size(), 3u);
    EXPECT_EQ(o.at("b").as_array().size(), 4u);
    EXPECT_EQ(o.at("b").as_array()[1].as_string(), "x\n");
    EXPECT_EQ(o.at("a").as_object().at("k").as_double(), 2.5);
    EXPECT_EQ(o.at("é").as_string(), "ü");
    // Insertion order is kept.
    EXPECT_EQ(o.begin()->key(), "b");
}

TEST(JsonRead, FactsAreTheWrittenLengthAndTheDeepestNesting) {
    // Texts whose compact form is shorter or longer than they are: escapes
    // that decode to plain text or to bytes that need one, numbers written in
    // another form, decoded keys, a repeat dropped with its deep value.
    base::json::ReadOptions keep_last{.max_bytes = 4096, .max_depth = 8};
    keep_last.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    base::json::ReadOptions exact{.max_bytes = 4096, .max_depth = 8};
    exact.numbers = base::json::Numbers::ExactText;
    const struct {
        const char* text;
        const base::json::ReadOptions& options;
        std::size_t depth;
    } cases[] = {
        {"7", kLimits, 0},
        {R"( "a\/b\u0041\u00e9" )", kLimits, 0},
        {R"("\"\\\n\u0001\u001F\u007f")", kLimits, 0},
        {R"({"\u0061\n":[1E2, -0.0, 1e400, 12345678901234567890, -5, true, false, null]})", kLimits, 2},
        {R"([[], {}, [[{}]], {"k": [ ]}])", kLimits, 3},
        {R"({"b":{"x":[[[1]]]},"b":2,"a":"\u00e9"})", keep_last, 1},
        {R"({"n":[1E2,-0,0.10]})", exact, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        base::json::ReadFacts facts;
        auto value = base::json::read(c.text, c.options, facts);
        ASSERT_TRUE(value) << value.error().display();
        EXPECT_EQ(facts.written_size, base::json::write(*value).value().size());
        EXPECT_EQ(facts.depth, c.depth);

        // Read into a storage of the caller's: the same value and facts,
        // every node in that storage, the value whole once the caller's
        // handle of the storage is gone.
        base::json::ReadFacts stored_facts;
        auto storage = boost::json::make_shared_resource<boost::json::monotonic_resource>();
        auto stored = base::json::read(c.text, c.options, stored_facts, storage);
        ASSERT_TRUE(stored) << stored.error().display();
        EXPECT_EQ(stored->storage().get(), storage.get());
        if (const auto* object = stored->if_object()) {
            for (const auto& member : *object) EXPECT_EQ(member.value().storage().get(), storage.get());
        }
        storage = {};
        EXPECT_EQ(*stored, *value);
        EXPECT_EQ(stored_facts.written_size, facts.written_size);
        EXPECT_EQ(stored_facts.depth, facts.depth);
    }
}

TEST(JsonRead, RepeatedKeysInLargeObjectsAreRefusedWhereTheyStand) {
    // Small objects and large ones (put in order to be compared) give the
    // same refusal, at the repeated key, also where the text goes wrong
    // later inside the same object.
    for (const int members : {3, 40}) {
        for (const std::string_view rest : {R"([1,2,3]})", "[1,2,\"\x01", "18446744073709551616}"}) {
            std::string text = "{";
            for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
            const std::size_t repeat_at = text.size();
            text += R"("k1":)" + std::string(rest);
            SCOPED_TRACE(text);
            auto refused = base::json::read(text, {.max_bytes = 4096, .max_depth = 8});
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().kind(), Kind::DuplicateKey);
            EXPECT_GE(refused.error().offset(), repeat_at);
            EXPECT_LE(refused.error().offset(), repeat_at + 5);
            EXPECT_NE(refused.error().display().find(R"(duplicate JSON key "k1")"), std::string::npos)
                << refused.error().display();
        }
    }
}

TEST(JsonWrite, SortsKeysByBytesAndEscapesExactly) {
    bj::object o;
    o["b"] = 1;
    o["a"] = bj::array{1, "two", nullptr, false};
    o["B"] = "\"q\" \\ / \n\r\t\b\f\x01\x1f\x7f é €";
    o["\xC3\xA9"] = bj::object{{"z", 1}, {"y", 2}};
    bj::value v(std::move(o));
    EXPECT_EQ(base::json::write_sorted(v).value(), R"({"B":"\"q\" \\ / \n\r\t\b\f\u0001\u001f)"
                                                   "\x7f"
                                                   R"( é €","a":[1,"two",null,false],"b":1,"é":{"y":2,"z":1}})");
    // Insertion order without sorting.
    EXPECT_EQ(base::json::write(bj::value(bj::object{{"z", 1}, {"y", 2}})).value(), R"({"z":1,"y":2})");
}

TEST(JsonWrite, InvalidUtf8IsRefusedOrReplaced) {
    const char* bad[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                         "a\xFF"
                         "b"};
    for (const char* s : bad) {
        SCOPED_TRACE(s);
        bj::value v(s);
        auto r = base::json::write(v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::InvalidUtf8);
        bj::value key_bad(bj::object{{s, 1}});
        EXPECT_FALSE(base::json::write(key_bad));
        // A refused string takes nothing it had begun to write.
        std::string out = "[\"kept\",";
        EXPECT_FALSE(base::json::append_string(out, std::string("plain text before ") + s));
        EXPECT_EQ(out, "[\"kept\",");
    }
    auto replaced = base::json::write(bj::value("a\xFF"
                                                "b"),
                                      {.invalid_utf8 = base::json::InvalidUtf8::Replace});
    EXPECT_EQ(replaced.value(),
              "\"a\xEF\xBF\xBD"
              "b\"");
    EXPECT_TRUE(base::json::is_valid_utf8("\xF0\x9F\x98\x80 \xE2\x82\xAC"));

    // A sequence, whole or broken, at every place of a long ASCII text
    // (the ASCII runs are stepped over a block at a time): the check agrees
    // with the reader, which refuses a string that is not UTF-8, and the
    // lossy form is left as it is exactly when the check passes.
    const char* sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82", "\xC0\xAF",
                               "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\x80"};
    for (const char* sequence : sequences) {
        for (std::size_t at = 0; at < 40; ++at) {
            const std::string text = std::string(at, 'a') + sequence + std::string(40 - at, 'z');
            SCOPED_TRACE(text);
            const bool valid = base::json::read("\"" + text + "\"", kLimits).has_value();
            EXPECT_EQ(base::json::is_valid_utf8(text), valid);
            EXPECT_EQ(base::json::to_valid_utf8(text) == text, valid);
        }
    }
}

TEST(JsonWrite, WriteIntoReplacesTheTextInTheSameMemory) {
    std::string out(1 << 20, 'x');
    const char* const memory = out.data();
    ASSERT_TRUE(base::json::write_into(out, bj::value(bj::object{{"b", 1}, {"a", "\n"}}), {.sort_keys = true}));
    EXPECT_EQ(out, R"({"a":"\n","b":1})");
    EXPECT_EQ(out.data(), memory);
    // A refusal leaves nothing of the text it had begun, nor of the old one.
    EXPECT_FALSE(base::json::write_into(out, bj::value(bj::array{1, "ok", "a\xFF"})));
    EXPECT_TRUE(out.empty());
}

// A string literal as JSON writes it, byte by byte: the short escapes, \u00XX for
// the other control bytes, every other byte as it stands.
std::string escaped_reference(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == '\b') out += "\\b";
        else if (c == '\f') out += "\\f";
        else if (b < 0x20) out += "\\u00" + std::string(1, "0123456789abcdef"[b >> 4]) + "0123456789abcdef"[b & 15];
        else out += c;
    }
    return out + "\"";
}

TEST(JsonWrite, LongStringsEscapedAtEveryPlaceOfABlock) {
    // Long texts are copied a wide block at a time while scanned: a byte
    // that needs an escape, a multi-byte sequence or an invalid byte at each
    // place of the first blocks and of the tail, the text grown past the
    // room it was given (many escapes) and a replacement in a long text.
    const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1F", "\x7F", "\xC3\xA9"};
    for (const std::size_t length : {256u, 300u, 1000u}) {
        std::vector<std::size_t> places;
        for (std::size_t at = 0; at < 140; ++at) places.push_back(at);
        for (std::size_t at = length - 70; at < length - 1; ++at) places.push_back(at);
        for (const auto& special : specials) {
            for (const std::size_t at : places) {
                std::string text(length, 'a');
                text.replace(at, special.size(), special);
                const auto written = base::json::write(bj::value(text));
                ASSERT_TRUE(written) << length << " " << at;
                EXPECT_EQ(*written, escaped_reference(text)) << length << " " << at;
            }
        }
    }
    const std::string escapes(5000, '\n');
    EXPECT_EQ(base::json::write(bj::value(escapes)).value(), escaped_reference(escapes));
    // Quotes and backslashes (escaped in place while the room's slack
    // lasts) in runs shorter and longer than it, mixed with escapes and
    // sequences that ask for more room, and with a replacement.
    const std::string units[] = {"\"", "\\", "a\"\\", "\"\n", "\\\xC3\xA9", "\"\x01\""};
    for (const std::size_t count : {1u, 15u, 31u, 32u, 33u, 64u, 65u, 5000u}) {
        for (const auto& unit : units) {
            std::string text;
            for (std::size_t k = 0; k < count; ++k) text += unit;
            EXPECT_EQ(base::json::write(bj::value(text)).value(), escaped_reference(text)) << count << " " << unit;
            std::size_t bad_at = text.size() / 2;  // an ASCII byte, not inside a sequence
            while (bad_at > 0 && static_cast<unsigned char>(text[bad_at]) >= 0x80) --bad_at;
            text[bad_at] = '\xFF';
            std::string replaced = text;
            replaced.replace(bad_at, 1, "\xEF\xBF\xBD");
            EXPECT_EQ(base::json::write(bj::value(text), {.invalid_utf8 = base::json::InvalidUtf8::Replace}).value(),
                      escaped_reference(replaced))
                << count << " " << unit;
        }
    }
    std::string bad(2000, 'b');
    bad[1500] = '\xFF';
    EXPECT_FALSE(base::json::write(bj::value(bad)));
    std::string replaced = bad;
    replaced.replace(1500, 1, "\xEF\xBF\xBD");
    EXPECT_EQ(base::json::write(bj::value(bad), {.invalid_utf8 = base::json::InvalidUtf8::Replace}).value(),
              "\"" + replaced + "\"");
}

TEST(JsonWrite, QuotesAndBackslashesEscapedWhereverTheyFallAmongBlocks) {
    // Quotes and backslashes are escaped in the copy's own loop (a JSON
    // text inside a string holds many): one every `period` bytes of texts
    // shorter and longer than the wide blocks' bound, starting at every
    // place of a block, some with a control byte, a sequence or an invalid
    // byte among them (which the general step takes), and random JSON texts.
    const std::string escapes[] = {"\"", "\\", "\\\""};
    const std::string others[] = {"", "\n", std::string(1, '\0'), "\xC3\xA9", "\xE2\x82\xAC"};
    for (const std::size_t length : {15u, 16u, 17u, 40u, 255u, 256u, 257u, 300u, 700u}) {
        for (const std::size_t period : {1u, 2u, 3u, 7u, 16u, 17u, 20u, 100u}) {
            for (std::size_t first = 0; first < 17 && first < length; ++first) {
                for (const auto& escape : escapes) {
                    for (const auto& other : others) {
                        std::string text;
                        for (std::size_t at = 0; text.size() < length; ++at) {
                            if (at == length / 2) text += other;
                            text += at >= first && (at - first) % period == 0 ? escape : std::string("a");
                        }
                        const auto written = base::json::write(bj::value(text));
                        ASSERT_TRUE(written) << length << " " << period << " " << first;
                        ASSERT_EQ(*written, escaped_reference(text)) << length << " " << period << " " << first;
                    }
                }
            }
        }
        std::string bad(length, '"');
        bad[length / 2] = '\xFF';
        EXPECT_FALSE(base::json::write(bj::value(bad))) << length;
    }
    // A block's quotes and backslashes are escaped in one step up to the
    // first other special byte in it (blocks of 16 and of 32 bytes): every
    // set of escapes before such a byte at each place of a block, the block
    // early in a long text (the one step), near its end (the general one)
    // and with the room's slack nearly spent by the escapes before it.
    for (const std::size_t lead : {0u, 16u, 40u}) {
        for (const std::size_t prefix_escapes : {0u, 31u, 50u, 63u, 64u, 70u}) {
            for (std::size_t stop = 0; stop <= 32; ++stop) {
                for (std::uint32_t pattern : {0x0u, 0x1u, 0x55555555u, 0xFFFFFFFFu, 0x80000001u, 0x0F0F0F0Fu, 0x0000FFFFu, 0xFFFF0000u}) {
                    for (const auto& other : others) {
                        std::string text(lead, 'a');
                        text += std::string(prefix_escapes, '"');
                        for (std::size_t k = 0; k < 32; ++k) {
                            if (k == stop) text += other.empty() ? std::string(1, '\x01') : other;
                            text += (pattern >> k) & 1u ? (k % 3 == 0 ? "\\" : "\"") : "b";
                        }
                        for (const std::size_t tail : {1u, 17u, 40u}) {
                            const std::string whole = text + std::string(tail, 'c');
                            std::string out = "kept";
                            ASSERT_TRUE(base::json::append_string(out, whole)) << lead << " " << prefix_escapes << " " << stop;
                            ASSERT_EQ(out, "kept" + escaped_reference(whole)) << lead << " " << prefix_escapes << " " << stop << " " << pattern;
                        }
                    }
                }
            }
        }
    }
    base::testing::RandomJson random(2026);
    for (int round = 0; round < 2000; ++round) {
        const std::string text = random.value({.noisy = round % 2 == 0});
        std::string out = "kept";
        ASSERT_TRUE(base::json::append_string(out, text));
        EXPECT_EQ(out, "kept" + escaped_reference(text));
    }
}

TEST(JsonWrite, WordAtATimeScansStopAtTheFirstSpecialByte) {
    // Each special byte at every offset of a text longer than two words, so
    // that it falls inside a word, on its edges and in the tail.
    const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1F", "\x7F", "\xC3\xA9", "\xFF"};
    for (const auto& special : specials) {
        for (std::size_t at = 0; at <= 20; ++at) {
            SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(special[0])) << " at " << at);
            const std::string text = std::string(at, 'a') + special + std::string(20, 'b');
            const bool plain_del = special == "\x7F";  // DEL is printable for JSON
            EXPECT_EQ(base::json::plain_run_length(text), plain_del ? text.size() : at);
            const bool valid = special != "\xFF";
            EXPECT_EQ(base::json::is_valid_utf8(text), valid);
            EXPECT_EQ(base::json::to_valid_utf8(text),
                      valid ? text : std::string(at, 'a') + "\xEF\xBF\xBD" + std::string(20, 'b'));
        }
    }
    // The last block of a text is looked at whole (overlapping the one
    // before it): a sequence or an invalid byte at every place of texts of
    // one to three blocks.
    for (std::size_t length = 16; length <= 48; ++length) {
        for (std::size_t at = 0; at + 2 <= length; ++at) {
            std::string text(length, 'a');
            text[at] = '\xC3';
            text[at + 1] = '\xA9';
            EXPECT_TRUE(base::json::is_valid_utf8(text)) << length << " " << at;
            EXPECT_EQ(base::json::to_valid_utf8(text), text) << length << " " << at;
            text[at + 1] = 'b';
            EXPECT_FALSE(base::json::is_valid_utf8(text)) << length << " " << at;
            text[at] = 'c';
            EXPECT_TRUE(base::json::is_valid_utf8(text)) << length << " " << at;
        }
    }
    EXPECT_EQ(base::json::plain_run_length(""), 0u);
    EXPECT_EQ(base::json::to_valid_utf8("abcdefgh\xE2\x82"), "abcdefgh\xEF\xBF\xBD");
}

TEST(JsonWrite, ShortStringsWrittenAndMeasuredAsTheGeneralPassDoes) {
    // Short texts are tested a word or two at a time before the general
    // pass: every byte at every place of texts of 0 to 17 bytes (the words'
    // overlaps and both ends), and a two-byte character at each place.
    const auto check = [&](const std::string& text, bool valid) {
        // Kept in 16 bytes as a variable node keeps a short text, whatever
        // follows it there (a quote here, which the check must not see).
        if (text.size() <= 15) {
            char sixteen[16];
            std::memset(sixteen, '"', sizeof sixteen);
            std::memcpy(sixteen, text.data(), text.size());
            char copy[18];
            std::memset(copy, '#', sizeof copy);
            const char* end = base::json::copy_plain_short(copy + 1, sixteen, text.size());
            EXPECT_EQ(end != nullptr, base::json::plain_run_length(text) == text.size());
            if (end) {
                EXPECT_EQ(end, copy + 1 + text.size());
                EXPECT_EQ(std::string_view(copy + 1, text.size()), text);
                EXPECT_EQ(copy[0], '#');
                EXPECT_EQ(copy[17], '#');
            }
        }
        std::string out = "[";
        const bool written = base::json::append_string(out, text);
        EXPECT_EQ(written, valid);
        if (!valid) {
            EXPECT_EQ(out, "[");
            return;
        }
        EXPECT_EQ(out, "[" + escaped_reference(text));
        EXPECT_EQ(base::json::written_string_size(text), out.size() - 1);
        EXPECT_EQ(base::json::short_plain_text(text),
                  text.size() <= 16 && base::json::plain_run_length(text) == text.size());
        const bool plain = base::json::plain_run_length(text) == text.size();
        EXPECT_EQ(base::json::plain_text(text), plain);
        std::string copy(text.size() + 2, '#');
        const char* end = base::json::copy_plain_text(copy.data() + 1, text);
        EXPECT_EQ(end != nullptr, plain);
        if (end) {
            EXPECT_EQ(end, copy.data() + 1 + text.size());
            EXPECT_EQ(copy, "#" + text + "#");
        }
    };
    // An empty view with no pointer behind it.
    std::string empty = "[";
    EXPECT_TRUE(base::json::append_string(empty, std::string_view()));
    EXPECT_EQ(empty, "[\"\"");
    EXPECT_EQ(base::json::written_string_size(std::string_view()), 2u);
    for (std::size_t length = 0; length <= 17; ++length) {
        check(std::string(length, 'a'), true);
        for (std::size_t at = 0; at < length; ++at) {
            for (int byte = 0; byte < 256; ++byte) {
                SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << at << " of " << length);
                std::string text(length, 'a');
                text[at] = static_cast<char>(byte);
                check(text, byte < 0x80);
            }
            if (at + 2 <= length) {
                std::string text(length, 'a');
                text[at] = '\xC3';
            text[at + 1] = '\xA9';
                check(text, true);
            }
        }
    }
    // Longer texts are plain (and copied) word by word, the last word
    // overlapping: a byte that is not plain at every place of 18 to 40
    // bytes.
    for (std::size_t length = 18; length <= 40; ++length) {
        std::string text(length, '~');
        for (std::size_t at = 0; at < length; ++at) text[at] = static_cast<char>('0' + at);
        EXPECT_TRUE(base::json::plain_text(text));
        std::string copy(length + 2, '#');
        EXPECT_EQ(base::json::copy_plain_text(copy.data() + 1, text), copy.data() + 1 + length);
        EXPECT_EQ(copy, "#" + text + "#");
        for (std::size_t at = 0; at < length; ++at)
            for (const char byte : {'"', '\\', '\x1F', '\x80', '\0'}) {
                std::string changed = text;
                changed[at] = byte;
                EXPECT_FALSE(base::json::plain_text(changed)) << int(byte) << " at " << at << " of " << length;
                EXPECT_FALSE(base::json::copy_plain_text(copy.data() + 1, changed)) << int(byte) << " at " << at;
            }
    }
}

TEST(JsonWrite, NumberForms) {
    const struct {
        bj::value value;
        const char* text;
    } cases[] = {
        {bj::value(1.0), "1.0"},
        {bj::value(0.1), "0.1"},
        {bj::value(-0.0), "-0.0"},
        {bj::value(1e20), "1e+20"},
        {bj::value(1.5e-7), "1.5e-07"},
        {bj::value(123456.789), "123456.789"},
        {bj::value(std::nan("")), "null"},
        {bj::value(std::numeric_limits<double>::infinity()), "null"},
        {bj::value(std::int64_t{-42}), "-42"},
        {bj::value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {bj::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base::json::write(c.value).value(), c.text);
    }
}

TEST(JsonRoundTrip, DoublesAndIntegersReadBackUnchanged) {
    const double doubles[] = {0.1, 1.0 / 3.0, 1e300, 5e-324, 2.0, -1234.5678e10};
    for (double d : doubles) {
        auto text = base::json::write(bj::value(d)).value();
        auto back = base::json::read(text, kLimits);
        ASSERT_TRUE(back) << text;
        ASSERT_TRUE(back->is_double()) << text;
        EXPECT_EQ(back->get_double(), d) << text;
    }
    auto text = base::json::write(bj::value(std::int64_t{7})).value();
    EXPECT_TRUE(base::json::read(text, kLimits)->is_int64());
}

TEST(JsonReadOptions, ExactNumberTextComesOutAsItWentIn) {
    const base::json::ReadOptions exact{
        .max_bytes = 4096, .max_depth = 8, .numbers = base::json::Numbers::ExactText};
    const struct {
        const char* text;
        bool integer;  // held as int64/uint64
    } cases[] = {
        {"1.0", false},   {"1E+2", false}, {"1e2", false},     {"-0", false},
        {"-0.0", false},  {"0.10", false}, {"123456789012345678901234", false},
        {"-98765432109876543210", false},  {"0", true},        {"-7", true},
        {"18446744073709551615", true},    {"9223372036854775807", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string doc = std::string("{\"n\":") + c.text + ",\"a\":[" + c.text + "]}";
        auto v = base::json::read(doc, exact);
        ASSERT_TRUE(v);
        const auto& n = v->as_object().at("n");
        EXPECT_EQ(n.is_int64() || n.is_uint64(), c.integer);
        EXPECT_TRUE(base::json::is_number(n));
        EXPECT_EQ(base::json::write_sorted(*v).value(), std::string("{\"a\":[") + c.text + "],\"n\":" + c.text + "}");
        // A copy placed into another document keeps the text.
        bj::object other;
        other["id"] = n;
        EXPECT_EQ(base::json::write(bj::value(std::move(other))).value(), std::string("{\"id\":") + c.text + "}");
    }
    // The default mode still makes values of them.
    EXPECT_TRUE(base::json::read("1.0", kLimits)->is_double());
}

TEST(JsonReadOptions, NumberTextCannotBeForgedFromText) {
    // Text that a document carries as a string stays a string, whatever bytes
    // it holds: the mark is not UTF-8, and the reader refuses what is not.
    const base::json::ReadOptions exact{
        .max_bytes = 4096, .max_depth = 8, .numbers = base::json::Numbers::ExactText};
    EXPECT_FALSE(base::json::read("\"\xFF\xFE#12\"", exact));
    auto v = base::json::read(R"(["\u00ff\u00fe#12", "12"])", exact);
    ASSERT_TRUE(v);
    for (const auto& item : v->as_array()) EXPECT_FALSE(base::json::number_text(item));
    EXPECT_EQ(base::json::write(*v).value(), "[\"\u00ff\u00fe#12\",\"12\"]");
    EXPECT_TRUE(base::json::number_text_value("01").is_null());
    EXPECT_TRUE(base::json::number_text_value("1.").is_null());
    EXPECT_TRUE(base::json::number_text_value("+1").is_null());
    EXPECT_EQ(base::json::number_text(base::json::number_text_value("-1.5e-3")).value(), "-1.5e-3");
}

// A written value goes out as its text, wherever it sits and however the
// keys around it are ordered; text read from outside never becomes one, and
// appending keeps what the buffer held (also when the value is refused).
TEST(JsonWrittenValues, GoOutAsTheirTextAndCannotBeForged) {
    bj::object body;
    body["z"] = 1;
    body["rows"] = base::json::written_value(R"([{"a":"x\"y"},2])");
    body["a"] = bj::array{base::json::written_value("{}"), "t"};
    EXPECT_EQ(base::json::write_sorted(body).value(), R"({"a":[{},"t"],"rows":[{"a":"x\"y"},2],"z":1})");
    EXPECT_EQ(base::json::write(body).value(), R"({"z":1,"rows":[{"a":"x\"y"},2],"a":[{},"t"]})");
    // Copied into another document's memory it is still written as its text.
    bj::object other;
    other["v"] = body.at("rows");
    EXPECT_EQ(base::json::written_text(other.at("v")).value(), R"([{"a":"x\"y"},2])");
    EXPECT_FALSE(base::json::written_text(bj::value("[1]")));
    EXPECT_FALSE(base::json::written_text(base::json::number_text_value("12")));
    EXPECT_FALSE(base::json::number_text(base::json::written_value("12")));
    const base::json::ReadOptions exact{
        .max_bytes = 4096, .max_depth = 8, .numbers = base::json::Numbers::ExactText};
    EXPECT_FALSE(base::json::read("\"\xFF\xFEJ[1]\"", exact));
    auto v = base::json::read(R"(["\u00ff\u00feJ[1]"])", exact);
    ASSERT_TRUE(v);
    EXPECT_FALSE(base::json::written_text(v->as_array().at(0)));

    std::string out = "Content-Length: 7\r\n\r\n";
    ASSERT_TRUE(base::json::append_value(out, bj::value(bj::array{1, "\n"})));
    EXPECT_EQ(out, "Content-Length: 7\r\n\r\n[1,\"\\n\"]");
    EXPECT_FALSE(base::json::append_value(out, bj::value(bj::array{1, "\xC3"})));
    EXPECT_EQ(out, "Content-Length: 7\r\n\r\n[1,\"\\n\"]");
}

// A written value made in its own memory is the text written there, goes
// out as a written value does, and is none when its maker gives up or says
// it wrote more than its room.
TEST(JsonWrittenValues, MadeInPlaceHoldExactlyWhatWasWritten) {
    // Short and long (a string of Boost.JSON keeps a short text inline).
    for (const std::string& text : {std::string("[1]"), "[\"" + std::string(5000, 'v') + "\"]"}) {
        const auto value = base::json::written_value_in_place(text.size() + 100, [&](char* at) {
            std::memcpy(at, text.data(), text.size());
            return std::optional<std::size_t>(text.size());
        });
        ASSERT_TRUE(value);
        EXPECT_EQ(base::json::written_text(*value).value(), text);
        EXPECT_EQ(*value, base::json::written_value(text));
        EXPECT_EQ(base::json::write(bj::object{{"rows", *value}}).value(), "{\"rows\":" + text + "}");
    }
    const auto empty = base::json::written_value_in_place(0, [](char*) { return std::optional<std::size_t>(0); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(base::json::written_text(*empty).value(), "");
    EXPECT_FALSE(base::json::written_value_in_place(8, [](char*) { return std::optional<std::size_t>(); }));
    EXPECT_FALSE(base::json::written_value_in_place(8, [](char*) { return std::optional<std::size_t>(9); }));
}

TEST(JsonReadOptions, RepeatedKeysRefusedOrLastKeptAtEveryDepth) {
    base::json::ReadOptions keep_last{.max_bytes = 4096, .max_depth = 8};
    keep_last.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    const base::json::ReadOptions reject{.max_bytes = 4096, .max_depth = 8};
    const struct {
        const char* text;
        const char* kept;  // written sorted, or null when it has no repeat
    } cases[] = {
        {R"({"a":1,"b":{"c":1,"c":2}})", R"({"a":1,"b":{"c":2}})"},
        {R"([{"x":[{"k":true,"k":null}]}])", R"([{"x":[{"k":null}]}])"},
        {R"({"c":1,"\u0063":3})", R"({"c":3})"},  // the same name once decoded
        {R"({"a":{"c":1},"b":{"c":2}})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto strict = base::json::read(c.text, reject);
        auto last = base::json::read(c.text, keep_last);
        ASSERT_TRUE(last);
        if (c.kept == nullptr) {
            EXPECT_TRUE(strict);
        } else {
            ASSERT_FALSE(strict);
            EXPECT_EQ(strict.error().kind(), Kind::DuplicateKey);
            EXPECT_EQ(base::json::write_sorted(*last).value(), c.kept);
        }
    }
}

// Texts given in pieces, cut anywhere, copied or staying in place: the
// one-pass rewriter gives what reading and writing sorted give, refusals
// included.
TEST(JsonRewrite, GivesWhatReadingAndWritingSortedGive) {
    const std::string texts[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"xyz"}})",
        R"( { "b" : [ 3 , { "z" : null , "a" : true } ] , "a" : { } , "c" : [ ] } )",
        R"({"a":1,"b":{"c":1,"c":2},"a":3})",                      // repeats at two depths
        R"([{"x":[{"k":true,"k":null}]},{"k":1,"j":2,"k":3}])",
        R"({"c":1,"\u0063":3})",                                    // one name once decoded
        R"({"\\":1,"\n":2,"\"":3,"/":4,"\u00e9":5,"e":6})",    // escapes that change the order
        R"(["\/\b\f\n\r\t\u0001\u001F\u00e9\ud83d\ude00", "tab\tand \"quotes\""])",
        "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
        R"([-0, 0, -7, 1.0, 1E+2, 0.10, 1e400, -1e-400, 18446744073709551615, 9223372036854775807])",
        "[18446744073709551616]",                                   // beyond 64 bits
        R"({"z":{"y":{"x":{"w":1,"v":2},"u":3},"t":4},"s":5})",     // out of order at every depth
        "true", "null", "\"\"", "{}", "[]", "  12  ",
        // Refused: syntax, trailing data, depth, size, UTF-8.
        "", "   ", "[1,2,]", "{\"a\":}", "{} x", "1 2", "[1]]", "tru", "\"abc", "[[[[[[[[[1]]]]]]]]]",
        std::string(4097, ' '), "\"\xC3\x28\"", R"("\ud800")", R"({"a":1,"b":2,"a":3,"b":4})",
    };
    base::json::ReadOptions keep_last = kLimits;
    keep_last.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    base::json::ReadOptions exact_keep_last = keep_last;
    exact_keep_last.numbers = base::json::Numbers::ExactText;
    base::json::ReadOptions exact = kLimits;
    exact.numbers = base::json::Numbers::ExactText;
    const base::json::ReadOptions options[] = {kLimits, keep_last, exact, exact_keep_last};
    using Piece = base::json::SortedRewriter::Piece;
    for (const auto& o : options) {
        // One for all texts: its buffers carry over from text to text.
        base::json::SortedRewriter rewriter(o);
        for (const auto& text : texts) {
            SCOPED_TRACE(text.substr(0, 80) + " numbers " + std::to_string(static_cast<int>(o.numbers)) +
                         " repeats " + std::to_string(static_cast<int>(o.duplicate_keys)));
            auto value = base::json::read(text, o);
            std::optional<std::string> expected;
            if (value) expected = base::json::write_sorted(*value).value();
            // In pieces, a bad UTF-8 sequence is found where the piece after
            // its start begins.
            const bool exact_offset_in_pieces = base::json::is_valid_utf8(text);
            const auto run = [&](const std::vector<std::string_view>& pieces, Piece kind, std::string_view what) {
                SCOPED_TRACE(what);
                rewriter.reset();
                for (const auto piece : pieces) rewriter.feed(piece, kind);
                auto rewritten = rewriter.finish();
                ASSERT_EQ(rewritten.has_value(), value.has_value()) << (rewritten ? "" : rewritten.error().display());
                if (value) {
                    std::string joined;
                    for (const auto span : rewriter.spans()) joined += span;
                    EXPECT_EQ(joined, *expected);
                    EXPECT_EQ(rewriter.text(), *expected);
                    return;
                }
                EXPECT_EQ(rewritten.error().kind(), value.error().kind());
                if (pieces.size() != 1 && !exact_offset_in_pieces) return;
                EXPECT_EQ(rewritten.error().display(), value.error().display());
                EXPECT_EQ(rewritten.error().offset(), value.error().offset());
            };
            for (const auto kind : {Piece::Copied, Piece::StaysInPlace}) {
                run({text}, kind, "whole");
                for (std::size_t cut = 0; cut <= text.size() && text.size() < 200; ++cut) {
                    run({std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)}, kind,
                        "cut at " + std::to_string(cut));
                }
                std::vector<std::string_view> bytes;
                for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(std::string_view(text).substr(i, 1));
                run(bytes, kind, "byte by byte");
            }
        }
    }
    auto whole = base::json::rewrite_sorted(R"({"b":1,"a":[{"d":2,"c":1}]})", kLimits);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, R"({"a":[{"c":1,"d":2}],"b":1})");
}

TEST(JsonRewrite, LongStringsAndManyMembers) {
    const base::json::ReadOptions large{.max_bytes = 1 << 22, .max_depth = 8};
    // The bytes of the spans that lie in the text itself.
    const auto same = [&](const std::string& text, std::size_t cut) -> std::size_t {
        SCOPED_TRACE(text.substr(0, 60));
        auto value = base::json::read(text, large);
        EXPECT_TRUE(value);
        if (!value) return 0;
        const std::string expected = base::json::write_sorted(*value).value();
        base::json::SortedRewriter rewriter(large);
        for (std::size_t at = 0; at < text.size(); at += cut)
            rewriter.feed(std::string_view(text).substr(at, cut), base::json::SortedRewriter::Piece::StaysInPlace);
        const bool done = rewriter.finish().has_value();
        EXPECT_TRUE(done);
        if (!done) return 0;
        std::string joined;
        std::size_t referred = 0;
        for (const auto span : rewriter.spans()) {
            joined += span;
            if (span.data() >= text.data() && span.data() + span.size() <= text.data() + text.size())
                referred += span.size();
        }
        EXPECT_EQ(joined, expected);
        EXPECT_LE(rewriter.spans().size(), 100u);  // not one a member
        return referred;
    };
    // A long string cut in pieces is referred to where it lies, up to its
    // first escape (the parser copies what follows one).
    const std::string pad(100'000, 'x');
    const std::string message =
        R"({"method":"ping","params":{"pad":")" + pad + R"(\n)" + pad + R"("},"id":7,"jsonrpc":"2.0"})";
    EXPECT_GE(same(message, 65'536), pad.size());
    // Many members out of order, short and long, some repeated, nested: put in
    // order without moving text, and joined to few spans.
    std::string members = "{";
    for (int i = 999; i >= 0; --i) {
        members += i == 999 ? "\"" : ",\"";
        members += std::to_string(i);
        members += "\":";
        members += i % 25 == 0 ? "\"" + std::string(5000, static_cast<char>('a' + i % 26)) + "\"" : std::to_string(i);
        if (i % 100 == 0) members += R"(,"5":{"z":[1,{"y":2,"x":3}],"a":null})";
    }
    members += "}";
    base::json::ReadOptions keep_last = large;
    keep_last.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    {
        auto value = base::json::read(members, keep_last);
        ASSERT_TRUE(value);
        auto rewritten = base::json::rewrite_sorted(members, keep_last);
        ASSERT_TRUE(rewritten);
        EXPECT_EQ(*rewritten, base::json::write_sorted(*value).value());
    }
    // A repeat among many names, far from the first, is refused.
    auto repeated = base::json::rewrite_sorted(members, large);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().kind(), Kind::DuplicateKey);
    std::string distinct = "{";
    for (int i = 999; i >= 0; --i) {
        distinct += i == 999 ? "\"" : ",\"";
        distinct += std::to_string(i);
        distinct += "\":";
        distinct += i % 25 == 0 ? "\"" + std::string(5000, static_cast<char>('a' + i % 26)) + "\"" : "{\"b\":1,\"a\":2}";
    }
    distinct += "}";
    EXPECT_GE(same(distinct, 65'536), 20 * 5000u);
}

TEST(JsonMembers, CheckedAsReadChecksThemAndTakenWhereTheyStand) {
    const std::string texts[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"xyz"}})",
        R"( { "b" : [ 3 , { "z" : null , "a" : true } ] , "a" : { } , "c" : [ ] } )",
        R"({"a":1,"b":{"c":1,"c":2},"a":3})",                     // repeats at two depths
        R"({"c":1,"\u0063":3,"\"}":"}","\\":{"[":"]"}})",          // names with escapes, brackets in strings
        R"({"s":"tab\tand \"quotes\" \\","u":"caf\u00e9 \ud83d\ude00","t":"\/\b\f\n\r\u0001"})",
        R"({"e":"\u0000\u007F\u0080\u07ff\u0800\u20AC\uFFFF\uD800\uDC00\udbff\udfff","\u00e9\\":"\\\\u0041"})",
        "{\"long\":\"" + std::string(300, 'x') + "\\\"" + std::string(40, 'y') + "\",\"n\":-0.5e-3,\"b\":false}",
        R"({"n":[-0,0,-7,1.0,1E+2,1e400,-1e-400,18446744073709551615],"x":{"y":{"z":[[],{}]}}})",
        R"({"big":18446744073709551616})",                         // beyond 64 bits
        "{\"k\":\"caf\xC3\xA9\"}", "{}", " {} ", "[]", "[{\"a\":1}]", "\"x\"", "12", "null",
        // Refused: syntax, trailing data, depth, size, UTF-8, repeats.
        "", "   ", "{\"a\":}", "{} x", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":[1,2]]}", "{'a':1}",
        "{\"a\":[[[[[[[[1]]]]]]]]}", "{\"a\":\"" + std::string(4096, 'x') + "\"}", "{\"a\":\"\xC3\x28\"}",
        R"({"a":"\ud800"})", R"({"a":1,"b":2,"a":3})",
    };
    base::json::ReadOptions keep_last = kLimits;
    keep_last.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    base::json::ReadOptions exact_keep_last = keep_last;
    exact_keep_last.numbers = base::json::Numbers::ExactText;
    const base::json::ReadOptions options[] = {kLimits, keep_last, exact_keep_last};
    // One for all texts: what one read took never shows in the next.
    base::json::ObjectMembers members;
    for (const auto& o : options) {
        for (const auto& text : texts) {
            SCOPED_TRACE(text.substr(0, 80) + " repeats " + std::to_string(static_cast<int>(o.duplicate_keys)) +
                         " numbers " + std::to_string(static_cast<int>(o.numbers)));
            auto value = base::json::read(text, o);
            auto taken = members.read(text, o);
            ASSERT_EQ(taken.has_value(), value.has_value()) << (taken ? "" : taken.error().display());
            if (!value) {
                EXPECT_EQ(taken.error().kind(), value.error().kind());
                EXPECT_EQ(taken.error().display(), value.error().display());
                EXPECT_EQ(taken.error().offset(), value.error().offset());
                EXPECT_FALSE(members.is_object());
                EXPECT_TRUE(members.members().empty());
                continue;
            }
            ASSERT_EQ(members.is_object(), value->is_object());
            if (!value->is_object()) {
                EXPECT_TRUE(members.members().empty());
                continue;
            }
            // Every member in text order: its name decoded, its text the
            // value's own (read again, it is the same value), the last of
            // a name the one the reader keeps.
            const auto& object = value->as_object();
            std::set<std::string> names;
            for (const auto& m : members.members()) {
                names.insert(std::string(m.name));
                const bj::value* kept = object.if_contains(bj::string_view(m.name.data(), m.name.size()));
                ASSERT_NE(kept, nullptr) << m.name;
                base::json::ReadOptions again_options = o;
                again_options.duplicate_keys = base::json::DuplicateKeys::KeepLast;
                auto again = base::json::read(m.text, again_options);
                ASSERT_TRUE(again) << m.text;
                const base::json::MemberText* last = members.find(m.name);
                ASSERT_NE(last, nullptr);
                if (last == &m) {
                    EXPECT_EQ(*again, *kept) << m.name;
                }
                const bool string = again->is_string() && !base::json::number_text(*again);
                EXPECT_EQ(m.is_string(), string);
                if (string) {
                    EXPECT_EQ(base::json::string_literal_text(m.text), std::string(again->get_string()));
                    if (last == &m) {
                        EXPECT_EQ(members.string(m.name), std::string(again->get_string()));
                    }
                }
            }
            EXPECT_EQ(names.size(), object.size());
            EXPECT_EQ(members.has_repeated_names(), members.members().size() != object.size());
            EXPECT_EQ(members.find("no such name"), nullptr);
        }
    }
}

TEST(JsonMembers, NestedObjectsAndNumbersBeyondTheDoubles) {
    const base::json::ReadOptions keep_last{.max_bytes = 4096, .max_depth = 8, .duplicate_keys = base::json::DuplicateKeys::KeepLast};
    base::json::ObjectMembers line, payload, frame;
    const std::string text =
        R"({"event":"message","id":"r1","payload":{"action":"frame","frame":{"kind":"text","data":"{\"a\":[1,\"}\"]}"}},"payload":{"action":"frame","frame":{"kind":"text","data":"second"}},"target":7})";
    ASSERT_TRUE(line.read(text, keep_last));
    EXPECT_EQ(line.string("event"), "message");
    EXPECT_EQ(line.string("target"), std::nullopt);  // no string
    EXPECT_EQ(line.find("target")->text, "7");
    ASSERT_TRUE(payload.read_member(line, "payload"));
    EXPECT_EQ(payload.string("action"), "frame");
    ASSERT_TRUE(frame.read_member(payload, "frame"));
    EXPECT_EQ(frame.string("data"), "second");  // the last payload is the one kept
    // The first payload, where it stands.
    ASSERT_TRUE(frame.read(line.members()[2].text, keep_last));
    ASSERT_TRUE(payload.read_member(frame, "frame"));
    EXPECT_EQ(payload.string("data"), R"({"a":[1,"}"]})");
    EXPECT_FALSE(payload.read_member(frame, "action"));  // a string
    EXPECT_FALSE(payload.read_member(frame, "none"));
    EXPECT_TRUE(payload.members().empty());

    // A checked copy kept apart is read again without a check, as the
    // member it came from reads.
    ASSERT_TRUE(line.read(text, keep_last));
    const base::json::CheckedJson kept = line.copy("payload");
    line.read("{}", keep_last);  // the text it came from may go
    ASSERT_TRUE(payload.read(kept));
    EXPECT_EQ(payload.string("action"), "frame");
    ASSERT_TRUE(frame.read_member(payload, "frame"));
    EXPECT_EQ(frame.string("data"), "second");
    EXPECT_EQ(line.copy("none").text(), "null");
    EXPECT_FALSE(payload.read(line.copy("none")));
    auto checked = base::json::ObjectMembers::check(R"({"kind" : "text"})", keep_last);
    ASSERT_TRUE(checked);
    ASSERT_TRUE(frame.read(*checked));
    EXPECT_EQ(frame.string("kind"), "text");
    auto refused = base::json::ObjectMembers::check(R"({"kind":"text",})", keep_last);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), base::json::read(R"({"kind":"text",})", keep_last).error().display());

    const struct {
        const char* text;
        bool infinite;
    } numbers[] = {
        {R"({"a":1e400})", true},
        {R"({"a":[-1E+309]})", true},
        {R"({"a":1e-400,"b":-0.0})", false},
        {R"({"a":1.7976931348623157e308})", false},
        {R"({"a":123456789012345678901234567890.5})", false},
    };
    for (const auto& n : numbers) {
        ASSERT_TRUE(line.read(n.text, keep_last)) << n.text;
        EXPECT_EQ(line.has_infinite_number(), n.infinite) << n.text;
        EXPECT_EQ(payload.read_member(line, "a"), false);
        EXPECT_EQ(payload.has_infinite_number(), n.infinite) << n.text;
        (void)payload.read(line.copy("a"));
        EXPECT_EQ(payload.has_infinite_number(), n.infinite) << n.text;
    }
}

TEST(JsonMembers, CheckedTextsKeptTogetherInOneRun) {
    // Payloads of several lines copied into one run read back each as its
    // own checked copy reads: in order, a missing member as null, the mark
    // of a number beyond the doubles kept per text; a slice is a run of
    // its own with the same texts, whatever happens to the run it came from.
    const base::json::ReadOptions keep_last{.max_bytes = 4096, .max_depth = 8, .duplicate_keys = base::json::DuplicateKeys::KeepLast};
    const std::string lines[] = {
        R"({"payload":{"action":"frame","frame":{"kind":"text","data":"{\"a\":1}"}}})",
        R"({"payload":[1e400]})",
        R"({"other":1})",
        R"({"payload":"x","payload":{"b":2}})",
        R"({"payload":{}})",
    };
    const char* const texts[] = {R"({"action":"frame","frame":{"kind":"text","data":"{\"a\":1}"}})", "[1e400]", "null", R"({"b":2})", "{}"};
    const bool infinite[] = {false, true, false, false, false};
    const bool objects[] = {true, false, false, true, true};
    base::json::CheckedRun run;
    base::json::ObjectMembers line, payload, frame;
    for (const auto& l : lines) {
        ASSERT_TRUE(line.read(l, keep_last)) << l;
        line.copy_into("payload", run);
    }
    line.read("{}", keep_last);  // the lines may go
    ASSERT_EQ(run.size(), std::size(texts));
    for (std::size_t i = 0; i < run.size(); ++i) {
        EXPECT_EQ(run.text(i), texts[i]) << i;
        EXPECT_EQ(payload.read(run, i), objects[i]) << i;
        EXPECT_EQ(payload.has_infinite_number(), infinite[i]) << i;
    }
    ASSERT_TRUE(payload.read(run, 0));
    ASSERT_TRUE(frame.read_member(payload, "frame"));
    EXPECT_EQ(frame.string("data"), R"({"a":1})");

    const base::json::CheckedRun middle = run.slice(1, 4);
    run.clear();
    ASSERT_EQ(middle.size(), 3u);
    for (std::size_t i = 0; i < middle.size(); ++i) {
        EXPECT_EQ(middle.text(i), texts[i + 1]) << i;
        (void)payload.read(middle, i);
        EXPECT_EQ(payload.has_infinite_number(), infinite[i + 1]) << i;
    }
    EXPECT_TRUE(run.empty());
    EXPECT_EQ(middle.slice(2, 2).size(), 0u);

    // Text that is not ASCII, with escapes next to it, is stepped over whole:
    // the members after it are where the parser puts them.
    const std::string utf8 = "{\"payload\":{\"data\":\"na\xC3\xAFve \\\"q\xE2\x80\x9C\\\\\\\"\xF0\x9F\x98\x80\\u00e9\",\"kind\":\"text\"}}";
    ASSERT_TRUE(line.read(utf8, keep_last));
    line.copy_into("payload", run);
    ASSERT_TRUE(payload.read(run, 0));
    EXPECT_EQ(payload.string("kind"), "text");
    EXPECT_EQ(payload.string("data"), "na\xC3\xAFve \"q\xE2\x80\x9C\\\"\xF0\x9F\x98\x80\xC3\xA9");
    ASSERT_EQ(payload.members().size(), 2u);
}

// The quick pass that member reads try first never accepts what the strict
// parser refuses, places the members where the parser's own split does, and
// takes the everyday lines (routed messages with escaped text inside).
TEST(JsonMembers, QuickPassAcceptsOnlyWhatTheParserAccepts) {
    base::json::ReadOptions keep_last = kLimits;
    keep_last.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    base::json::ReadOptions exact = keep_last;
    exact.numbers = base::json::Numbers::ExactText;
    const struct {
        std::string text;
        bool quick;  // with repeated names refused / with the last kept
        bool quick_keep_last;
    } cases[] = {
        {R"({"event":"message","id":"r-1","payload":{"action":"frame","frame":{"data":"{\"jsonrpc\":\"2.0\",\"method\":\"x\\\\y\",\"params\":{\"t\":\"a\/b\\n\"}}","kind":"text"}},"target":"yvo"})",
         true, true},
        {" {\"a\" : [1, -2, 0, 3.25, -0.5e-3, 1E+2, 123456789012345678, true, false, null, {}, []] }\r\n", true, true},
        {"{\"k\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF\"}", true, true},
        {R"({"k":"\u00e9\uD83D\uDE00\u0000\b\f\r\t"})", true, true},
        {R"(["x",{"a":{"b":{"c":{"d":{"e":[1]}}}}}])", true, true},  // 7 levels, under the bound of 8
        {R"("text")", true, true},
        {"0", true, true},
        {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", true, true},
        // The parser decides: repeats (refused or kept), escaped names to
        // compare, numbers read the hard way, nesting at the bound.
        {R"({"a":1,"a":2})", false, true},
        {R"({"a":1,"\u0061":2})", false, true},
        {R"({"\n":1})", false, true},
        {R"({"a":-0})", false, false},
        {R"({"a":1e400})", false, false},
        {R"({"a":1e-400})", false, false},
        {R"({"a":1e00001})", false, false},
        {R"({"a":1234567890123456789})", false, false},
        {"[[[[[[[[1]]]]]]]]", false, false},  // 8 levels: at the bound
        // Refused.
        {"", false, false},
        {"{\"a\":1} x", false, false},
        {"[1,]", false, false},
        {"{\"a\":01}", false, false},
        {"{\"a\":1.}", false, false},
        {"{\"a\":.5}", false, false},
        {"{\"a\":1e}", false, false},
        {"{\"a\":tru}", false, false},
        {"{\"a\":\"\\x\"}", false, false},
        {"{\"a\":\"\\ud800\"}", false, false},
        {"{\"a\":\"\\udc00\"}", false, false},
        {"{\"a\":\"\\ud800\\u0041\"}", false, false},
        {"{\"a\":\"\\u12\"}", false, false},
        {"{\"a\":\"\x01\"}", false, false},
        {"{\"a\":\"\xC0\x80\"}", false, false},
        {"{\"a\":\"\xED\xA0\x80\"}", false, false},
        {"{\"a\":\"\xF4\x90\x80\x80\"}", false, false},
        {"{\"a\":\"\xE2\x82\"}", false, false},
        {"{\"a\" 1}", false, false},
        {"{1:2}", false, false},
        {"[1}", false, false},
        {"{\"a\":1]", false, false},
        {"\"open", false, false},
        {"\t", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base::json::quickly_accepted(c.text, kLimits), c.quick);
        EXPECT_EQ(base::json::quickly_accepted(c.text, keep_last), c.quick_keep_last);
    }

    // Every text above, and every text one byte away from a few of them
    // (a byte replaced by one that matters to JSON, or dropped): what the
    // quick pass accepts, the parser accepts, and the members it places are
    // the ones the parser's split finds.
    std::vector<std::string> texts;
    for (const auto& c : cases) texts.push_back(c.text);
    const std::string bytes = std::string("\"\\{}[],: 0-+.eEu9x") + '\x01' + '\x80' + '\xC3' + '\xED' + 'n';
    for (const std::size_t seed : {0, 1, 2, 3}) {
        const std::string& base_text = cases[seed].text;
        for (std::size_t at = 0; at < base_text.size(); ++at) {
            std::string dropped = base_text;
            dropped.erase(at, 1);
            texts.push_back(std::move(dropped));
            for (const char b : bytes) {
                if (base_text[at] == b) continue;
                std::string changed = base_text;
                changed[at] = b;
                texts.push_back(std::move(changed));
            }
        }
    }
    std::size_t quick_count = 0;
    base::json::ObjectMembers members, split;
    for (const auto& o : {kLimits, keep_last, exact}) {
        for (const auto& text : texts) {
            if (!base::json::quickly_accepted(text, o)) continue;
            ++quick_count;
            SCOPED_TRACE(text);
            auto value = base::json::read(text, o);
            ASSERT_TRUE(value) << value.error().display();
            ASSERT_TRUE(members.read(text, o));
            EXPECT_FALSE(members.has_infinite_number());
            auto checked = base::json::ObjectMembers::check(text, o);
            ASSERT_TRUE(checked);
            EXPECT_EQ(split.read(*checked), members.is_object());
            EXPECT_EQ(members.is_object(), value->is_object());
            ASSERT_EQ(split.members().size(), members.members().size());
            for (std::size_t m = 0; m < members.members().size(); ++m) {
                EXPECT_EQ(members.members()[m].name, split.members()[m].name);
                EXPECT_EQ(members.members()[m].text, split.members()[m].text);
            }
        }
    }
    // The mutated texts include many the quick pass takes (not only refusals).
    EXPECT_GT(quick_count, texts.size() / 4);
}

// String literals of mixed plain bytes and escapes, begun at every place of
// a sixteen-byte block (both passes read sixteen bytes at a time, and the
// step over checked text finds a block's escapes at once, carried from
// block to block): the quick pass takes only what the parser takes, and the
// members and their decoded texts are the parser's. Bodies of plain bytes
// and two-byte escapes alone are taken by the quick pass itself.
TEST(JsonMembers, EscapesAcrossBlocksAreReadAsTheParserReadsThem) {
    const struct {
        std::string text;
        bool simple;  // plain ASCII or a two-byte escape
    } pieces[] = {
        {"a", true}, {"xyz-0123", true}, {"\\\"", true}, {"\\\\", true}, {"\\\\\\\\\\\\", true}, {"\\/", true},
        {"\\n", true}, {"\\t", true}, {"\\b\\f\\r", true}, {"\\\\\\\"", true},
        {"\\u00e9", false}, {"\\ud83d\\ude00", false}, {"\xC3\xA9", false},
        // Refused, or ending the literal early.
        {"\\x", false}, {"\\", false}, {"\x01", false}, {"\"", false}, {"\\\\\"", false}, {"\\\xC3\xA9", false},
    };
    constexpr std::size_t kPieces = std::size(pieces);
    std::uint64_t state = 7;
    const auto next = [&state](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>((state >> 33) % bound);
    };
    // A body of up to 23 pieces, mostly the simple ones, so that most bodies
    // are whole; and whether every piece in it is simple.
    const auto random_body = [&] {
        std::pair<std::string, bool> made{std::string(), true};
        const std::size_t count = next(24);
        for (std::size_t k = 0; k < count; ++k) {
            const auto& piece = pieces[next(8) == 0 ? next(kPieces) : next(10)];
            made.first += piece.text;
            made.second = made.second && piece.simple;
        }
        return made;
    };
    base::json::ObjectMembers members, split;
    std::size_t refused = 0;
    for (int round = 0; round < 3000; ++round) {
        const auto [body, simple] = random_body();
        for (std::size_t pad = 0; pad < 16; ++pad) {
            const std::string text = R"({"p":")" + std::string(pad, '-') + R"(","k":")" + body + R"(","z":1})";
            SCOPED_TRACE(text);
            const auto value = base::json::read(text, kLimits);
            const bool quick = base::json::quickly_accepted(text, kLimits);
            if (quick) {
                ASSERT_TRUE(value) << value.error().display();
            }
            {
                // The same body as a literal alone, checked and decoded in
                // one pass: taken exactly when the quick pass takes it, as
                // the text the reader reads (appended to what was there).
                const std::string literal = "\"" + std::string(pad, '-') + body + "\"";
                std::string decoded = "kept";
                const bool taken = base::json::append_quickly_accepted_literal_text(decoded, literal, kLimits);
                EXPECT_EQ(taken, base::json::quickly_accepted_literal(literal, kLimits).has_value()) << literal;
                if (taken) {
                    const auto read = base::json::read(literal, kLimits);
                    ASSERT_TRUE(read) << literal;
                    EXPECT_EQ(decoded, "kept" + std::string(read->get_string())) << literal;
                    EXPECT_EQ(decoded, "kept" + base::json::string_literal_text(literal)) << literal;
                } else {
                    EXPECT_EQ(decoded, "kept") << literal;
                }
            }
            if (simple) {
                EXPECT_TRUE(quick);
            }
            ASSERT_EQ(members.read(text, kLimits).has_value(), value.has_value());
            if (!value) {
                ++refused;
                continue;
            }
            const auto& object = value->as_object();
            ASSERT_TRUE(object.contains("k"));
            ASSERT_TRUE(object.at("k").is_string());
            EXPECT_EQ(members.string("k"), std::string(object.at("k").get_string()));
            // Decoded into kept room as one whole literal; a piece from a
            // literal's opening quote to a later quote that is not its
            // closing one (another literal's, or one of its own escaped
            // quotes) is not taken for one.
            const std::string_view k_text = members.find("k")->text;
            std::string into = "room kept from before";
            EXPECT_TRUE(base::json::string_literal_text_into(into, k_text));
            EXPECT_EQ(into, std::string(object.at("k").get_string()));
            const std::string_view p_to_k = std::string_view(text).substr(5, static_cast<std::size_t>(k_text.data() - text.data()) - 5 + k_text.size());
            EXPECT_FALSE(base::json::string_literal_text_into(into, p_to_k)) << p_to_k;
            for (std::size_t q = 1; q + 1 < k_text.size(); ++q)
                if (k_text[q] == '"') {
                    EXPECT_FALSE(base::json::string_literal_text_into(into, k_text.substr(0, q + 1))) << q;
                }
            ASSERT_NE(members.find("z"), nullptr);
            EXPECT_EQ(members.find("z")->text, "1");
            // Checked text is split by stepping over its strings.
            auto checked = base::json::ObjectMembers::check(text, kLimits);
            ASSERT_TRUE(checked);
            ASSERT_TRUE(split.read(*checked));
            ASSERT_EQ(split.members().size(), members.members().size());
            for (std::size_t m = 0; m < members.members().size(); ++m) {
                EXPECT_EQ(split.members()[m].name, members.members()[m].name);
                EXPECT_EQ(split.members()[m].text, members.members()[m].text);
            }
        }
    }
    // Refusals and whole texts both came up often.
    EXPECT_GT(refused, 3000u);
    EXPECT_LT(refused, 3000u * 12);

    // The same bodies as names: a name that holds an escape is compared
    // decoded, so where repeated names are refused the quick pass leaves it
    // to the parser, wherever in a block its escape stands; where the last
    // is kept, a simple name is taken, decoded as the parser decodes it.
    base::json::ReadOptions keep_last = kLimits;
    keep_last.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    for (int round = 0; round < 1000; ++round) {
        const auto [body, simple] = random_body();
        const bool has_escape = body.find('\\') != std::string::npos;
        for (std::size_t pad = 0; pad < 16; ++pad) {
            const std::string text = R"({"p":")" + std::string(pad, '-') + R"(",")" + body + R"(":1,"z":2})";
            SCOPED_TRACE(text);
            const auto value = base::json::read(text, keep_last);
            if (base::json::quickly_accepted(text, kLimits)) {
                EXPECT_FALSE(has_escape);
                ASSERT_TRUE(value) << value.error().display();
            }
            const bool quick = base::json::quickly_accepted(text, keep_last);
            if (quick) {
                ASSERT_TRUE(value) << value.error().display();
            }
            if (simple) {
                EXPECT_TRUE(quick);
            }
            ASSERT_EQ(members.read(text, keep_last).has_value(), value.has_value());
            if (!value) continue;
            const auto& object = value->as_object();
            ASSERT_EQ(members.members().size(), 3u);
            const std::string name(members.members()[1].name);
            ASSERT_TRUE(object.contains(name));
            EXPECT_EQ(members.members()[1].text, "1");
        }
    }
}


// Long plain runs in a literal are stepped over a whole block at a time
// where the processor can, before and after each special byte: a run of
// every length up to a few blocks, a special byte or escape of each kind
// after it and another run after that, and random strings of such runs.
// The quick pass takes only what the parser takes (everything plain or of
// two-byte escapes), the members and decoded texts are the parser's, and a
// value is noted canonical exactly when the writer gives it so.
TEST(JsonMembers, LongPlainRunsReadAsTheParserReadsThem) {
    const struct {
        std::string text;
        bool simple;  // plain ASCII or a two-byte escape
    } pieces[] = {
        {"", true}, {"\\\"", true}, {"\\\\", true}, {"\\/", true}, {"\\n", true}, {"\\\\\\\"", true}, {"\x7F", true},
        {"\\u00e9", false}, {"\\u0001", false}, {"\\ud83d\\ude00", false}, {"\xC3\xA9", false}, {"\xE2\x82\xAC", false},
        // Refused, or ending the literal early.
        {"\"", false}, {"\x01", false}, {"\x80", false}, {"\xC3", false}, {"\\x", false}, {"\\", false},
    };
    base::json::ReadOptions keep_last = kLimits;
    keep_last.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    const base::json::CanonicalForm form;
    base::json::ObjectMembers members, noted;
    std::size_t taken = 0, refused = 0, canonical = 0;
    const auto check = [&](const std::string& body, bool simple) {
        const std::string literal = "\"" + body + "\"";
        const std::string text = R"({"p":"-","k":)" + literal + R"(,"z":1})";
        SCOPED_TRACE(text);
        const auto value = base::json::read(text, keep_last);
        const bool quick = base::json::quickly_accepted(text, keep_last);
        if (quick) {
            ASSERT_TRUE(value) << value.error().display();
            ++taken;
        }
        if (simple) {
            EXPECT_TRUE(quick);
        }
        EXPECT_EQ(base::json::quickly_accepted(text, kLimits), quick);
        ASSERT_EQ(members.read(text, keep_last).has_value(), value.has_value());
        ASSERT_EQ(noted.read(text, keep_last, form).has_value(), value.has_value());
        if (!value) {
            ++refused;
            return;
        }
        const auto& object = value->as_object();
        ASSERT_TRUE(object.contains("k") && object.at("k").is_string());
        ASSERT_EQ(members.members().size(), 3u);
        EXPECT_EQ(members.find("k")->text, literal);
        EXPECT_EQ(members.string("k"), std::string(object.at("k").get_string()));
        EXPECT_EQ(members.find("z")->text, "1");
        const bool written = base::json::write_sorted(object.at("k")).value() == literal;
        EXPECT_EQ(noted.find("k")->canonical, quick && written);
        if (quick && written) ++canonical;
        // The literal alone: the same decision.
        EXPECT_EQ(base::json::quickly_accepted_literal(literal, keep_last, form).value_or(false), quick && written);
    };
    for (std::size_t before = 0; before <= 100; ++before)
        for (const auto& piece : pieces)
            for (const int after : {0, 1, 31, 32, 33, 70}) {
                const std::string body = std::string(before, 'a') + piece.text + std::string(static_cast<std::size_t>(after), 'b');
                check(body, piece.simple);
            }
    std::uint64_t state = 13;
    const auto next = [&state](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>((state >> 33) % bound);
    };
    for (int round = 0; round < 4000; ++round) {
        std::string body;
        bool simple = true;
        for (std::size_t k = 0, count = 1 + next(5); k < count; ++k) {
            body.append(next(80), static_cast<char>('0' + next(40)));
            const auto& piece = pieces[next(3) == 0 ? next(std::size(pieces)) : next(7)];
            body += piece.text;
            simple = simple && piece.simple;
        }
        check(body, simple);
    }
    EXPECT_GT(taken, 4000u);
    EXPECT_GT(refused, 1000u);
    EXPECT_GT(canonical, 2000u);
}

// The pass that checks a text also notes which members' values are already
// in canonical form: what writing the value read, keys sorted, gives.
TEST(JsonMembers, CanonicalValuesNotedInTheCheckingPass) {
    base::json::ReadOptions keep_last = kLimits;
    keep_last.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    const base::json::CanonicalForm form;
    const struct {
        std::string value;
        bool canonical;
    } cases[] = {
        {R"({"a":1,"b":[true,null,"x"],"c":{}})", true},
        {R"({"B":1,"a":2,"ab":{"a":1,"b":2},"caf)" "\xC3\xA9" R"(":4,"z":3})", true},
        {"{\"z\":1,\"\xC3\xA9\":2}", true},  // bytes, not characters: 0x7A before 0xC3
        {"{\"\xC3\xA9\":1,\"z\":2}", false},
        {R"({"":0,"a":1})", true},
        {R"({"b":1,"a":2})", false},
        {R"({"ab":1,"a":2})", false},
        {R"({"a":1,"a":1})", false},
        {R"({"a":{"b":1,"a":2}})", false},  // out of order one level down
        {R"([{"a":1},{"b":1,"c":2},{"d":1,"c":2}])", false},
        {R"({"a": 1})", false},
        {R"({ "a":1})", false},
        {R"({"a":1 })", false},
        {R"([1, 2])", false},
        {"[1,\n2]", false},
        {"{ }", false},
        {"[ ]", false},
        {R"({"\u0061":1})", false},  // an escaped name: compared decoded
        {R"("a/b")", true},
        {R"("a\/b")", false},
        {R"("\\\/")", false},
        {R"("\\/")", true},
        {R"("\"\\\n\r\t\b\f")", true},
        {R"("\u0000\u0001\u000b\u001f\u007f")", false},  // \u007f is written as it is
        {R"("\u0000\u0001\u000b\u001f")", true},
        {R"("\u001F")", false},
        {R"("\u000a")", false},
        {R"("\u0009")", false},
        {R"("\u0041")", false},
        {R"("\u00e9")", false},
        {R"("\ud83d\ude00")", false},
        {"\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\"", true},
        {"0", true},
        {"-7", true},
        {"123456789012345678", true},
        {"1234567890123456789", false},  // left to the parser
        {"-0", false},
        {"1.5", true},
        {"1.50", false},
        {"100.0", true},
        {"100", true},
        {"1e+20", true},
        {"1e20", false},
        {"1E+20", false},
        {"1e-07", true},
        {"-0.0", true},
        {"0.0", true},
        {"0.10", false},
        {"true", true},
        {"null", true},
    };
    base::json::ObjectMembers members, plain;
    for (const auto& c : cases) {
        // White space around the member's value is no part of it.
        const std::string text = R"({"id" : "x" , "p" :  )" + c.value + R"( ,"z":1})";
        SCOPED_TRACE(text);
        ASSERT_TRUE(members.read(text, keep_last, form));
        ASSERT_NE(members.find("p"), nullptr);
        EXPECT_EQ(members.find("p")->text, c.value);
        EXPECT_EQ(members.find("p")->canonical, c.canonical);
        // What the quick pass leaves to the parser is noted nowhere.
        EXPECT_EQ(members.find("z")->canonical, base::json::quickly_accepted(text, keep_last));
        auto value = base::json::read(c.value, keep_last);
        ASSERT_TRUE(value);
        if (c.canonical) {
            EXPECT_EQ(base::json::write_sorted(*value).value(), c.value);
        }
        // Read without asking, nothing is noted.
        ASSERT_TRUE(plain.read(text, keep_last));
        EXPECT_FALSE(plain.find("p")->canonical);
    }

    // An escaped slash, and escapes like it, at every place of a block and
    // across two: the block's escapes are found at once.
    const struct {
        std::string_view piece;
        bool canonical;
    } pieces[] = {{"\\/", false}, {"/", true},       {"\\\\/", true}, {"\\\\\\/", false}, {"\\\"/", true},
                  {"\\u00e9", false}, {"\\u001f", true}, {"\\\\u00e9", true}, {"\\n\\/", false}};
    for (const auto& p : pieces) {
        for (std::size_t pad = 0; pad < 40; ++pad) {
            for (const std::size_t tail : {0, 5, 17}) {
                const std::string value = "\"" + std::string(pad, '-') + std::string(p.piece) + std::string(tail, '+') + "\"";
                const std::string text = R"({"p":)" + value + R"(,"q":"\/"})";
                SCOPED_TRACE(text);
                ASSERT_TRUE(members.read(text, keep_last, form));
                EXPECT_EQ(members.find("p")->canonical, p.canonical);
                EXPECT_FALSE(members.find("q")->canonical);
            }
        }
    }
}

// The one-pass check and decode of a literal takes a block's escapes where
// the block's check found them: escapes of every kind at every place of a
// block and across its edge, dense runs of escaped quotes, escaped
// backslashes before quotes, and a refused byte after any of them, near the
// body's end and far from it. Taken exactly when the quick pass takes the
// literal, as the text the reader reads.
TEST(JsonMembers, ALiteralsEscapesDecodedAtEveryPlaceOfABlock) {
    const std::string pieces[] = {
        R"(\")", R"(\\)", R"(\/)", R"(\n)", R"(\t)", R"(\b)", R"(\f)", R"(\r)", R"(\"\")", R"(\"x\")", R"(\\\")",
        R"(\\\\)", R"(\u00e9)", R"(\ud83d\ude00)", "\xC3\xA9", R"(\"\n\"\\)",
        // Refused: a bare quote, a raw control byte, an unknown escape, a
        // lone surrogate, bytes that are not UTF-8.
        R"(")", "\x01", R"(\q)", R"(\ud800)", "\xC3(",
    };
    const std::size_t tails[] = {0, 1, 2, 14, 15, 16, 17, 31, 32, 33, 48};
    std::size_t checked = 0;
    for (std::size_t pad = 0; pad < 34; ++pad)
        for (const auto& first : pieces)
            for (const auto& second : {std::string(), std::string(R"(\")"), std::string(R"(\\)"), std::string("\x1f")})
                for (const std::size_t tail : tails) {
                    const std::string body = std::string(pad, 'a') + first + std::string(tail % 5, 'b') + second + std::string(tail, 'c');
                    for (const std::string& literal : {"\"" + body + "\"", "\"" + body + "\\\"\"", "\"" + body + "\\\""}) {
                        SCOPED_TRACE(literal);
                        std::string decoded = "kept";
                        const bool taken = base::json::append_quickly_accepted_literal_text(decoded, literal, kLimits);
                        EXPECT_EQ(taken, base::json::quickly_accepted_literal(literal, kLimits).has_value());
                        const auto read = base::json::read(literal, kLimits);
                        if (taken) {
                            ASSERT_TRUE(read);
                            EXPECT_EQ(decoded, "kept" + std::string(read->get_string()));
                        } else {
                            EXPECT_EQ(decoded, "kept");
                        }
                        ++checked;
                    }
                }
    EXPECT_GT(checked, 10000u);
}

// Random values in any form: a value noted canonical is always the writer's
// text of the value read, and the writer's text is noted so whenever it
// holds no name with an escape and no number left to the parser.
// One string literal: accepted or not as the whole text, and noted
// canonical only in the writer's form.
TEST(JsonMembers, AStringLiteralAloneAcceptedAndNoted) {
    const base::json::CanonicalForm form;
    const struct {
        std::string literal;
        std::optional<bool> noted;  // none: left to the strict parser
    } cases[] = {
        {R"("")", true},
        {R"("a")", true},
        {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\x7F\"", true},
        {R"("\"\\\n\r\t\b\f\u0000\u001f\u000b")", true},
        {R"("0123456789abcdef0123456789\"abcdef")", true},
        {R"("\/")", false},
        {R"("0123456789abcdef0123456789\/abcdef")", false},
        {R"("\u0041")", false},
        {R"("\u001F")", false},
        {R"("\u000a")", false},
        {R"("\ud83d\ude00")", false},
        {"\"tab\tin\"", std::nullopt},
        {"\"a\xFF" "b\"", std::nullopt},
        {R"("\q")", std::nullopt},
        {R"("\ud800")", std::nullopt},
        {R"("a"b")", std::nullopt},
        {R"("a\")", std::nullopt},
        {R"("a",)", std::nullopt},
        {R"("a" )", std::nullopt},
        {R"( "a")", std::nullopt},
        {R"("a)", std::nullopt},
        {R"(["a"])", std::nullopt},
        {R"(1)", std::nullopt},
        {R"(")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        EXPECT_EQ(base::json::quickly_accepted_literal(c.literal, kLimits, form), c.noted);
        // Checked and decoded in one pass: taken alike, as the text it holds.
        std::string decoded = "kept";
        EXPECT_EQ(base::json::append_quickly_accepted_literal_text(decoded, c.literal, kLimits), c.noted.has_value());
        EXPECT_EQ(decoded, c.noted ? "kept" + base::json::string_literal_text(c.literal) : "kept");
        // Never taken where the reader refuses it, never noted where the
        // writer writes it otherwise.
        auto read = base::json::read(c.literal, kLimits);
        if (c.noted) {
            ASSERT_TRUE(read);
            EXPECT_EQ(*c.noted, base::json::write_sorted(*read).value() == c.literal);
        }
    }
    base::json::ReadOptions small = kLimits;
    small.max_bytes = 4;
    EXPECT_EQ(base::json::quickly_accepted_literal(R"("abc")", small, form), std::nullopt);
    EXPECT_EQ(base::json::quickly_accepted_literal(R"("ab")", small, form), true);
    std::string decoded;
    EXPECT_FALSE(base::json::append_quickly_accepted_literal_text(decoded, R"("abc")", small));
    EXPECT_TRUE(base::json::append_quickly_accepted_literal_text(decoded, R"("ab")", small));
    EXPECT_EQ(decoded, "ab");
}

// The one scan a literal alone gets first (printable ASCII and two-byte
// escapes, sixteen or thirty-two bytes at a time): over bodies of mixed
// pieces begun at every place of two blocks, with runs of backslashes
// across block borders and at the body's end, it decides a literal only as
// the reader and the writer do (taken only when the reader reads it, noted
// canonical exactly when the writer writes it so), decides every body of
// plain bytes and two-byte escapes, gives the same at either width, and
// quickly_accepted_literal gives what it decides.
TEST(JsonMembers, TheLiteralScanDecidesAsTheReaderAndWriter) {
    const struct {
        std::string text;
        bool simple;  // plain printable ASCII or a two-byte escape
    } pieces[] = {
        {"a", true}, {"xyz-0123 ~{}[]:,", true}, {"\\\"", true}, {"\\\\", true}, {"\\\\\\\\\\\\", true},
        {"\\/", true}, {"\\n", true}, {"\\t", true}, {"\\b\\f\\r", true}, {"\\\\\\\"", true}, {"\x7F", true},
        {"\\u00e9", false}, {"\\u001f", false}, {"\xC3\xA9", false}, {"\xF0\x9F\x98\x80", false},
        // Refused, or ending the literal early.
        {"\\x", false}, {"\\", false}, {"\\\\\\", false}, {"\x01", false}, {"\x1F", false}, {"\"", false},
        {"\\\\\"", false}, {"\\\xC3\xA9", false}, {"\xFF", false}, {"\\ ", false},
    };
    constexpr std::size_t kPieces = std::size(pieces);
    std::uint64_t state = 2027;
    const auto next = [&state](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>((state >> 33) % bound);
    };
    std::size_t decided = 0, canonical = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string body;
        bool simple = true;
        const std::size_t count = next(12);
        for (std::size_t k = 0; k < count; ++k) {
            const auto& piece = pieces[next(6) == 0 ? next(kPieces) : next(11)];
            body += piece.text;
            simple = simple && piece.simple;
        }
        for (std::size_t pad = 0; pad < 34; ++pad) {
            const std::string inner = std::string(pad, '-') + body;
            const std::string literal = "\"" + inner + "\"";
            SCOPED_TRACE(literal);
            const auto narrow = base::json::detail::ascii_literal_body(inner, false);
            const auto wide = base::json::detail::ascii_literal_body(inner, true);
            EXPECT_EQ(narrow, wide);
            if (simple) {
                EXPECT_TRUE(narrow.has_value());
            }
            const auto noted = base::json::quickly_accepted_literal(literal, kLimits);
            if (!narrow) {
                continue;
            }
            ++decided;
            EXPECT_EQ(noted, narrow);
            const auto read = base::json::read(literal, kLimits);
            ASSERT_TRUE(read);
            EXPECT_EQ(*narrow, base::json::write_sorted(*read).value() == literal);
            if (*narrow) ++canonical;
        }
    }
    // Both outcomes met often, and most bodies decided.
    EXPECT_GT(decided, 1500u * 34 / 2);
    EXPECT_GT(canonical, decided / 4);
    EXPECT_LT(canonical, decided);
    // Lone bodies at the borders of the blocks: a body ending in one
    // backslash (escaping the closing quote) is not a literal, one ending
    // in two is; a quote at the last place ends it early.
    for (std::size_t size : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u}) {
        for (const bool wide : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (wide ? " wide" : " narrow"));
            const std::string plain(size, 'p');
            EXPECT_EQ(base::json::detail::ascii_literal_body(plain, wide), true);
            EXPECT_EQ(base::json::detail::ascii_literal_body(plain.substr(1) + "\\", wide), std::nullopt);
            EXPECT_EQ(base::json::detail::ascii_literal_body(plain + "\\\\", wide), true);
            EXPECT_EQ(base::json::detail::ascii_literal_body(plain.substr(1) + "\"", wide), std::nullopt);
            EXPECT_EQ(base::json::detail::ascii_literal_body(plain.substr(1) + "/", wide), true);
            EXPECT_EQ(base::json::detail::ascii_literal_body(plain + "\\/", wide), false);
            EXPECT_EQ(base::json::detail::ascii_literal_body(plain.substr(1) + "\x7F", wide), true);
            EXPECT_EQ(base::json::detail::ascii_literal_body(plain.substr(1) + "\x80", wide), std::nullopt);
            EXPECT_EQ(base::json::detail::ascii_literal_body(plain.substr(1) + "\x1F", wide), std::nullopt);
        }
    }
    EXPECT_EQ(base::json::detail::ascii_literal_body("", false), true);
    EXPECT_EQ(base::json::detail::ascii_literal_body("", true), true);
}

TEST(JsonMembers, OnlyTheWritersTextIsNotedCanonical) {
    base::json::ReadOptions keep_last = kLimits;
    keep_last.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    const base::json::CanonicalForm form;
    base::testing::RandomJson random(11);
    base::json::ObjectMembers members, plain;
    const auto payload_of = [&](const std::string& text) -> const base::json::MemberText* {
        if (!members.read(text, keep_last, form)) return nullptr;
        return members.find("payload");
    };
    std::size_t canonical = 0, written_again = 0;
    for (int round = 0; round < 20000; ++round) {
        const bool noisy = round % 2 == 0;
        const std::string value = random.value({.noisy = noisy, .escaped_names = noisy});
        const auto line = [](const std::string& payload) {
            return R"({"event":"message","payload":)" + payload + R"(,"id":"1"})";
        };
        const std::string text = line(value);
        SCOPED_TRACE(text);
        auto read = base::json::read(value, keep_last);
        ASSERT_TRUE(read) << read.error().display();
        const std::string written = base::json::write_sorted(*read).value();
        const auto* payload = payload_of(text);
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(payload->text, value);
        // A string literal alone: the same note.
        if (value.front() == '"') {
            EXPECT_EQ(base::json::quickly_accepted_literal(value, keep_last, form).value_or(false), payload->canonical);
        }
        if (payload->canonical) {
            ++canonical;
            EXPECT_EQ(value, written);
        } else {
            ++written_again;
        }
        // The same check and members without noting.
        ASSERT_TRUE(plain.read(text, keep_last));
        ASSERT_EQ(plain.members().size(), members.members().size());
        for (std::size_t m = 0; m < members.members().size(); ++m)
            EXPECT_EQ(plain.members()[m].text, members.members()[m].text);
        // The writer's own text.
        const auto* again = payload_of(line(written));
        ASSERT_NE(again, nullptr);
        if (!noisy) {
            EXPECT_TRUE(again->canonical) << written;
        } else if (again->canonical) {
            EXPECT_EQ(written, base::json::write_sorted(base::json::read(written, keep_last).value()).value());
        }
    }
    // Both ways came up often.
    EXPECT_GT(canonical, 2000u);
    EXPECT_GT(written_again, 2000u);
}

}  // namespace
