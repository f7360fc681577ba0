// Locals handles, references, array pages and the page of variable objects.

#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/lazy.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/render.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/types.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"
#include "zoredidaruv/tests/channel/payloads.hpp"

#include "base/json/plain.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

namespace locals_test {
namespace {

namespace rl = zoredidaruv::debugger::dap::native::runtime::locals;
namespace rt = zoredidaruv::debugger::dap::native::runtime;
namespace message = zoredidaruv::debugger::dap::message;
namespace session = zoredidaruv::debugger::dap::session;
namespace json = boost::json;
namespace protocol = zoredidaruv::debugger::protocol;
using rl::LocalsNode;

LocalsNode node(std::string name, std::uint32_t type, std::string value = {}, std::vector<LocalsNode> children = {}) {
    LocalsNode n;
    n.descriptor_text = "LIB/PGM/MOD:SOURCE";
    n.descriptor_number = 12;
    n.name = name;
    n.expression = name;
    n.type_code = type;
    n.value = std::move(value);
    n.children = std::move(children);
    return n;
}

LocalsNode array(std::string name, std::int64_t low, std::int64_t high) {
    auto n = node(std::move(name), rl::kArrayType);
    n.bounds = std::to_string(low) + ".." + std::to_string(high);
    return n;
}

// Qty (INT32), Rec {A, B}, Arr(1..1000) lazy, Text; selected frame 5 through scope reference 100.
rl::LocalsSelection selection() {
    rl::LocalsSelection s;
    s.roots = std::vector<LocalsNode>{node("QTY", 7, "12"),
                                      node("REC", 13, "", {node("REC.A", 1, "x"), node("REC.B", 17, "1.50")}),
                                      array("ARR", 1, 1000), node("TEXT", 16, "hello")};
    s.snapshot = 77;
    s.selection = 5;
    s.locals_scope_reference = 100;
    s.scope_references = {{100, 5}};
    s.array_snapshot_stop = rl::SnapshotStop{"LIB/PGM/MOD:SOURCE", 12};
    return s;
}

// The page's rows as they are written, read back.
json::array rows_of(const rl::LocalsPage& page) {
    std::string text;
    if (!rl::write_page_rows(page, text)) return {};
    auto rows = base::json::read(text, base::json::ReadLimits{.max_bytes = 1 << 24, .max_depth = 8});
    EXPECT_TRUE(rows) << text;
    return rows && rows->is_array() ? std::move(rows->as_array()) : json::array();
}

std::string page_text(const zoredidaruv::debugger::Result<rl::LocalsPage>& page) {
    if (!page) return page.error().display();
    std::string text;
    for (const auto& row : rows_of(*page)) text += json::serialize(row) + "\n";
    for (const auto& pending : page->pending) text += "pending " + std::to_string(pending.position) + "\n";
    return text;
}

// An answer as its client reads it: a page's answer is written into its
// text (read back here), an error answer is a value.
json::object answer_read(const json::object& answer) {
    const auto parts = message::written_parts(answer);
    return parts ? message::read_written(*parts) : answer;
}

// The compact length of an answer numbered with the widest `seq`, as the
// general writer measures it.
std::uint64_t widest_length(const json::object& answer) {
    auto measured = answer_read(answer);
    measured["seq"] = message::kMaxSeq;
    return base::json::write(measured)->size();
}

// The rows the one-pass writer writes for a page of leaves, or none.
std::optional<std::string> leaf_rows(const rl::LocalsSelection& s, std::int32_t reference,
                                     const rl::VariablesArguments& arguments, rl::ClientFlags flags) {
    const auto page = rl::leaf_page(s, reference, arguments);
    if (!page) return std::nullopt;
    std::string text(page->room, '\0');
    const auto written = rl::put_leaf_page(text.data(), *page, flags);
    if (!written) return std::nullopt;
    text.resize(*written);
    return text;
}

TEST(LocalsPaging, ArgumentsAgainstArrayBounds) {
    struct Case {
        std::int32_t low;
        std::int32_t high;
        rl::VariablesArguments arguments;
        std::string outcome;  // "first..last", "none" or the refusal
    };
    const auto arguments = [](std::uint32_t start, std::optional<std::uint32_t> count,
                              rl::VariableFilter filter = rl::VariableFilter::None) {
        return rl::VariablesArguments{count, start, filter};
    };
    const std::vector<Case> cases = {
        {1, 1000, arguments(0, std::nullopt), "native array expansion requires pages of at most256 elements"},
        {1, 1000, arguments(0, 256), "1..256"},
        {1, 1000, arguments(990, 256), "991..1000"},
        {1, 1000, arguments(1000, 256), "none"},
        {1, 1000, arguments(5000, 256), "none"},
        {1, 1000, arguments(0, 256, rl::VariableFilter::Named), "none"},
        {0, 255, arguments(0, std::nullopt), "0..255"},
        {0, 256, arguments(0, std::nullopt), "native array expansion requires pages of at most256 elements"},
        {2147483391, 2147483646, arguments(0, 256), "2147483391..2147483646"},
        {-5, 5, arguments(3, 4), "-2..1"},
        {-2147483648, -2147483648 + 10, arguments(0, 11), "-2147483648..-2147483638"},
    };
    for (const auto& c : cases) {
        auto page = rl::next_array_page(c.low, c.high, c.arguments);
        std::string outcome;
        if (!page) outcome = page.error().display();
        else if (!*page) outcome = "none";
        else outcome = std::to_string((*page)->first) + ".." + std::to_string((*page)->second);
        EXPECT_EQ(outcome, c.outcome) << c.low << ".." << c.high << " start " << c.arguments.start;
    }
    EXPECT_EQ(rl::next_array_page(1, 10, arguments(0, 4))->value(), (std::pair{1, 4}));
}

TEST(LocalsPaging, BoundsTexts) {
    EXPECT_EQ(rl::parse_index_range(" 1..3 "), (std::pair{1, 3}));
    EXPECT_EQ(rl::parse_index_range("+1..-0"), std::nullopt);
    EXPECT_EQ(rl::parse_index_range("-3..+3"), (std::pair{-3, 3}));
    for (std::string_view text : {"3..1", "1..", "..3", "1 ..3", "1..2..3", "-2147483648..2147483647", "1..++2"})
        EXPECT_EQ(rl::parse_index_range(text), std::nullopt) << text;
    auto pointer = node("P", rl::kPointerType, "SPP:*NULL");
    pointer.bounds = "0..9";
    EXPECT_FALSE(rl::array_bounds_of(pointer));
    pointer.value = "(nil)";
    EXPECT_FALSE(rl::array_bounds_of(pointer));
    pointer.value = "SPP:0000";
    EXPECT_TRUE(rl::array_bounds_of(pointer));
    auto unnamed = array("A", 1, 2);
    unnamed.expression.clear();
    EXPECT_FALSE(rl::array_bounds_of(unnamed));
    unnamed.expression = std::string(2048, 'a');
    EXPECT_TRUE(rl::array_bounds_of(unnamed));
    unnamed.expression = std::string(2046, 'a') + "\xF0\x9F\x98\x80";  // 2,048 UTF-16 units
    EXPECT_TRUE(rl::array_bounds_of(unnamed));
    unnamed.expression += "a";
    EXPECT_FALSE(rl::array_bounds_of(unnamed));
}

TEST(LocalsReferences, ResolutionAndStaleness) {
    auto s = selection();
    s.locals_handles = {{200, rl::RootPath{{1}}}, {201, rl::RootPath{{2}}}, {202, rl::RootPath{{9}}},
                        {203, rl::IndexedRow{0}}, {204, rl::WindowPath{{0}, 3}}, {205, rl::RootPath{{}}}};
    const auto extent = [&](std::int32_t reference) {
        auto r = rl::resolve_locals_reference(s, reference);
        if (!r) return r.error().display();
        return std::to_string(r->count) + (r->indexed ? " indexed" : " named");
    };
    EXPECT_EQ(extent(100), "4 named");
    EXPECT_EQ(extent(200), "2 named");
    EXPECT_EQ(extent(201), "1000 indexed");
    EXPECT_EQ(extent(202), "stale native locals handle");
    EXPECT_EQ(extent(203), "indexed Locals unavailable");
    EXPECT_EQ(extent(204), "stale expanded array window");
    EXPECT_EQ(extent(205), "missing native locals path");
    EXPECT_EQ(extent(999), "stale Locals reference");
    s.array_snapshot_stop.reset();
    EXPECT_EQ(extent(203), "Locals reference belongs to a different snapshot");
    EXPECT_EQ(extent(201), "0 indexed");
    rl::reset_locals_tree(s);
    EXPECT_EQ(extent(100), "native Locals unavailable");
    EXPECT_EQ(extent(200), "stale Locals reference");
}

TEST(LocalsPage, RowsReferencesAndFlags) {
    auto s = selection();
    const rl::ClientFlags all{true, true};
    auto page = rl::expand_lazy_locals(s, 100, {}, all, 1 << 20);
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page_text(page),
              R"({"evaluateName":"QTY","indexedVariables":0,"name":"QTY","namedVariables":0,"type":"INT32","value":"12","variablesReference":0}
{"evaluateName":"REC","indexedVariables":0,"name":"REC","namedVariables":2,"type":"STRUCT","value":"","variablesReference":2147483647}
{"__zezuz":{"boundsPresent":true,"boundsValid":true,"evalNamePresent":true,"lazyArrayAvailable":true,"nativeChildCount":0,"nativeHighBound":1000,"nativeKind":14,"nativeLowBound":1},"evaluateName":"ARR","indexedVariables":1000,"name":"ARR","namedVariables":0,"type":"ARRAY","value":"","variablesReference":2147483647}
{"evaluateName":"TEXT","indexedVariables":0,"name":"TEXT","namedVariables":0,"type":"STRING","value":"hello","variablesReference":0}
pending 1
pending 2
)");
    // Recorded handles are reused: the same container gives the same references.
    s.locals_handles = {{300, rl::RootPath{{1}}}, {301, rl::RootPath{{2}}}};
    page = rl::expand_lazy_locals(s, 100, {}, {}, 1 << 20);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->pending.empty());
    const auto rows = rows_of(*page);
    EXPECT_EQ(rows.at(1).at("variablesReference").as_int64(), 300);
    EXPECT_FALSE(rows.at(0).as_object().contains("type"));
    EXPECT_FALSE(rows.at(0).as_object().contains("namedVariables"));
    // Filters that disagree with the container give an empty page.
    EXPECT_EQ(page_text(rl::expand_lazy_locals(s, 100, {std::nullopt, 0, rl::VariableFilter::Indexed}, {}, 1 << 20)), "");
    // A lazy array without its page, then with it.
    EXPECT_EQ(page_text(rl::expand_lazy_locals(s, 301, {256, 0}, {}, 1 << 20)), "native array window has not arrived");
    auto window = array("ARR", 1, 256);
    for (int i = 1; i <= 256; ++i) window.children.push_back(node("(" + std::to_string(i) + ")", 7, std::to_string(i)));
    s.locals_windows.emplace(0, rl::ExpandedArrayWindow{window, rl::RootPath{{2}}, 1, 256});
    page = rl::expand_lazy_locals(s, 301, {256, 0}, {}, 1 << 20);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rows.size(), 256u);
    EXPECT_EQ(rows_of(*page).at(255).at("value"), "256");
    // The budget counts each row's compact text and a separator.
    EXPECT_EQ(page_text(rl::expand_lazy_locals(s, 301, {256, 0}, {}, 300)), "native Locals response budget exceeded");
}

