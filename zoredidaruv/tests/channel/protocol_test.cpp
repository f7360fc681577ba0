// Decoding the debug server's events: each layout, each primitive's checks
// and the bounds on counts, strings and variable trees.

#include "zoredidaruv/src/debugger/protocol.hpp"
#include "zoredidaruv/tests/channel/payloads.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <optional>
#include <random>

namespace protocol_test {
namespace {

namespace dbg = zoredidaruv::debugger;
namespace protocol = zoredidaruv::debugger::protocol;
using channel_test::PayloadBuilder;
using P = PayloadBuilder;

constexpr double kVersion = 7.60001;

std::string outcome(const dbg::Result<protocol::NativeEvent>& r) {
    if (!r) return std::string(zezuz::error::to_string(r.error().category())) + ": " + r.error().display();
    return std::string(protocol::kind_name(protocol::kind_of(*r)));
}

dbg::Result<protocol::NativeEvent> decode(std::uint32_t kind, const P& p, double version = kVersion) {
    return protocol::decode_event(p.frame(kind), version);
}

P stack_rows(std::uint32_t count) {
    P p;
    p.num(count);
    for (std::uint32_t i = 0; i < count; ++i) p.str(u"").str(u"").str(u"").num(0).str(u"").str(u"").num(0).num(0);
    return p;
}

P views(std::uint32_t kind, std::uint32_t lines, std::u16string_view program = u"PGM") {
    P p;
    p.num(0).num(1).str(program).str(u"LIB").num(kind).num(1).str(u"MOD").num(1);
    p.str(u"VIEW1").num(1).num(lines).flag(true).str(u"Source view").num(0x60001).no_message();
    return p;
}

P source(std::uint32_t start, std::uint32_t end, std::uint32_t limit, bool utf16 = true) {
    P p;
    p.str(u"VIEW1").flag(utf16).str(u"a\nb").num(start).num(end).num(limit).no_message();
    return p;
}

// A chain of nested nodes `depth` levels below one top-level node, in a variables event.
P chain(std::uint32_t depth) {
    P p;
    p.num(0).num(0).num(1);
    for (std::uint32_t i = 0; i < depth; ++i) p.node_header().num(1);
    p.leaf();
    p.no_message();
    return p;
}

// `trees` top-level nodes with `children` leaves each, in a variables event.
P forest(std::uint32_t trees, std::uint32_t children) {
    P p;
    p.num(0).num(0).num(trees);
    for (std::uint32_t t = 0; t < trees; ++t) {
        p.str(u"").num(0).str(u"").str(u"").num(0).str(u"").str(u"").num(children);
        for (std::uint32_t c = 0; c < children; ++c) p.empty_leaf();
    }
    p.no_message();
    return p;
}

TEST(NativeEvents, LayoutsAndTheirChecks) {
    struct Case {
        std::string name;
        std::uint32_t kind;
        P payload;
        std::string expected;
        double version = kVersion;
    };
    const std::string truncated = "Protocol: truncated debugger event payload";
    const std::string bad_count = "Protocol: invalid debugger collection count";
    const std::string bad_name = "Protocol: invalid native debugger object name";
    const std::string range = "Protocol: invalid debugger source line range";
    const std::string tree = "Protocol: debugger variable tree exceeds its limit";
    P trailing = P().num(3);
    trailing.raw_bytes({0});
    P four_byte_true = P();
    four_byte_true.raw_bytes({1, 0, 0, 0});
    P big_count = P().num(16385);
    big_count.raw_bytes(std::vector<std::uint8_t>(16385 * 48, 0));
    P short_rows = stack_rows(3);
    P short_by_one = P().num(3);
    short_by_one.raw_bytes(std::vector<std::uint8_t>(95, 0));
    const std::vector<Case> cases = {
        {"version 7.1 refused", 1501, P().num(1), "Unsupported: unverified active debugger data version", 7.1},
        {"version 7.1 refused for any kind", 1600, P(), "Unsupported: unverified active debugger data version", 7.1},
        {"version NaN refused", 1501, P().num(1), "Unsupported: unverified active debugger data version",
         std::numeric_limits<double>::quiet_NaN()},
        {"version 7.2", 1501, P().num(1), "ended", 7.2},
        {"version 7.6", 1501, P().num(1), "ended", 7.6},
        {"version above 7.60001 refused", 1501, P().num(1), "Unsupported: unverified active debugger data version",
         7.600011},
        {"unlisted kind 1503", 1503, P().num(1).num(2), "other"},
        {"kind outside the range", 1600, P().num(1), "other"},
        {"a trailing byte", 1501, trailing, "Protocol: unexpected trailing debugger event fields"},
        {"short number", 1501, P(), truncated},
        {"boolean 2", 1516, P().num(2), "Protocol: invalid debugger boolean"},
        {"boolean in little-endian", 1516, four_byte_true, "Protocol: invalid debugger boolean"},
        {"boolean true", 1516, P().num(1), "completed"},
        {"count over 16384", 1510, big_count, bad_count},
        {"count above what is left", 1509, short_by_one, bad_count},
        {"count that just fits", 1509, short_rows, "stack"},
        {"count with the top bit", 1509, P().num(0x8000'0001u), bad_count},
        {"string of 4096 bytes", 1507, P().str(std::u16string(2048, u'x')).no_message(), "console"},
        {"string of 4098 bytes", 1507, P().str(std::u16string(2049, u'x')).no_message(),
         "Protocol: oversized debugger metadata string"},
        {"string of odd length", 1507, P().field({0, 0x41, 0}).no_message(),
         "Protocol: invalid UTF-16BE debugger event string"},
        {"field length with the top bit", 1507, P().num(0x8000'0000u),
         "Protocol: negative debugger event field length"},
        {"field longer than the payload", 1507, P().num(10).num(0), truncated},
        {"object name of 10 characters", 1502, views(0, 5, u"ABCDEFGHIJ"), "programViews"},
        {"object name of 11 characters", 1502, views(0, 5, u"ABCDEFGHIJK"), bad_name},
        {"object name with U+0085", 1502, views(0, 5, u"A\u0085"), bad_name},
        {"object name with a control", 1502, views(0, 5, u"A\u0001"), bad_name},
        {"empty object name", 1502, views(0, 5, u""), "programViews"},
        {"program kind 2", 1502, views(2, 5), "Unsupported: only classic ILE PGM/SRVPGM views are implemented"},
        {"negative line count", 1502, views(1, 0x8000'0000u), "Protocol: negative compiled view line count"},
        {"source range (5, 0, 3)", 1504, source(5, 0, 3), "source"},
        {"source range (5, 4, 10)", 1504, source(5, 4, 10), range},
        {"source range (1, 10, 10)", 1504, source(1, 10, 10), "source"},
        {"source range (0, 0, 0)", 1504, source(0, 0, 0), "source"},
        {"source range negative", 1504, source(0x8000'0000u, 0, 0), range},
        {"source range beyond its limit", 1504, source(1, 11, 10), range},
        {"legacy source encoding", 1504, source(1, 1, 1, false),
         "Unsupported: debugger returned an unrequested legacy source encoding"},
        {"source text not UTF-16", 1504, P().str(u"V").flag(true).field({0xDC, 0x00}).num(0).num(0).num(0).no_message(),
         "Protocol: invalid compiled Unicode source text"},
        {"tree 16 levels deep", 1514, chain(16), "variables"},
        {"tree 17 levels deep", 1514, chain(17), tree},
        {"4096 nodes over 16 trees", 1514, forest(16, 255), "variables"},
        {"4097 nodes over 17 trees", 1514, forest(17, 240), tree},
        {"monitors", 1511, P().num(1).num(2).num(1).leaf(u"5").no_message(), "monitors"},
        {"variableModified", 1513, P().num(1).num(2).leaf(u"5").message(u"CPF0001", 30), "variableModified"},
        {"locals without a message", 1508, P().str(u"V").num(1).num(2).num(3).num(1).leaf(u"5"), "locals"},
        {"information", 1521, P().num(4).str(u"note"), "information"},
        {"heartbeat", 1534, P().num(7), "heartbeat"},
        {"ended", 1501, P().num(1), "ended"},
        {"breakpoints", 1505, P().num(1).num(1).str(u"A").num(1).num(2).num(3).str(u"B").str(u"C").no_message(),
         "breakpoints"},
        {"breakpoints row cut", 1505, P().num(1).num(1).str(u"A").num(1).num(2).num(3).str(u"B"), truncated},
        {"message present", 1507, P().str(u"x").message(u"CPF1234", 40), "console"},
        {"message flag 2", 1507, P().str(u"x").num(2), "Protocol: invalid debugger boolean"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(decode(c.kind, c.payload, c.version)), c.expected) << c.name;
        // The same payload only viewed (as the reader decodes a frame in its
        // read-ahead): the same outcome, and an `other` event keeps the
        // payload's bytes in a copy of its own.
        const auto frame = c.payload.frame(c.kind);
        const auto viewed = protocol::decode_event(c.kind, frame.payload.span(), c.version);
        EXPECT_EQ(outcome(viewed), c.expected) << c.name << " (viewed)";
        if (const auto* other = viewed ? std::get_if<protocol::OtherEvent>(&*viewed) : nullptr) {
            EXPECT_EQ(other->kind, c.kind) << c.name;
            EXPECT_TRUE(std::ranges::equal(other->payload.span(), frame.payload.span())) << c.name;
            EXPECT_NE(other->payload.data(), frame.payload.data()) << c.name;
        }
    }
}

// A receipt of `kind` (monitors, a variable change, Locals, array elements)
// numbered 1 and 2, of `trees` structures of `fields` leaves each, the first
// structure of type 99.
P structures(std::uint32_t kind, std::uint32_t trees, std::uint32_t fields) {
    P p;
    if (kind == 1508) p.str(u"V").num(1).num(2).num(3);
    else p.num(1).num(2);
    if (kind != 1513) p.num(trees);
    for (std::uint32_t t = 0; t < trees; ++t) {
        p.node_header(u"", t == 0 ? 99 : 0).num(fields);
        for (std::uint32_t f = 0; f < fields; ++f) p.leaf(u"5");
    }
    if (kind != 1508) p.no_message();
    return p;
}

// A monitor or variable change receipt whose tree breaches the limit is
// handed on with what tells which read it answers, read before the breach;
// nothing after the breach is read. Any other fault of it, and any other
// receipt over the limit, stays an error.
TEST(NativeEvents, AReceiptOverTheTreeLimit) {
    const auto described = [](const dbg::Result<protocol::NativeEvent>& r) {
        const auto* over = r ? std::get_if<protocol::OversizedTreeEvent>(&*r) : nullptr;
        if (!over) return outcome(r);
        const auto& first = over->first;
        EXPECT_TRUE(first.value.empty() && first.bounds.empty() && first.children.empty());
        return "over the limit: " + std::to_string(over->kind) + " " + std::to_string(over->number1) + " " +
               std::to_string(over->number2) + ", " + std::to_string(over->count) + " top-level, the first " +
               std::string(first.descriptor_text.view()) + " " + std::to_string(first.descriptor_number) + " " +
               std::string(first.name.view()) + " " + std::string(first.expression.view()) + " " +
               std::to_string(first.type_code);
    };
    const std::string limit = "Protocol: debugger variable tree exceeds its limit";
    // 5,000 fields of which only the first 4,100 came: read no further than the breach.
    P cut;
    cut.num(1).num(2).num(1).node_header(u"", 99).num(5000);
    for (int f = 0; f < 4100; ++f) cut.leaf(u"5");
    // A fault in the tree before the breach.
    P bad_leaf;
    bad_leaf.num(1).num(2).num(1).node_header(u"", 99).num(5000);
    for (int f = 0; f < 5000; ++f) {
        if (f == 100) bad_leaf.field({0, 0x41, 0}).num(1).str(u"NAME").str(u"EXPR").num(0).str(u"5").str(u"").num(0);
        else bad_leaf.leaf(u"5");
    }
    bad_leaf.no_message();
    P deep;
    deep.num(1).num(2).num(1);
    for (int level = 0; level < 17; ++level) deep.node_header(u"", level == 0 ? 99 : 0).num(1);
    deep.leaf().no_message();
    struct Case {
        const char* what;
        std::uint32_t kind;
        P payload;
        std::string expected;
    };
    const Case cases[] = {
        {"monitors of 4,096 nodes", 1511, structures(1511, 1, 4095), "monitors"},
        {"monitors of a structure of 5,000 fields", 1511, structures(1511, 1, 5000),
         "over the limit: 1511 1 2, 1 top-level, the first D 1 NAME EXPR 99"},
        {"monitors of 17 structures, 4,097 nodes", 1511, structures(1511, 17, 240),
         "over the limit: 1511 1 2, 17 top-level, the first D 1 NAME EXPR 99"},
        {"monitors 17 levels deep", 1511, deep, "over the limit: 1511 1 2, 1 top-level, the first D 1 NAME EXPR 99"},
        {"monitors cut off after the breach", 1511, cut,
         "over the limit: 1511 1 2, 1 top-level, the first D 1 NAME EXPR 99"},
        {"monitors with a fault before the breach", 1511, bad_leaf, "Protocol: invalid UTF-16BE debugger event string"},
        {"a variable change of 4,096 nodes", 1513, structures(1513, 1, 4095), "variableModified"},
        {"a variable change of a structure of 5,000 fields", 1513, structures(1513, 1, 5000),
         "over the limit: 1513 1 2, 1 top-level, the first D 1 NAME EXPR 99"},
        {"array elements of a structure of 5,000 fields", 1514, structures(1514, 1, 5000), limit},
        {"Locals of a structure of 5,000 fields", 1508, structures(1508, 1, 5000), limit},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(described(decode(c.kind, c.payload)), c.expected) << c.what;
        const auto frame = c.payload.frame(c.kind);
        EXPECT_EQ(described(protocol::decode_event(c.kind, frame.payload.span(), kVersion)), c.expected)
            << c.what << " (viewed)";
    }
    // Of the kind of its receipt.
    EXPECT_EQ(outcome(decode(1511, structures(1511, 1, 5000))), "monitors");
    EXPECT_EQ(outcome(decode(1513, structures(1513, 1, 5000))), "variableModified");
}

TEST(NativeEvents, KeptFields) {
    // started: the fourth string and the three numbers after the job are read, not kept.
    auto started = decode(1500, P().str(u"MYLIB")
                                    .str(u"MYPGM")
                                    .num(1)
                                    .str(u"anything \u00e9")
                                    .str(u"123456/QUSER/DBG")
                                    .num(1)
                                    .num(2)
                                    .num(3)
                                    .flag(true)
                                    .message(u"CPF1124", 0));
    ASSERT_TRUE(started) << outcome(started);
    const auto& s = std::get<protocol::StartedEvent>(*started);
    EXPECT_EQ(s.library, "MYLIB");
    EXPECT_EQ(s.program, "MYPGM");
    EXPECT_EQ(s.program_kind, 1u);
    EXPECT_EQ(s.job, "123456/QUSER/DBG");
    EXPECT_TRUE(s.affirmative);
    ASSERT_TRUE(s.message);
    EXPECT_EQ(s.message->message_id, "CPF1124");
    EXPECT_EQ(s.message->message_file, "QCPFMSG");
    EXPECT_EQ(s.message->message_file_library, "QSYS");
    EXPECT_EQ(std::vector<std::uint8_t>(s.message->replacement_data.begin(), s.message->replacement_data.end()),
              (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(s.message->severity, 0u);

    // context: each optional field exactly when its boolean says so.
    auto context = decode(1506, P().str(u"")
                                    .num(0xFFFF'FFFFu)
                                    .num(0x40)
                                    .num(0)
                                    .flag(true)
                                    .num(1)
                                    .flag(false)
                                    .flag(true)
                                    .str(u"MOD")
                                    .no_message());
    ASSERT_TRUE(context) << outcome(context);
    const auto& x = std::get<protocol::ContextEvent>(*context);
    EXPECT_EQ(x.line, 0xFFFF'FFFFu);
    EXPECT_EQ(x.mask, 0x40u);
    EXPECT_EQ(x.program_type, 1u);
    EXPECT_FALSE(x.program);
    EXPECT_EQ(x.module, "MOD");
    EXPECT_FALSE(x.message);

    // programViews: one row per view, flattened in wire order.
    P two;
    two.num(0).num(1).str(u"PGM").str(u"LIB").num(1).num(2);
    two.str(u"M1").num(1).str(u"V1").num(1).num(10).flag(true).str(u"Listing").num(0x60001);
    two.str(u"M2").num(1).str(u"V2").num(2).num(20).flag(false).str(u"Source").num(3);
    two.no_message();
    auto views_event = decode(1502, two);
    ASSERT_TRUE(views_event) << outcome(views_event);
    const auto& rows = std::get<protocol::ProgramViewsEvent>(*views_event).rows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (protocol::ProgramViewRow{"PGM", "LIB", "M1", "V1", "Listing", 1, 1, 10, 0x60001, true}));
    EXPECT_EQ(rows[1], (protocol::ProgramViewRow{"PGM", "LIB", "M2", "V2", "Source", 1, 2, 20, 3, false}));

    // stack and threads rows by meaning.
    auto stack = decode(1509, P().num(1).str(u"L").str(u"P").str(u"M").num(1).str(u"V").str(u"proc").num(12).num(5));
    ASSERT_TRUE(stack) << outcome(stack);
    EXPECT_EQ(std::get<protocol::StackEvent>(*stack).rows.at(0),
              (protocol::StackRow{"L", "P", "M", 1, "V", "proc", 12, 5}));
    auto threads = decode(1510, P().num(1)
                                    .str(u"T1")
                                    .num(1)
                                    .flag(true)
                                    .flag(true)
                                    .flag(false)
                                    .str(u"L")
                                    .str(u"P")
                                    .str(u"M")
                                    .num(0)
                                    .str(u"V")
                                    .num(12)
                                    .num(5));
    ASSERT_TRUE(threads) << outcome(threads);
    EXPECT_EQ(std::get<protocol::ThreadsEvent>(*threads).rows.at(0),
              (protocol::ThreadRow{"T1", 1, true, true, false, "L", "P", "M", 0, "V", 12, 5}));

    // A variable node's fields in wire order.
    auto modified = decode(1513, P().num(1)
                                     .num(2)
                                     .str(u"desc")
                                     .num(7)
                                     .str(u"COUNT")
                                     .str(u"COUNT")
                                     .num(14)
                                     .str(u"3")
                                     .str(u"1..10")
                                     .num(0)
                                     .no_message());
    ASSERT_TRUE(modified) << outcome(modified);
    EXPECT_EQ(std::get<protocol::VariableModifiedEvent>(*modified).node,
              (protocol::VariableNode{"desc", 7, "COUNT", "COUNT", 14, "3", "1..10", {}}));

    // other: the frame as it came.
    auto other = decode(1503, P().num(0xDEADBEEF));
    ASSERT_TRUE(other);
    const auto& o = std::get<protocol::OtherEvent>(*other);
    EXPECT_EQ(o.kind, 1503u);
    EXPECT_EQ(std::vector<std::uint8_t>(o.payload.begin(), o.payload.end()),
              (std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
}

// Texts are read four characters at a time while they are ASCII: one
// character beyond ASCII (a high byte set, a low byte from 0x80, a pair of
// surrogates) at every place of a text of every length up to nine is read
// as the same UTF-8, and a lone surrogate at every place is refused.
TEST(NativeEvents, TextsWithOneCharacterBeyondAsciiAnywhere) {
    struct Other {
        std::u16string unit;
        std::string utf8;
    };
    const std::vector<Other> others = {{u"\u00e9", "\xC3\xA9"}, {u"\u0080", "\xC2\x80"}, {u"\u0141", "\xC5\x81"},
                                       {u"\u20ac", "\xE2\x82\xAC"}, {u"\U0001F600", "\xF0\x9F\x98\x80"}};
    const std::u16string ascii = u"ABCDEFGH\u007f";
    const std::string ascii8 = "ABCDEFGH\x7f";
    for (std::size_t length = 0; length <= ascii.size(); ++length) {
        auto plain = decode(1507, P().str(ascii.substr(0, length)).no_message());
        ASSERT_TRUE(plain) << outcome(plain);
        EXPECT_EQ(std::get<protocol::ConsoleEvent>(*plain).text, ascii8.substr(0, length));
        for (std::size_t at = 0; at < length; ++at) {
            SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(at));
            for (const auto& other : others) {
                auto text = ascii.substr(0, length);
                text.replace(at, 1, other.unit);
                auto expected = ascii8.substr(0, length);
                expected.replace(at, 1, other.utf8);
                auto event = decode(1507, P().str(text).no_message());
                ASSERT_TRUE(event) << outcome(event);
                EXPECT_EQ(std::get<protocol::ConsoleEvent>(*event).text, expected);
            }
            auto lone = ascii.substr(0, length);
            lone[at] = u'\xd800';
            EXPECT_EQ(outcome(decode(1507, P().str(lone).no_message())),
                      "Protocol: invalid UTF-16BE debugger event string");
        }
    }
}

// A node's fields are read straight from the bytes while every field is
// there and ASCII; anything else is read again field by field. Each text of
// a node (the child's of a parent too) beyond ASCII, odd, oversized or with
// the length's top bit, a count over what is left, and the payload cut at
// every byte: the same node or the same error as the field-by-field read.
TEST(NativeEvents, NodesReadDirectlyOrFieldByFieldAlike) {
    const std::string truncated = "Protocol: truncated debugger event payload";
    // The five texts of a node in wire order, each replaced in turn.
    const std::u16string texts[] = {u"VIEW", u"(7)", u"ARR(7)", u"42", u"1..3"};
    struct Variant {
        std::string name;
        std::vector<std::uint8_t> field;  // the text field's bytes after its length
        std::optional<std::uint32_t> length;  // a length other than the field's size
        std::string expected;                 // the text read, or the error
        bool error = false;
    };
    const std::vector<Variant> variants = {
        {"beyond ASCII", {0x00, 0xE9, 0x00, 0x41}, std::nullopt, "\xC3\xA9" "A"},
        {"a surrogate pair", {0xD8, 0x3D, 0xDE, 0x00}, std::nullopt, "\xF0\x9F\x98\x80"},
        {"odd", {0x00, 0x41, 0x00}, std::nullopt, "Protocol: invalid UTF-16BE debugger event string", true},
        {"oversized", std::vector<std::uint8_t>(4098, 0x41), std::nullopt,
         "Protocol: oversized debugger metadata string", true},
        {"the length's top bit", {}, 0x8000'0002u, "Protocol: negative debugger event field length", true},
        {"longer than the payload", {}, 0x10000u, truncated, true},
    };
    const auto node_with = [&](P& p, int replaced, const Variant* variant, std::uint32_t children) {
        for (int i = 0; i < 5; ++i) {
            if (i == replaced) {
                p.num(variant->length.value_or(static_cast<std::uint32_t>(variant->field.size())));
                p.raw_bytes(variant->field);
            } else {
                p.str(texts[i]);
            }
            if (i == 0) p.num(7);
            if (i == 2) p.num(children ? 14 : 7);  // an array holds its elements
        }
        p.num(children);
    };
    // A parent of one child; the variant in the child's text or the parent's.
    for (const bool in_child : {false, true}) {
        for (int replaced = 0; replaced < 5; ++replaced) {
            for (const auto& variant : variants) {
                SCOPED_TRACE(variant.name + " in text " + std::to_string(replaced) + (in_child ? " of the child" : ""));
                P p;
                p.num(1).num(0).num(1);
                node_with(p, in_child ? -1 : replaced, &variant, 1);
                node_with(p, in_child ? replaced : -1, &variant, 0);
                p.no_message();
                auto event = decode(1514, p);
                if (variant.error) {
                    EXPECT_EQ(outcome(event), variant.expected);
                    continue;
                }
                ASSERT_TRUE(event) << outcome(event);
                protocol::unpack_window(std::get<protocol::VariablesEvent>(*event));
                const auto& parent = std::get<protocol::VariablesEvent>(*event).nodes.at(0);
                const auto& node = in_child ? parent.children.at(0) : parent;
                const protocol::NodeText* read[] = {&node.descriptor_text, &node.name, &node.expression, &node.value,
                                             &node.bounds};
                EXPECT_EQ(*read[replaced], variant.expected);
                const auto& other = in_child ? parent : parent.children.at(0);
                EXPECT_EQ(other.name, "(7)");
                EXPECT_EQ(other.value, "42");
            }
        }
    }
    // All of it ASCII: the nodes as written, then the same payload cut at every byte.
    P whole;
    whole.num(1).num(0).num(1);
    node_with(whole, -1, nullptr, 1);
    node_with(whole, -1, nullptr, 0);
    whole.no_message();
    auto event = decode(1514, whole);
    ASSERT_TRUE(event) << outcome(event);
    protocol::unpack_window(std::get<protocol::VariablesEvent>(*event));
    const protocol::VariableNode child{"VIEW", 7, "(7)", "ARR(7)", 7, "42", "1..3", {}};
    auto parent = child;
    parent.type_code = 14;
    parent.children = {child};
    EXPECT_EQ(std::get<protocol::VariablesEvent>(*event).nodes, std::vector<protocol::VariableNode>{parent});
    // Cut: a count over what is left where fewer than 32 bytes follow the
    // top-level count or the parent's, truncated anywhere else.
    const std::size_t fields = (whole.size() - 16) / 2;  // each node's, up to its child count
    const std::string bad_count = "Protocol: invalid debugger collection count";
    for (std::size_t cut = 12; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        P part;
        part.raw_bytes(std::vector<std::uint8_t>(whole.bytes().begin(), whole.bytes().begin() + cut));
        const std::size_t left = cut - 12;
        const bool over = left < 32 || (left >= fields && left - fields < 32);
        EXPECT_EQ(outcome(decode(1514, part)), over ? bad_count : truncated);
    }
    // A child count over what is left after the parent's fields.
    P over;
    over.num(1).num(0).num(1);
    node_with(over, -1, nullptr, 3);  // the 74 bytes left hold at most two nodes
    node_with(over, -1, nullptr, 0);
    over.no_message();
    EXPECT_EQ(outcome(decode(1514, over)), bad_count);
}

// The texts of a window's elements are read sixteen characters at a time
// while enough of the payload follows them, and otherwise as any text: a
// text of every length up to seventeen (with each character beyond ASCII at
// every place, and none) reads the same either way, as the first element's
// name (far from the payload's end) and as the last element's value (near
// it).
TEST(NativeEvents, ElementTextsOfEveryShortLengthFarFromAndNearTheEnd) {
    struct Other {
        std::u16string unit;
        std::string utf8;
    };
    const std::vector<Other> others = {{u"\u00e9", "\xC3\xA9"}, {u"\u0080", "\xC2\x80"}, {u"\u0141", "\xC5\x81"},
                                       {u"\u0100", "\xC4\x80"}, {u"\U0001F600", "\xF0\x9F\x98\x80"}};
    const std::u16string ascii = u"ABCDEFGHIJKLMNOP\u007f";
    const std::string ascii8 = "ABCDEFGHIJKLMNOP\x7f";
    const auto check = [&](const std::u16string& text, const std::string& expected) {
        P p;
        p.num(1).num(0).num(1);
        p.str(u"VIEW").num(7).str(u"ARR").str(u"ARR").num(14).str(u"").str(u"1..2").num(2);
        p.str(u"VIEW").num(7).str(text).str(u"ARR(1)").num(7).str(u"1").str(u"").num(0);
        p.str(u"VIEW").num(7).str(u"(2)").str(u"ARR(2)").num(7).str(text).str(u"").num(0);
        p.no_message();
        auto event = decode(1514, p);
        ASSERT_TRUE(event) << outcome(event);
        protocol::unpack_window(std::get<protocol::VariablesEvent>(*event));
        const auto& elements = std::get<protocol::VariablesEvent>(*event).nodes.at(0).children;
        ASSERT_EQ(elements.size(), 2u);
        EXPECT_EQ(elements[0].name, expected);
        EXPECT_EQ(elements[0].expression, "ARR(1)");
        EXPECT_EQ(elements[0].value, "1");
        EXPECT_EQ(elements[1].name, "(2)");
        EXPECT_EQ(elements[1].value, expected);
    };
    for (std::size_t length = 0; length <= ascii.size(); ++length) {
        SCOPED_TRACE(length);
        check(ascii.substr(0, length), ascii8.substr(0, length));
        for (std::size_t at = 0; at < length; ++at) {
            SCOPED_TRACE(at);
            for (const auto& other : others) {
                auto text = ascii.substr(0, length);
                text.replace(at, 1, other.unit);
                auto expected = ascii8.substr(0, length);
                expected.replace(at, 1, other.utf8);
                check(text, expected);
            }
        }
    }
}

TEST(NativeEvents, KindNames) {
    const std::vector<std::string> expected = {
        "none",         "started", "ended",     "information", "console",   "heartbeat",
        "programViews", "source",  "context",   "breakpoints", "variables", "variableModified",
        "monitors",     "threads", "completed", "stack",       "locals",    "other"};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(protocol::kind_name(static_cast<protocol::NativeEventKind>(i)), expected[i]);
}

// A window whose elements are all leaves with plain ASCII texts and one
// descriptor and bounds is kept narrow (its elements' names, expressions and
// values found in its texts); unpacked, or for any other window read as
// nodes, it is the nodes that were written. Random windows, with now and
// then a text that is not plain (a quote, a backslash, a control character,
// a character beyond ASCII) in any of the five texts, an element with a
// child, or an element whose descriptor text, number or bounds is not the
// others'.
TEST(NativeEvents, AWindowOfPlainLeavesIsKeptNarrowAndUnpacksToItsNodes) {
    std::mt19937 random(20261231);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    struct Char {
        char16_t unit;
        std::string utf8;
        bool plain;
    };
    const std::vector<Char> odd = {{u'"', "\"", false}, {u'\\', "\\", false}, {u'\x1f', "\x1f", false},
                                   {u'\x7f', "\x7f", true}, {u'\u00e9', "\xC3\xA9", false}};
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const bool rare = round % 3 == 0;
        bool plain = true;
        const auto text = [&](std::u16string& wire, std::string& expected) {
            const std::size_t length = pick(4) == 0 ? pick(41) : pick(9);
            for (std::size_t i = 0; i < length; ++i) {
                if (rare && pick(400) == 0) {
                    const auto& c = odd[pick(odd.size())];
                    wire.push_back(c.unit);
                    expected += c.utf8;
                    plain = plain && c.plain;
                    continue;
                }
                const char c = static_cast<char>(' ' + 1 + pick(94));
                if (c == '"' || c == '\\') continue;
                wire.push_back(static_cast<char16_t>(c));
                expected.push_back(c);
            }
        };
        const std::size_t count = 1 + pick(round % 10 == 0 ? 300 : 20);
        P p;
        p.num(1).num(0).num(1);
        p.str(u"VIEW").num(7).str(u"ARR").str(u"ARR").num(14).str(u"").str(u"1..9").num(static_cast<std::uint32_t>(count));
        protocol::VariableNode parent{"VIEW", 7, "ARR", "ARR", 14, "", "1..9", {}};
        // The elements' descriptor text and number and bounds: one for all,
        // in some rounds one element's another.
        std::u16string shared_wire[2];
        std::string shared[2];
        for (int t = 0; t < 2; ++t) text(shared_wire[t], shared[t]);
        const auto shared_number = static_cast<std::uint32_t>(pick(1000));
        const std::size_t other_at = round % 4 == 1 ? pick(count) : count;
        const std::size_t other_field = pick(3);
        for (std::size_t i = 0; i < count; ++i) {
            std::u16string wire[5] = {shared_wire[0], {}, {}, {}, shared_wire[1]};
            std::string expected[5] = {shared[0], {}, {}, {}, shared[1]};
            for (int t = 1; t < 4; ++t) text(wire[t], expected[t]);
            auto number = shared_number;
            if (i == other_at) {
                if (other_field == 2) {
                    ++number;
                } else {
                    // Another text, or the same one a character longer.
                    const char16_t c = pick(2) == 0 ? u'x' : static_cast<char16_t>(u'a' + pick(26));
                    auto& w = wire[other_field == 0 ? 0 : 4];
                    auto& e = expected[other_field == 0 ? 0 : 4];
                    if (w.empty() || pick(2) == 0) {
                        w.push_back(c);
                        e.push_back(static_cast<char>(c));
                    } else {
                        w[w.size() - 1] = w.back() == u'x' ? u'y' : u'x';
                        e[e.size() - 1] = static_cast<char>(w.back());
                    }
                }
                plain = plain && count == 1;  // a window of one has no other element
            }
            const auto type = static_cast<std::uint32_t>(pick(40));
            const bool child = rare && pick(200) == 0;
            plain = plain && !child;
            p.str(wire[0]).num(number).str(wire[1]).str(wire[2]).num(type).str(wire[3]).str(wire[4]);
            protocol::VariableNode node{expected[0], number, expected[1], expected[2], type,
                                        expected[3], expected[4], {}};
            if (child) {
                p.num(1).str(u"D").num(1).str(u"F").str(u"").num(7).str(u"1").str(u"").num(0);
                node.children.push_back(protocol::VariableNode{"D", 1, "F", "", 7, "1", "", {}});
            } else {
                p.num(0);
            }
            parent.children.push_back(std::move(node));
        }
        p.no_message();
        auto event = decode(1514, p);
        ASSERT_TRUE(event) << outcome(event);
        auto& window = std::get<protocol::VariablesEvent>(*event);
        ASSERT_EQ(window.packed != nullptr, plain);
        if (window.packed) {
            const auto& packed = *window.packed;
            EXPECT_TRUE(window.nodes.at(0).children.empty());
            ASSERT_EQ(packed.size(), count);
            std::uint64_t text_bytes = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const auto& leaf = packed[i];
                const auto& node = parent.children[i];
                EXPECT_EQ(packed.name(leaf), node.name);
                EXPECT_EQ(packed.expression(leaf), node.expression);
                EXPECT_EQ(packed.value(leaf), node.value);
                EXPECT_EQ(leaf.type_code, node.type_code);
                EXPECT_EQ(packed.descriptor_text, node.descriptor_text);
                EXPECT_EQ(packed.descriptor_number, node.descriptor_number);
                EXPECT_EQ(packed.bounds, node.bounds);
                text_bytes += node.descriptor_text.size() + node.name.size() + node.expression.size() +
                              node.value.size() + node.bounds.size();
            }
            EXPECT_EQ(packed.text_bytes, text_bytes);
        }
        protocol::unpack_window(window);
        EXPECT_FALSE(window.packed);
        EXPECT_EQ(window.nodes, std::vector<protocol::VariableNode>{parent});
    }
}

// The narrow index holds 16-bit offsets: a window whose names, expressions
// and values take up to 65,535 bytes is kept narrow, one over it is read as
// nodes; both unpack to the nodes written. Each element's texts near the
// largest the decoder takes (4,096 bytes).
TEST(NativeEvents, AWindowPastTheNarrowIndexIsReadAsNodes) {
    for (const std::size_t total : {std::size_t{65535}, std::size_t{65536}, std::size_t{70000}}) {
        SCOPED_TRACE(total);
        P p;
        p.num(1).num(0).num(1);
        const std::size_t per_element = 3 * 2000;
        const std::size_t count = (total + per_element - 1) / per_element;
        p.str(u"VIEW").num(7).str(u"ARR").str(u"ARR").num(14).str(u"").str(u"1..9").num(static_cast<std::uint32_t>(count));
        protocol::VariableNode parent{"VIEW", 7, "ARR", "ARR", 14, "", "1..9", {}};
        std::size_t left = total;
        for (std::size_t i = 0; i < count; ++i) {
            std::string texts[3];
            for (auto& t : texts) {
                const std::size_t n = std::min<std::size_t>(left, 2000);
                t.assign(n, static_cast<char>('a' + i % 26));
                left -= n;
            }
            const auto u16 = [](const std::string& t) { return std::u16string(t.begin(), t.end()); };
            p.str(u"VIEW").num(9).str(u16(texts[0])).str(u16(texts[1])).num(7).str(u16(texts[2])).str(u"").num(0);
            parent.children.push_back(protocol::VariableNode{"VIEW", 9, texts[0], texts[1], 7, texts[2], "", {}});
        }
        p.no_message();
        auto event = decode(1514, p);
        ASSERT_TRUE(event) << outcome(event);
        auto& window = std::get<protocol::VariablesEvent>(*event);
        EXPECT_EQ(window.packed != nullptr, total <= protocol::PackedLeaves::kMaxBytes);
        protocol::unpack_window(window);
        EXPECT_EQ(window.nodes, std::vector<protocol::VariableNode>{parent});
    }
}

}  // namespace
}  // namespace protocol_test
