#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cmath>
#include <limits>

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
    EXPECT_EQ(base::json::plain_run_length(""), 0u);
    EXPECT_EQ(base::json::to_valid_utf8("abcdefgh\xE2\x82"), "abcdefgh\xEF\xBF\xBD");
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

}  // namespace