TEST(LocalsPage, HandleBudget) {
    auto s = selection();
    for (std::int32_t i = 0; i < 4095; ++i) s.locals_handles.emplace(1000 + i, rl::RootPath{{0, std::uint64_t(i)}});
    // REC is new: the 4,096th handle is accepted, ARR the 4,097th is not.
    EXPECT_EQ(page_text(rl::expand_lazy_locals(s, 100, {}, {}, 1 << 20)), "native Locals handle budget exceeded");
    EXPECT_EQ(rl::expand_lazy_locals(s, 100, {2, 0}, {}, 1 << 20)->pending.size(), 1u);
}

// A page counts each row's written length and a separator as it builds
// the row (the count the response budget and the message limit are checked
// with), and writes its rows as the session's sorted encoding writes the
// same values: rows with escapes, text beyond ASCII, a value cut to its
// preview, a lazy array's diagnostics, a window's elements, with each flag.
TEST(LocalsPage, ItsCountIsTheWrittenLengthOfItsRows) {
    auto s = selection();
    s.roots->push_back(node("Q\"UO\\TE", 1, "tab\there \x01 end\x7F"));
    s.roots->push_back(node("\xC3\x9C" "BER", 16, "\xF0\x9F\x98\x80" + std::string(600, 'v')));
    auto window = array("ARR", 1, 3);
    for (int i = 1; i <= 3; ++i) window.children.push_back(node("(" + std::to_string(i) + ")", 7, std::to_string(-i)));
    s.locals_windows.emplace(0, rl::ExpandedArrayWindow{window, rl::RootPath{{2}}, 1, 3});
    s.locals_handles = {{301, rl::RootPath{{2}}}, {302, rl::RootPath{{1}}}};
    struct Case {
        std::int32_t reference;
        rl::VariablesArguments arguments;
        rl::ClientFlags flags;
    };
    const std::vector<Case> cases = {
        {100, {}, {}},
        {100, {}, {true, true}},
        {100, {2, 1}, {true, false}},
        {301, {3, 0}, {true, true}},
        {302, {}, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        const auto page = rl::expand_lazy_locals(s, c.reference, c.arguments, c.flags, 1 << 20);
        ASSERT_TRUE(page) << page.error().display();
        ASSERT_FALSE(page->rows.empty());
        std::string text = "kept";
        ASSERT_TRUE(rl::write_page_rows(*page, text));
        ASSERT_TRUE(text.starts_with("kept"));
        text.erase(0, 4);
        EXPECT_EQ(page->bytes + 1, text.size());
        const auto rows = rows_of(*page);
        EXPECT_EQ(rows.size(), page->rows.size());
        EXPECT_EQ(base::json::write_sorted(rows).value(), text);
    }
}

// ARR(1..256) as a window of leaves: texts of every length around the
// words of the checks, the longest whole value, a type without a name,
// elements without an expression (the first among them).
LocalsNode leaf_window() {
    auto window = array("ARR", 1, 256);
    for (int i = 1; i <= 256; ++i) {
        auto element = node("(" + std::to_string(i) + ")", i % 3 == 0 ? 16u : 7u, std::to_string(-i * 1000003));
        if (i % 5 == 0) element.value = std::string(i % 40, '~');
        if (i == 200) element.value = std::string(512, 'w');
        if (i == 201) element.type_code = 999;  // no type name
        if (i % 7 == 0 || i == 1) element.expression.clear();  // no evaluateName, the first row too
        window.children.push_back(std::move(element));
    }
    return window;
}

// A window's receipt as the host writes it (its texts ASCII), decoded.
protocol::VariablesEvent decoded_receipt(const LocalsNode& window) {
    channel_test::PayloadBuilder p;
    const auto u16 = [](std::string_view text) { return std::u16string(text.begin(), text.end()); };
    const auto fields = [&](const LocalsNode& n) {
        p.str(u16(n.descriptor_text)).num(n.descriptor_number).str(u16(n.name)).str(u16(n.expression));
        p.num(n.type_code).str(u16(n.value)).str(u16(n.bounds)).num(static_cast<std::uint32_t>(n.children.size()));
    };
    p.num(1).num(0).num(1);
    fields(window);
    for (const auto& element : window.children) fields(element);
    p.no_message();
    auto event = protocol::decode_event(p.frame(1514), 7.60001);
    EXPECT_TRUE(event);
    return event ? std::get<protocol::VariablesEvent>(std::move(*event)) : protocol::VariablesEvent{};
}

// A window kept narrow writes the same page as the window kept as nodes,
// with each flag, and measures the same; its nodes, made when something
// reads them, are the nodes; a page of it that the one pass cannot write
// (a lazy array among the elements) is the general pass's.
TEST(LocalsPage, AWindowKeptNarrowWritesTheNodesPage) {
    auto s = selection();
    const auto window = leaf_window();
    s.locals_windows.emplace(0, rl::ExpandedArrayWindow{window, rl::RootPath{{2}}, 1, 256});
    s.locals_handles = {{301, rl::RootPath{{2}}}};
    const auto keep_packed = [&](const LocalsNode& nodes) {
        auto event = decoded_receipt(nodes);
        EXPECT_TRUE(event.packed);
        auto packed = s;
        packed.locals_windows.clear();
        const rl::TreeMeasure measure{1 + event.packed->size(),
                                      event.packed->text_bytes + event.nodes.at(0).descriptor_text.size() +
                                          event.nodes.at(0).name.size() + event.nodes.at(0).expression.size() +
                                          event.nodes.at(0).value.size() + event.nodes.at(0).bounds.size()};
        EXPECT_EQ(measure, rl::measure_tree(nodes));
        packed.locals_windows.emplace(
            0, rl::ExpandedArrayWindow{event.nodes.at(0), rl::RootPath{{2}}, 1, 256, measure, event.packed});
        return packed;
    };
    auto packed = keep_packed(window);
    for (const rl::ClientFlags flags : {rl::ClientFlags{}, rl::ClientFlags{true, false}, rl::ClientFlags{true, true}}) {
        SCOPED_TRACE(testing::Message() << "paging " << flags.paging << " types " << flags.types);
        const auto written = leaf_rows(packed, 301, {256, 0}, flags);
        ASSERT_TRUE(written);
        EXPECT_EQ(written, leaf_rows(s, 301, {256, 0}, flags));
        EXPECT_TRUE(packed.locals_windows.at(0).packed);  // written without its nodes
    }
    EXPECT_EQ(packed.locals_windows.at(0).element_count(), 256u);
    EXPECT_EQ(packed.locals_windows.at(0).elements(), window.children);
    EXPECT_FALSE(packed.locals_windows.at(0).packed);
    EXPECT_EQ(leaf_rows(packed, 301, {256, 0}, {true, true}), leaf_rows(s, 301, {256, 0}, {true, true}));

    // An element that is a lazy array, or a value over the preview: the general pass, the same rows.
    for (const auto& change : std::vector<std::function<void(LocalsNode&)>>{
             [](LocalsNode& n) { n.type_code = rl::kArrayType; },
             [](LocalsNode& n) { n.value = std::string(513, 'v'); },
         }) {
        auto changed = window;
        change(changed.children.at(17));
        auto nodes = s;
        nodes.locals_windows.clear();
        nodes.locals_windows.emplace(0, rl::ExpandedArrayWindow{changed, rl::RootPath{{2}}, 1, 256});
        auto kept = keep_packed(changed);
        EXPECT_FALSE(leaf_rows(kept, 301, {256, 0}, {true, true}));
        EXPECT_EQ(page_text(rl::expand_lazy_locals(kept, 301, {256, 0}, {true, true}, 1 << 20)),
                  page_text(rl::expand_lazy_locals(nodes, 301, {256, 0}, {true, true}, 1 << 20)));
    }
}

// A packed receipt is taken as the window asked for only when its nodes
// would be (the same variable and bounds, numbers 1 and 0, no message, the
// elements named by their indexes in order, across carries and below
// zero, in either brackets); anything else is left to the nodes' checks.
TEST(LocalsPage, APackedReceiptIsTakenAsTheWindowOnlyWhenItsNodesWouldBe) {
    const auto window_of = [](std::int32_t first, std::int32_t last, char open) {
        auto window = array("ARR", first, last);
        const char close = open == '(' ? ')' : ']';
        for (std::int64_t i = first; i <= last; ++i)
            window.children.push_back(node(open + std::to_string(i) + close, 7, std::to_string(i)));
        return window;
    };
    struct Case {
        std::string name;
        std::int32_t first, last;
        char open;
        std::function<void(LocalsNode&, protocol::VariablesEvent&)> change;
        bool taken;
    };
    const auto none = [](LocalsNode&, protocol::VariablesEvent&) {};
    const std::vector<Case> cases = {
        {"as asked", 1, 256, '(', none, true},
        {"C brackets from 0", 0, 99, '[', none, true},
        {"below zero and across carries", -12, 1003, '(', none, true},
        {"a name off at the first", 1, 20, '(', [](LocalsNode& w, auto&) { w.children[0].name = "(0)"; }, false},
        {"a name off at the last", 1, 20, '(', [](LocalsNode& w, auto&) { w.children[19].name = "(21)"; }, false},
        {"a name one longer", 1, 20, '(', [](LocalsNode& w, auto&) { w.children[9].name = "(10) "; }, false},
        {"mixed brackets", 1, 20, '(', [](LocalsNode& w, auto&) { w.children[5].name = "[6]"; }, false},
        {"names not indexes", 1, 3, '(', [](LocalsNode& w, auto&) { w.children[1].name = "X"; }, false},
        {"an element short", 1, 20, '(', [](LocalsNode& w, auto&) { w.children.pop_back(); }, false},
        {"other bounds", 1, 20, '(', [](LocalsNode& w, auto&) { w.bounds = "1..21"; }, false},
        {"another variable", 1, 20, '(', [](LocalsNode& w, auto&) { w.name = "ARS"; }, false},
        {"number1", 1, 20, '(', [](LocalsNode&, protocol::VariablesEvent& e) { e.number1 = 2; }, false},
        {"number2", 1, 20, '(', [](LocalsNode&, protocol::VariablesEvent& e) { e.number2 = 1; }, false},
        {"a message", 1, 20, '(',
         [](LocalsNode&, protocol::VariablesEvent& e) { e.message = protocol::NativeEventMessage{}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const rl::ArrayWindowRequest request{array("ARR", c.first, c.last), c.first, c.last, 1};
        auto window = window_of(c.first, c.last, c.open);
        // The window's change before it is written, the event's after it is read.
        protocol::VariablesEvent unchanged;
        c.change(window, unchanged);
        auto event = decoded_receipt(window);
        ASSERT_TRUE(event.packed);
        c.change(window, event);
        EXPECT_EQ(rl::packed_window_accepted(request, event), c.taken);
        // Taken only where the nodes' own checks take it (those decide the rest).
        protocol::unpack_window(event);
        if (c.taken) {
            EXPECT_TRUE(event.number1 == 1 && event.number2 == 0 && !event.message &&
                        rl::window_identity_matches(request, event.nodes.at(0)) &&
                        rl::window_elements_complete(request, event.nodes.at(0)));
        }
    }
}

// A page of leaves with plain texts is written in one pass into its place
// in the answer: the same bytes and measure as the general pass's page,
// with each flag and for windows and plain Locals alike; a page with a row
// it cannot write so (a quote, text beyond ASCII, a value cut to its
// preview, children, a lazy array) is left to the general pass; the answer
// with those rows meets the message limit at exactly its length.
TEST(LocalsPage, ALeafPageWrittenInOnePassIsTheGeneralPassesPage) {
    auto s = selection();
    auto window = leaf_window();
    s.locals_windows.emplace(0, rl::ExpandedArrayWindow{window, rl::RootPath{{2}}, 1, 256});
    s.locals_handles = {{301, rl::RootPath{{2}}}, {302, rl::RootPath{{1}}}};
    struct Case {
        std::int32_t reference;
        rl::VariablesArguments arguments;
        bool one_pass;
    };
    const std::vector<Case> cases = {
        {301, {256, 0}, true},
        {302, {}, true},  // REC's two fields
        {100, {1, 0}, true},  // QTY alone
        {100, {}, false},  // REC has fields, ARR is lazy
        {100, {1, 2}, false},  // ARR alone
    };
    for (const rl::ClientFlags flags : {rl::ClientFlags{}, rl::ClientFlags{true, false}, rl::ClientFlags{true, true}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.reference << " from " << c.arguments.start << " paging "
                                            << flags.paging << " types " << flags.types);
            const auto page = rl::expand_lazy_locals(s, c.reference, c.arguments, flags, 1 << 20);
            ASSERT_TRUE(page) << page.error().display();
            std::string text;
            ASSERT_TRUE(rl::write_page_rows(*page, text));
            const auto written = leaf_rows(s, c.reference, c.arguments, flags);
            ASSERT_EQ(written.has_value(), c.one_pass);
            if (!written) continue;
            EXPECT_EQ(*written, text);
            EXPECT_EQ(written->size() - 1, page->bytes);
        }
    }
    // One row it cannot write so, at the first, a middle and the last place.
    for (const std::size_t at : {0u, 100u, 255u}) {
        for (const auto& change : std::vector<std::function<void(LocalsNode&)>>{
                 [](LocalsNode& n) { n.name += "\""; },
                 [](LocalsNode& n) { n.expression += "\\"; },
                 [](LocalsNode& n) { n.value = "\xC3\x9C"; },
                 [](LocalsNode& n) { n.value = std::string(40, 'a') + "\x1F"; },
                 // Short texts are checked as their 16 bytes: the last of 15, the first.
                 [](LocalsNode& n) { n.value = std::string(14, 'a') + "\x01"; },
                 [](LocalsNode& n) { n.name = "\x80"; },
                 [](LocalsNode& n) { n.value = std::string(513, 'a'); },
                 [](LocalsNode& n) { n.children.push_back(node("F", 7, "1")); },
                 [](LocalsNode& n) { n = array(n.name.str(), 1, 4); },
             }) {
            auto changed = s;
            change(changed.locals_windows.at(0).node.children.at(at));
            EXPECT_FALSE(leaf_rows(changed, 301, {256, 0}, {true, true})) << at;
            EXPECT_TRUE(rl::expand_lazy_locals(changed, 301, {256, 0}, {true, true}, 1 << 20)) << at;
        }
    }
    // What a short text's 16 bytes hold past its end (here what a longer
    // text left there) is not the text's: the same bytes as the general pass.
    {
        auto changed = s;
        auto& element = changed.locals_windows.at(0).node.children.at(100);
        element.value = std::string(15, '"');
        element.value = "7";
        element.name = "\\\\\\\\\\\\\\";
        element.name = "(101)";
        const auto page = rl::expand_lazy_locals(changed, 301, {256, 0}, {true, true}, 1 << 20);
        ASSERT_TRUE(page);
        std::string text;
        ASSERT_TRUE(rl::write_page_rows(*page, text));
        EXPECT_EQ(leaf_rows(changed, 301, {256, 0}, {true, true}), text);
    }
    // Errors of resolution are the general pass's to give.
    EXPECT_FALSE(leaf_rows(s, 999, {}, {}));
    EXPECT_FALSE(leaf_rows(s, 301, {16, 0}, {}));  // a window not read

    // The answer with those rows fits a message limit of exactly its written
    // length (with the widest sequence number), and one byte less gives the
    // budget's answer.
    rt::NativeRuntimeState state;
    state.client_capabilities = {true, true, false};
    state.locals_selection = s;
    state.message_limit = 1 << 20;
    auto answer = rl::render_variables_response(state, 9, 301, {256, 0});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer_read(*answer).at("body").at("variables").as_array().size(), 256u);
    const auto length = widest_length(*answer);
    EXPECT_EQ(message::written_parts(*answer)->size_with(message::kMaxSeq), length);
    for (const auto& [limit, fits] : std::vector<std::pair<std::uint64_t, bool>>{{length, true}, {length - 1, false}}) {
        state.message_limit = limit;
        answer = rl::render_variables_response(state, 9, 301, {256, 0});
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(answer_read(*answer).at("success").as_bool(), fits) << limit;
    }
}

// The whole answer fits a message limit of exactly its written length (with
// the widest sequence number), and one byte less gives the budget's answer.
TEST(LocalsPage, TheAnswerIsCheckedWithItsRowsAgainstTheMessageLimit) {
    rt::NativeRuntimeState state;
    state.client_capabilities = {true, true, false};
    state.locals_selection = selection();
    state.locals_selection.roots->erase(state.locals_selection.roots->begin() + 1,
                                        state.locals_selection.roots->begin() + 3);
    state.locals_selection.roots->push_back(node("Q\"UO\\TE", 1, "tab\there \x01 end"));
    state.message_limit = 1 << 20;
    auto answer = rl::render_variables_response(state, 9, 100, {});
    ASSERT_TRUE(answer) << answer.error().display();
    ASSERT_EQ(answer_read(*answer).at("body").at("variables").as_array().size(), 3u);
    const auto length = widest_length(*answer);
    for (const auto& [limit, fits] : std::vector<std::pair<std::uint64_t, bool>>{{length, true}, {length - 1, false}}) {
        state.message_limit = limit;
        answer = rl::render_variables_response(state, 9, 100, {});
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(answer_read(*answer).at("success").as_bool(), fits) << limit;
        if (!fits) {
            EXPECT_EQ(answer_read(*answer).at("message"), "Native locals exceed the response budget");
        }
    }
}

constexpr std::int32_t kFarScope = 2000000100;

// A page's answer, written into its text, against the same answer built as
// a value tree (the rows the general pass writes for the same page, read
// back) and numbered, checked and written by the session's general path:
// the same bytes and measure for every `seq`; and the message limit taken
// at exactly the answer's widest length (each reference it hands out counted
// at its widest) and one byte less, before any reference is drawn.
void expect_tree_paths_answer(const rl::LocalsSelection& before, rl::ClientFlags flags, std::int32_t reference,
                              const rl::VariablesArguments& arguments) {
    // A runtime state of that selection and those client flags.
    const auto state_of = [&](std::uint64_t limit) {
        auto state = std::make_unique<rt::NativeRuntimeState>();
        state->locals_selection = before;
        state->client_capabilities = {flags.paging, flags.types, false};
        state->message_limit = limit;
        return state;
    };
    constexpr std::int32_t kRequest = 41;
    // The widest answer, from the page as it is measured (references not yet drawn).
    const auto measured_page = rl::expand_lazy_locals(before, reference, arguments, flags, 1 << 24);
    ASSERT_TRUE(measured_page) << measured_page.error().display();
    json::object widest_body;
    widest_body["variables"] = rows_of(*measured_page);
    auto widest = session::success_response(kRequest, "variables", widest_body);
    widest["seq"] = message::kMaxSeq;
    const auto widest_size = base::json::write(widest)->size();

    const auto state = state_of(1 << 24);
    const auto answer = rl::render_variables_response(*state, kRequest, reference, arguments);
    ASSERT_TRUE(answer) << answer.error().display();
    const auto parts = message::written_parts(*answer);
    ASSERT_TRUE(parts) << "the answer is not written into its text";
    // The page again: its references are now the ones the answer handed out.
    const auto page = rl::expand_lazy_locals(state->locals_selection, reference, arguments, flags, 1 << 24);
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_TRUE(page->pending.empty());
    EXPECT_EQ(page->rows.size(), measured_page->rows.size());
    json::object body;
    body["variables"] = rows_of(*page);
    for (const std::int32_t seq : {1, 10, 999, message::kMaxSeq}) {
        auto tree = session::success_response(kRequest, "variables", body);
        tree["seq"] = seq;
        const auto general = message::decode_message(json::value(std::move(tree)));
        ASSERT_TRUE(general) << general.error().display();
        const auto written = message::number_written(*answer, seq);
        ASSERT_TRUE(written) << written.error().display();
        ASSERT_EQ(message::encode_message(*written).value(), message::encode_message(*general).value()) << seq;
        EXPECT_EQ(written->size, general->size);
    }

    for (const auto& [limit, fits] :
         std::vector<std::pair<std::uint64_t, bool>>{{widest_size, true}, {widest_size - 1, false}}) {
        const auto bounded = state_of(limit);
        const auto within = rl::render_variables_response(*bounded, kRequest, reference, arguments);
        ASSERT_TRUE(within) << within.error().display();
        EXPECT_EQ(answer_read(*within).at("success").as_bool(), fits) << limit;
        if (!fits) {
            EXPECT_EQ(bounded->locals_selection.locals_handles, before.locals_handles);
        }
    }
}

// The selection with its Locals scope under a reference the process's
// counter does not reach in a test run (the answers here draw references).
rl::LocalsSelection far_selection() {
    auto s = selection();
    s.locals_scope_reference = kFarScope;
    s.scope_references = {{kFarScope, 5}};
    return s;
}

TEST(LocalsPage, AnAnswerWrittenIntoItsTextIsTheTreePathsBytes) {
    auto s = far_selection();
    // Escapes, control bytes, text beyond ASCII, a value cut to its preview.
    s.roots->push_back(node("Q\"UO\\TE", 1, "tab\there \x01 end\x7F \xC2\x85"));
    s.roots->push_back(node("\xC3\x9C" "BER", 16, "\xF0\x9F\x98\x80" + std::string(600, 'v')));
    s.roots->push_back(node("CUT", 16, std::string(510, 'a') + "\xF0\x9F\x98\x80" + "b"));
    auto window = array("ARR", 1, 3);
    for (int i = 1; i <= 3; ++i) window.children.push_back(node("(" + std::to_string(i) + ")", 7, std::to_string(-i)));
    s.locals_windows.emplace(0, rl::ExpandedArrayWindow{window, rl::RootPath{{2}}, 1, 3});
    auto leaves = array("LEAVES", 1, 256);
    for (int i = 1; i <= 256; ++i) leaves.children.push_back(node("(" + std::to_string(i) + ")", 7, std::to_string(i)));
    s.roots->push_back(array("LEAVES", 1, 10000));
    s.locals_windows.emplace(1, rl::ExpandedArrayWindow{leaves, rl::RootPath{{7}}, 1, 256});
    // References the process's counter does not reach in a test run.
    s.locals_handles = {{2000000301, rl::RootPath{{2}}}, {2000000302, rl::RootPath{{1}}}, {2000000303, rl::RootPath{{7}}}};
    struct Case {
        std::int32_t reference;
        rl::VariablesArguments arguments;
    };
    const std::vector<Case> cases = {
        {kFarScope, {}},        // every kind of row: references, a lazy array's diagnostics, escapes, a cut preview
        {kFarScope, {2, 1}},    // REC and ARR
        {kFarScope, {1, 4}},    // a text beyond ASCII alone
        {2000000301, {3, 0}},    // a window's elements
        {2000000302, {}},        // a structure's fields
        {2000000303, {256, 0}},  // a window of leaves, written in one pass
        {kFarScope, {std::nullopt, 0, rl::VariableFilter::Indexed}},  // no rows
    };
    for (const rl::ClientFlags flags :
         {rl::ClientFlags{}, rl::ClientFlags{true, false}, rl::ClientFlags{false, true}, rl::ClientFlags{true, true}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.reference << " from " << c.arguments.start << " paging "
                                            << flags.paging << " types " << flags.types);
            expect_tree_paths_answer(s, flags, c.reference, c.arguments);
        }
    }

    // Random pages: texts of plain runs, quotes, backslashes, control bytes
    // and characters of two to four bytes, values around the preview's cut,
    // fields, lazy arrays, kept windows of leaves of every length.
    std::mt19937 random(20261221);
    const std::vector<std::string> pieces = {"a",  "Z9", "(",    " ",        "\"",       "\\",   "\x01", "\x1F",
                                             "\x7F", "\xC2\x85", "\xC3\x9C", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "~"};
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const auto text = [&](bool plain) {
        std::string out;
        const std::size_t pieces_in = pick(8);
        for (std::size_t i = 0; i < pieces_in; ++i) out += plain ? pieces[pick(2)] : pieces[pick(pieces.size())];
        if (pick(6) == 0) {  // around the 512-byte preview
            out += std::string(500 + pick(12), plain ? 'p' : 'q');
            for (std::size_t i = 0; i < 6; ++i) out += plain ? pieces[pick(2)] : pieces[pick(pieces.size())];
        }
        return out;
    };
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        auto sel = far_selection();
        sel.roots->clear();
        const bool plain = pick(3) != 0;
        const std::size_t roots = 1 + pick(30);
        for (std::size_t i = 0; i < roots; ++i) {
            auto n = node(text(plain), static_cast<std::uint32_t>(1 + pick(40)), text(plain));
            n.expression = pick(4) == 0 ? std::string() : text(plain);
            if (pick(6) == 0)
                for (std::size_t f = 0, fields = 1 + pick(3); f < fields; ++f)
                    n.children.push_back(node(text(plain), 7, text(plain)));
            else if (pick(8) == 0)
                n = array(text(plain), 1, static_cast<std::int64_t>(1 + pick(5000)));
            sel.roots->push_back(std::move(n));
        }
        // A kept window of leaves under an array at the end.
        const auto count = static_cast<std::int32_t>(1 + pick(256));
        auto kept = array("W", 1, count);
        for (std::int32_t i = 1; i <= count; ++i) {
            auto element = node("(" + std::to_string(i) + ")", static_cast<std::uint32_t>(1 + pick(40)), text(plain));
            if (pick(5) == 0) element.expression.clear();
            kept.children.push_back(std::move(element));
        }
        sel.roots->push_back(array("W", 1, 10000));
        sel.locals_windows.emplace(0, rl::ExpandedArrayWindow{kept, rl::RootPath{{roots}}, 1, count});
        // A reference the process's counter does not reach in a test run.
        constexpr std::int32_t kWindowReference = 2000000000;
        sel.locals_handles = {{kWindowReference, rl::RootPath{{roots}}}};
        const rl::ClientFlags flags{pick(2) == 0, pick(2) == 0};
        expect_tree_paths_answer(sel, flags, kFarScope, {});
        expect_tree_paths_answer(sel, flags, kFarScope,
                                 {static_cast<std::uint32_t>(1 + pick(20)), static_cast<std::uint32_t>(pick(roots))});
        expect_tree_paths_answer(sel, flags, kWindowReference, {static_cast<std::uint32_t>(count), 0});
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A row whose text is not UTF-8 cannot be written: the page fails with the
// row's error before any reference is recorded, instead of reaching the
// session's encoding.
TEST(LocalsPage, ARowThatIsNotUtf8FailsThePage) {
    rt::NativeRuntimeState state;
    state.locals_selection = selection();
    state.locals_selection.roots->push_back(node("BAD", 1, "\xC3("));
    state.message_limit = 1 << 20;
    const auto answer = rl::render_variables_response(state, 9, 100, {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "could not encode native Locals row");
    EXPECT_TRUE(state.locals_selection.locals_handles.empty());
    std::string text = "kept";
    EXPECT_FALSE(rl::write_page_rows(*rl::expand_lazy_locals(state.locals_selection, 100, {}, {}, 1 << 20), text));
    EXPECT_EQ(text, "kept");
}

TEST(LocalsPage, PreviewsCutOnCharacterBoundaries) {
    EXPECT_EQ(rl::value_preview(std::string(512, 'a')), std::string(512, 'a'));
    const std::string emoji = "\xF0\x9F\x98\x80";
    const auto cut = rl::value_preview(std::string(510, 'a') + emoji + "b");
    EXPECT_EQ(cut, std::string(510, 'a') + "\u2026 [preview]");
    const auto exact = rl::value_preview(std::string(508, 'a') + emoji + "b");
    EXPECT_EQ(exact, std::string(508, 'a') + emoji + "\u2026 [preview]");
}

// The kept pages are found by their array and bounds as a walk over them
// in order finds them (the earliest of equal pages), for handles of every
// kind, through pages kept, forgotten one by one and all at once.
TEST(KeptWindows, FoundByTheirArrayAndBoundsAsAWalkFindsThem) {
    std::mt19937 random(4242);
    const auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); };
    const auto some_handle = [&]() -> rl::LocalsHandle {
        switch (pick(3)) {
        case 0: return rl::RootPath{{pick(3), pick(2)}};
        case 1: return rl::IndexedRow{pick(4)};
        default: return rl::WindowPath{{pick(3)}, pick(3)};
        }
    };
    const auto walk = [](const rl::KeptWindows& kept, const rl::LocalsHandle& source, std::int32_t first,
                         std::int32_t last) -> std::optional<std::uint32_t> {
        for (const auto& [number, window] : kept)
            if (window.source == source && window.first == first && window.last == last) return number;
        return std::nullopt;
    };
    rl::KeptWindows kept;
    std::uint32_t next = 0;
    for (int step = 0; step < 4000; ++step) {
        const auto first = static_cast<std::int32_t>(pick(4)) - 1;
        const auto last = first + static_cast<std::int32_t>(pick(3));
        const auto source = some_handle();
        switch (pick(10)) {
        case 0:
            if (!kept.empty()) {
                auto at = kept.begin();
                std::advance(at, pick(static_cast<std::uint32_t>(kept.size())));
                kept.erase(at);
            }
            break;
        case 1:
            if (pick(50) == 0) kept.clear();
            break;
        case 2:
        case 3:
        case 4: {
            const auto placed = kept.emplace(next++, rl::ExpandedArrayWindow{array("A", first, last), source, first, last});
            EXPECT_TRUE(placed.second);
            // A number already kept keeps its page.
            EXPECT_FALSE(kept.emplace(placed.first->first, rl::ExpandedArrayWindow{{}, some_handle(), 7, 9}).second);
            break;
        }
        default: break;
        }
        ASSERT_EQ(kept.find_page(source, first, last), walk(kept, source, first, last)) << step;
    }
    // The same through a selection's look-up and its forgetting of pages.
    rl::LocalsSelection s = selection();
    s.locals_windows = kept;
    for (const auto& [number, window] : kept)
        EXPECT_EQ(rl::find_expanded_window(s, window.source, window.first, window.last),
                  walk(kept, window.source, window.first, window.last));
}


// Room for a page of an array that lies in a kept page, itself in an older
// kept page: forgetting the oldest page would forget the pages inside it,
// the one the array lies in among them, so every page on the way out is
// kept. Other pages go first; what lies in a page forgotten goes with it.
TEST(KeptWindows, RoomForAPageKeepsEveryPageItsArrayLiesIn) {
    rl::LocalsSelection s = selection();
    s.locals_handles.clear();
    const auto keep = [&](std::uint32_t number, rl::LocalsHandle source, std::uint64_t text_bytes) {
        auto page = array("ARR", 1, 1);
        page.children.push_back(node("(1)", 7, std::string(text_bytes, 'v')));
        const auto measure = rl::measure_tree(page);
        s.totals.nodes += measure.nodes;
        s.totals.text_bytes += measure.text_bytes;
        s.locals_windows.emplace(number, rl::ExpandedArrayWindow{std::move(page), std::move(source), 1, 1, measure});
    };
    constexpr std::uint64_t kThird = rl::kMaxWindowTextBytes / 3;
    keep(0, rl::RootPath{{2}}, kThird);               // the outer array's page
    keep(1, rl::RootPath{{3}}, kThird);               // a page of another array
    keep(2, rl::WindowPath{{0}, 0}, kThird / 2);      // a page of an array in page 0
    keep(3, rl::WindowPath{{0}, 1}, 1000);            // a page of an array in page 1
    s.locals_handles = {{500, rl::WindowPath{{0}, 2}}, {501, rl::WindowPath{{0}, 3}}};

    // A page of an array in page 2: page 1 goes (and page 3 in it), 0 and 2 stay.
    const rl::TreeMeasure incoming{2, kThird};
    ASSERT_TRUE(rl::make_room_for_window(s, incoming, rl::WindowPath{{0}, 2}));
    std::vector<std::uint32_t> kept;
    for (const auto& [number, window] : s.locals_windows) kept.push_back(number);
    EXPECT_EQ(kept, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_TRUE(s.locals_handles.contains(500));
    EXPECT_FALSE(s.locals_handles.contains(501));
    EXPECT_LE(s.totals.text_bytes + incoming.text_bytes, rl::kMaxWindowTextBytes);

    // A page that fits only without the pages its array lies in has no room.
    EXPECT_FALSE(rl::make_room_for_window(s, rl::TreeMeasure{1, rl::kMaxWindowTextBytes - kThird}, rl::WindowPath{{0}, 2}));
    EXPECT_EQ(s.locals_windows.size(), 2u);
}
TEST(LocalsTypes, NamesOfEveryCode) {
    const std::vector<std::string_view> names = {
        "CHAR",    "CHAR16",  "BOOL32", "CARD16", "CARD32", "INT16",   "INT32",   "FLOAT",   "DOUBLE", "PTR",
        "FCNPTR",  "MCHADR",  "STRUCT", "ARRAY",  "ENUM",   "STRING",  "PACKED",  "ZONEDTE", "ZONEDTS", "ZONEDLE",
        "ZONEDLS", "BIND16",  "BIND32", "BIND64", "TABLE",  "IND",     "DATE",    "TIME",    "TSTAMP", "FIXEDL",
        "STRINGF", "STRINGU", "STRINGA", "INT64", "SCHAR8", "CARD64",  "CARD8"};
    for (std::uint32_t code = 1; code <= 37; ++code) EXPECT_EQ(rl::native_type_name(code), names[code - 1]) << code;
    EXPECT_EQ(rl::native_type_name(100), "HEX");
    EXPECT_EQ(rl::native_type_name(101), "JAVACLASS");
    for (std::uint32_t code : {0u, 38u, 99u, 102u}) EXPECT_EQ(rl::native_type_name(code), std::nullopt) << code;
    // A page's rows take every name as a plain text (written between quotes as it is).
    for (std::uint32_t code = 0; code <= 1000; ++code)
        if (const auto name = rl::native_type_name(code)) {
            EXPECT_TRUE(base::json::short_plain_text(*name)) << code;
        }
}

TEST(ArrayDiagnostics, LazyNodesAndReplies) {
    auto lazy = array("ARR", 0, 9);
    EXPECT_EQ(json::serialize(*rt::lazy_array_diagnostics(lazy, true)),
              R"({"nativeKind":14,"nativeChildCount":0,"boundsPresent":true,"boundsValid":true,"nativeLowBound":0,"nativeHighBound":9,"evalNamePresent":true,"lazyArrayAvailable":true})");
    lazy.bounds = "nine";
    EXPECT_EQ(json::serialize(*rt::lazy_array_diagnostics(lazy, false)),
              R"({"nativeKind":14,"nativeChildCount":0,"boundsPresent":true,"boundsValid":false,"evalNamePresent":true,"lazyArrayAvailable":false})");
    EXPECT_TRUE(rt::lazy_array_diagnostics(node("P", 10), false));
    EXPECT_FALSE(rt::lazy_array_diagnostics(node("M", 12), false));

    rl::ArrayWindowRequest expected{array("ARR", 0, 9), 0, 9, 1};
    auto reply = array("ARR", 0, 9);
    for (int i = 0; i < 10; ++i) reply.children.push_back(node("[" + std::to_string(i) + "]", 7));
    auto full = rt::array_reply_diagnostics(1, 0, &reply, 1, false, &expected);
    EXPECT_EQ(full.at("arrayParentMatches"), true);
    EXPECT_EQ(full.at("arrayWindowCardinalityMatches"), true);
    reply.children.pop_back();
    EXPECT_EQ(rt::array_reply_diagnostics(1, 0, &reply, 1, false, &expected).at("arrayWindowCardinalityMatches"), false);
    const auto two = rt::array_reply_diagnostics(1, 0, &reply, 2, true, &expected);
    EXPECT_EQ(two.size(), 4u);
    EXPECT_EQ(two.at("arrayReplyErrorPresent"), true);
}

}  // namespace
}  // namespace locals_test
