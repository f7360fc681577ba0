// Breakpoints, conditions, Locals, windows of arrays, monitors and variable
// changes against the host-sim process.

#include "host-sim/tests/debugger/model_fixture.hpp"
#include "host-sim/tests/debugger/session_helpers.hpp"

#include <gtest/gtest.h>

namespace hostsim_test::debug {
namespace {

using hostsim::testing::HostSim;

// One variable as the test reads it off the wire.
struct Node {
    // The view the variable was read in, such as "ORDERS.SRC"; `number` is the line in that view.
    // Together with the expression they identify the variable when the node is sent back.
    std::string descriptor;
    std::uint32_t number = 0;
    // In Locals a member has its short name and a qualified expression (QTY and DS.QTY); a
    // monitor's answer has the expression in both.
    std::string name, expression;
    std::uint32_t type = 0;
    // `bounds` is the index range of an array, both ends included, such as "1..10000".
    std::string value, bounds;
    // An array read through Locals has none of its elements here; window() returns a node that
    // holds them.
    std::vector<Node> children;
};
// Reads one node and, by recursion, the whole tree below it: each child follows its parent's count
// directly, so the reads must stay in wire order. The loop also ends once the reader has gone bad,
// so a damaged count does not keep it running.
Node read_node(Fields& r) {
    Node n;
    n.descriptor = r.text();
    n.number = r.u32();
    n.name = r.text();
    n.expression = r.text();
    n.type = r.u32();
    n.value = r.text();
    n.bounds = r.text();
    auto count = r.u32();
    for (std::uint32_t i = 0; i < count && !r.bad(); ++i) n.children.push_back(read_node(r));
    return n;
}
// Searches one level, not the levels below, and compares names exactly, case included. The pointer
// points into `nodes`, so that vector must outlive it and stay unchanged; nullptr means no such
// name.
const Node* child(const std::vector<Node>& nodes, const std::string& name) {
    for (const auto& n : nodes) {
        if (n.name == name) return &n;
    }
    return nullptr;
}

// The answer (1505) to a breakpoint request. A placed or removed breakpoint comes back as a row; a
// refusal has no rows and a message.
struct BreakpointReceipt {
    std::uint32_t action = 0;
    struct Row {
        std::string view;
        // `state` is 1 in the row of an added breakpoint and 0 in that of a removed one. `line` is
        // where the host put it, which may be further on than the line asked for.
        std::uint32_t line, group, state;
        std::string condition, thread;
    };
    std::vector<Row> rows;
    std::optional<Message> message;
    bool complete = false;
};
// Sends one request (506) and reads the next event as its receipt: `op` 1 adds, 2 removes. Without
// an event the default receipt comes back, whose `complete` is false, after the expectation has
// already failed.
BreakpointReceipt set_breakpoint(DebugClient& c, std::uint32_t op, const std::string& view, std::uint32_t line,
                                 const std::string& condition = {}) {
    EXPECT_TRUE(c.send(506, breakpoint_request(op, view, line, condition)));
    auto f = expect_event(c, 1505);
    BreakpointReceipt b;
    if (!f) return b;
    Fields r(f->payload);
    b.action = r.u32();
    auto n = r.u32();
    for (std::uint32_t i = 0; i < n && !r.bad(); ++i) {
        BreakpointReceipt::Row row;
        row.view = r.text();
        row.line = r.u32();
        row.group = r.u32();
        row.state = r.u32();
        row.condition = r.text();
        row.thread = r.text();
        b.rows.push_back(row);
    }
    b.message = read_message(r);
    // True when the reader ends exactly at the payload's end, which shows that no field was left
    // over or misread.
    b.complete = r.done();
    return b;
}

struct Locals {
    std::string view;
    std::uint32_t line = 0, second = 0, third = 0;
    std::vector<Node> nodes;
    // The payload's size on the wire, kept so that a test can check how large a receipt the host
    // sends.
    std::size_t bytes = 0;
    bool complete = false;
};
// Asks for the variables of the frame at `line` of `view` (511) and reads the whole 1508 receipt.
// Arrays arrive with their bounds alone, so their elements take a further call of window().
Locals read_locals(DebugClient& c, const std::string& view, std::uint32_t line) {
    Bytes p;
    put_text(p, view);
    put32(p, line);
    put32(p, 0);
    EXPECT_TRUE(c.send(511, p));
    auto f = expect_event(c, 1508);
    Locals l;
    if (!f) return l;
    l.bytes = f->payload.size();
    Fields r(f->payload);
    l.view = r.text();
    l.line = r.u32();
    l.second = r.u32();
    l.third = r.u32();
    auto n = r.u32();
    for (std::uint32_t i = 0; i < n && !r.bad(); ++i) l.nodes.push_back(read_node(r));
    l.complete = r.done();
    return l;
}

// The node echoed in a window or change request, in its wire order.
void put_node(Bytes& p, const Node& n) {
    put_text(p, n.descriptor);
    put32(p, n.number);
    put_text(p, n.name);
    put_text(p, n.expression);
    put32(p, n.type);
    // Bounds and children are left out on purpose: what follows differs by request. window()
    // writes the range it wants next, change_request() the node's own bounds.
    put_text(p, n.value);
}

// Reads elements `first` to `last`, both included, of an array node that Locals returned. The
// result is the array node with those elements as children, or nothing when the host refuses the
// range; the refusal's message then goes to `message` if the caller passed one.
std::optional<Node> window(DebugClient& c, const Node& array, long first, long last, std::optional<Message>* message = nullptr) {
    Bytes p;
    put32(p, 1);
    put32(p, 0);
    put32(p, 1);
    put_node(p, array);
    // The range goes out as text in the form the bounds have, so 1 and 256 become "1..256".
    put_text(p, fmt::format("{}..{}", first, last));
    put32(p, 0);
    EXPECT_TRUE(c.send(516, p));
    // event() and not expect_event(), because console messages (1507) may come ahead of the
    // receipt and are skipped.
    auto f = c.event();
    while (f && f->kind == 1507) f = c.event();
    EXPECT_TRUE(f && f->kind == 1514);
    if (!f || f->kind != 1514) return std::nullopt;
    Fields r(f->payload);
    // The first two fields repeat the 1 and 0 the request began with, which ties the receipt to
    // this request.
    EXPECT_EQ(r.u32(), 1u);
    EXPECT_EQ(r.u32(), 0u);
    auto n = r.u32();
    std::optional<Node> node;
    // A refused window has a count of 0 and goes straight on to the message, so a node must not be
    // read then.
    if (n == 1) node = read_node(r);
    auto m = read_message(r);
    if (message) *message = m;
    EXPECT_TRUE(r.done());
    return node;
}

struct Monitor {
    std::uint32_t mode = 0;
    std::vector<Node> nodes;
    std::optional<Message> message;
    // Set when a console message (1507) came ahead of the receipt, as it does for a failed read.
    bool console = false;
};
// Evaluates one expression at a line of a view (514). A name the program does not know is no test
// failure here: the receipt then has no nodes but a message, and the caller checks both.
Monitor monitor(DebugClient& c, const std::string& name, const std::string& view, std::uint32_t line, std::uint32_t mode = 0) {
    Bytes p;
    put32(p, mode);
    put32(p, 0);
    // One expression is asked for, so one group of name, view and line follows.
    put32(p, 1);
    put_text(p, name);
    put_text(p, view);
    put32(p, line);
    EXPECT_TRUE(c.send(514, p));
    Monitor m;
    auto f = c.event();
    // One console message is taken off before the receipt; a second one would fail the check of
    // the kind below.
    if (f && f->kind == 1507) {
        m.console = true;
        f = c.event();
    }
    EXPECT_TRUE(f && f->kind == 1511);
    if (!f) return m;
    Fields r(f->payload);
    // The host repeats the mode it was sent, which lets a test see that the mode arrived.
    m.mode = r.u32();
    EXPECT_EQ(r.u32(), 0u);
    auto n = r.u32();
    for (std::uint32_t i = 0; i < n; ++i) m.nodes.push_back(read_node(r));
    m.message = read_message(r);
    EXPECT_TRUE(r.done());
    return m;
}

// The host's answer to a change: the variable as it stands afterwards, and a message when the
// value was refused.
struct Change {
    Node node;
    std::optional<Message> message;
};
// The change request (515) of `target` to `value`.
Bytes change_request(const Node& target, const std::string& value) {
    Bytes p;
    put32(p, 2);
    put32(p, 0);
    put_node(p, target);
    // The target's own bounds complete the node; for a variable that is no array this is whatever
    // text the read returned.
    put_text(p, target.bounds);
    put32(p, 0);
    put_text(p, value);
    return p;
}
// Sends the change and takes the next event as its receipt (1513), so it cannot be used where the
// answer is held back. The returned node shows the value as the host stored it, which may differ
// from the text sent.
std::optional<Change> change(DebugClient& c, const Node& target, const std::string& value) {
    EXPECT_TRUE(c.send(515, change_request(target, value)));
    auto f = expect_event(c, 1513);
    if (!f) return std::nullopt;
    Fields r(f->payload);
    // The 2 and 0 that open change_request() come back first.
    EXPECT_EQ(r.u32(), 2u);
    EXPECT_EQ(r.u32(), 0u);
    Change ch;
    ch.node = read_node(r);
    ch.message = read_message(r);
    EXPECT_TRUE(r.done());
    return ch;
}

// A launched ORDERS stopped at line 8 (PNAME "ABC", PQTY 123.45).
std::unique_ptr<DebugClient> orders_at_line_8(HostSim& sim) {
    // The first argument is EBCDIC: C1 C2 C3 is "ABC" and the seven bytes of 40 are blanks, which
    // fills PNAME's ten characters. The second is packed decimal: digits 0012345 with sign F, read
    // with two decimals as 123.45.
    auto c = started_session(sim, start_request("DBGLIB", "ORDERS", 0, kOrdersArguments, "*SUBMIT"));
    auto bp = set_breakpoint(*c, 1, "ORDERS.SRC", 8);
    EXPECT_EQ(bp.rows.size(), 1u);
    EXPECT_TRUE(c->send(507, step_request(3)));
    expect_stop(*c, "ORDERS.SRC", 6, 0x4);
    EXPECT_TRUE(c->send(509, {}));
    // Mask 0x2 marks a breakpoint stop, where the entry step before it gave 0x4.
    expect_stop(*c, "ORDERS.SRC", 8, 0x2);
    return c;
}

TEST(DebugBreakpoints, AddedLinesMoveToTheNextStatementAndRefusalsCarryAMessage) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    auto c = started_session(*sim, start_request("DBGLIB", "ORDERS", 0, kOrdersArguments, "*SUBMIT"));
    struct Case {
        // `op` is 1 to add and 2 to remove; `line` is the line asked for, not always the one used.
        std::uint32_t op, line;
        std::optional<std::uint32_t> placed;  // none: refused
        const char* id;
    };
    const std::vector<Case> cases = {
        {1, 7, 7, ""},            // a statement's line
        {1, 11, 13, ""},          // no statement there: the next one
        {1, 1, 6, ""},            // before the first statement
        {1, 15, std::nullopt, "CPF7E02"},  // beyond the view
        {2, 13, 13, ""},          // removed
        {2, 13, std::nullopt, "CPF7E04"},  // nothing left to remove
        {1, 8, std::nullopt, "CPF7E03"},   // with a condition that does not parse (below)
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{} {}", k.op, k.line));
        // The one case that sends a condition lacks its right operand; the others send an empty
        // text, which means no condition.
        auto b = set_breakpoint(*c, k.op, "ORDERS.SRC", k.line, k.id == std::string("CPF7E03") ? "COUNT =" : "");
        EXPECT_TRUE(b.complete);
        EXPECT_EQ(b.action, k.op);
        if (k.placed) {
            ASSERT_EQ(b.rows.size(), 1u);
            EXPECT_EQ(b.rows[0].view, "ORDERS.SRC");
            EXPECT_EQ(b.rows[0].line, *k.placed);
            EXPECT_EQ(b.rows[0].group, 0u);
            EXPECT_EQ(b.rows[0].state, k.op == 1 ? 1u : 0u);
            EXPECT_TRUE(b.rows[0].thread.empty());
            EXPECT_FALSE(b.message);
        } else {
            EXPECT_TRUE(b.rows.empty());
            ASSERT_TRUE(b.message);
            EXPECT_EQ(b.message->id, k.id);
        }
    }
    // The knobs: another view in the row, a line further on, a refusal.
    ASSERT_TRUE(sim->set_fault({.name = "breakpoint-other-view", .server = "debughub", .request = "1505", .once = true}));
    // Each fault is set with `once`, so it shapes one receipt and the next request is answered
    // normally again.
    EXPECT_EQ(set_breakpoint(*c, 1, "ORDERS.SRC", 9).rows.at(0).view, "ORDERS.SRC.OTHER");
    ASSERT_TRUE(sim->set_fault({.name = "breakpoint-moved", .server = "debughub", .request = "1505", .once = true}));
    EXPECT_EQ(set_breakpoint(*c, 1, "ORDERS.SRC", 10).rows.at(0).line, 11u);
    ASSERT_TRUE(sim->set_fault({.name = "breakpoint-reject", .server = "debughub", .request = "1505", .once = true}));
    auto rejected = set_breakpoint(*c, 1, "ORDERS.SRC", 10);
    EXPECT_TRUE(rejected.rows.empty());
    EXPECT_TRUE(rejected.message);
}

// A breakpoint stops only where its condition holds; the program evaluates
// it in its own language's names.
TEST(DebugBreakpoints, ConditionsAreEvaluatedByTheProgramAndHitsCounted) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    struct Case {
        const char* program;
        // nullptr stands for kOrdersArguments; an empty string is passed on as it is, for a
        // program without arguments.
        const char* arguments;
        const char* view;
        std::uint32_t line;
        const char* condition;
        bool stops;
    };
    const std::vector<Case> cases = {
        {"ORDERS", nullptr, "ORDERS.SRC", 8, "COUNT = 0 AND PQTY > 100", true},
        {"ORDERS", nullptr, "ORDERS.SRC", 8, "COUNT = 1 OR PNAME <> 'ABC'", false},
        {"ORDERS", nullptr, "ORDERS.SRC", 8, "DS.QTY >= 42 AND (FLAG = '0')", true},
        {"ORDERS", nullptr, "ORDERS.SRC", 8, "ARR(2) = 8", true},
        {"CLPGM", "X''C1''", "CLPGM.SRC", 5, "&COUNT *EQ 1", true},
        {"CLPGM", "X''C1''", "CLPGM.SRC", 5, "&COUNT *GT 1", false},
        {"CVARS", "", "CVARS.SRC", 3, "order.qty == 6 && values[2] == 12", true},
        {"CVARS", "", "CVARS.SRC", 3, "order.name != \"widget\"", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.program) + ": " + k.condition);
        auto c = started_session(*sim, start_request("DBGLIB", k.program, 0, k.arguments ? k.arguments : kOrdersArguments, "*SUBMIT"));
        auto b = set_breakpoint(*c, 1, k.view, k.line, k.condition);
        ASSERT_EQ(b.rows.size(), 1u) << (b.message ? b.message->id : "");
        EXPECT_EQ(b.rows[0].condition, k.condition);
        ASSERT_TRUE(c->send(507, step_request(3)));
        // The entry stop is at a different line in each program, so its kind is checked and its
        // place is not.
        ASSERT_TRUE(expect_event(*c, 1506));
        ASSERT_TRUE(c->send(509, {}));
        auto f = c->event();
        ASSERT_TRUE(f);
        // With a false condition nothing else stops the program, so the next event is its end
        // (1516).
        EXPECT_EQ(f->kind, k.stops ? 1506u : 1516u);
        if (k.stops) {
            EXPECT_EQ(context(*f).line, k.line);
            EXPECT_EQ(context(*f).mask, 0x2u);
        }
    }
}

TEST(DebugVariables, LocalsOfAFrameAsTheHostShowsThem) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    auto c = orders_at_line_8(*sim);
    // The breakpoint that stopped it counted its hit.
    auto sessions = report(*sim, "debugBreakpoints").at("sessions").as_object();
    // Exactly one session is expected, which is why begin() can be taken without knowing its id.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions.begin()->value().at("ORDERS.SRC").at("8").at("hits").to_number<int>(), 1);
    auto l = read_locals(*c, "ORDERS.SRC", 8);
    ASSERT_TRUE(l.complete);
    EXPECT_EQ(l.view, "ORDERS.SRC");
    EXPECT_EQ(l.line, 8u);
    EXPECT_EQ(l.second, 0u);
    struct Want {
        const char* name;
        std::uint32_t type;
        const char* value;
    };
    // Values come as text at the variable's declared size: PNAME keeps its blanks up to ten
    // characters, and TOTAL shows both decimals even when zero.
    for (const auto& w : {Want{"PNAME", 1, "ABC       "}, Want{"PQTY", 17, "123.45"}, Want{"COUNT", 7, "0"},
                          Want{"TOTAL", 17, "0.00"}, Want{"FLAG", 26, "0"}}) {
        SCOPED_TRACE(w.name);
        const auto* n = child(l.nodes, w.name);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->descriptor, "ORDERS.SRC");
        EXPECT_EQ(n->number, 8u);
        EXPECT_EQ(n->expression, w.name);
        EXPECT_EQ(n->type, w.type);
        EXPECT_EQ(n->value, w.value);
        EXPECT_TRUE(n->children.empty());
    }
    const auto* ds = child(l.nodes, "DS");
    ASSERT_TRUE(ds);
    EXPECT_EQ(ds->type, 13u);
    ASSERT_EQ(ds->children.size(), 2u);
    EXPECT_EQ(ds->children[0].name, "QTY");
    // The expression is what a monitor needs to find the member again; the name alone would not
    // do.
    EXPECT_EQ(ds->children[0].expression, "DS.QTY");
    EXPECT_EQ(ds->children[0].type, 18u);
    EXPECT_EQ(ds->children[0].value, "42");
    EXPECT_EQ(ds->children[1].value, "hello");
    EXPECT_EQ(ds->children[1].type, 16u);
    const auto* arr = child(l.nodes, "ARR");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->type, 14u);
    EXPECT_EQ(arr->bounds, "1..10000");
    EXPECT_TRUE(arr->children.empty()) << "arrays come in windows";
    // A window of 256 elements, then the last ones.
    auto w = window(*c, *arr, 1, 256);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->bounds, "1..256");
    ASSERT_EQ(w->children.size(), 256u);
    EXPECT_EQ(w->children[0].name, "(1)");
    EXPECT_EQ(w->children[0].expression, "ARR(1)");
    // ARR has 7, 8 and 9 in its first three elements and zeros after them; child 0 is element 1.
    EXPECT_EQ(w->children[0].value, "7");
    EXPECT_EQ(w->children[2].value, "9");
    EXPECT_EQ(w->children[3].value, "0");
    // 10000 - 9745 + 1 is again 256, a full window that ends on the array's last element.
    auto tail = window(*c, *arr, 9745, 10000);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->children.size(), 256u);
    std::optional<Message> refused;
    // One index past the end refuses the whole window; it is not cut to the elements that exist.
    EXPECT_FALSE(window(*c, *arr, 9999, 10001, &refused));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->id, "CPF7E12");
    ASSERT_TRUE(sim->set_fault({.name = "window-bounds", .server = "debughub", .request = "1514", .once = true}));
    // The fault shifts the range the receipt names: 1..4 was asked for.
    EXPECT_EQ(window(*c, *arr, 1, 4)->bounds, "2..5");
    ASSERT_TRUE(sim->set_fault({.name = "window-count", .server = "debughub", .request = "1514", .once = true}));
    // One element fewer than the four asked for.
    EXPECT_EQ(window(*c, *arr, 1, 4)->children.size(), 3u);
}

TEST(DebugVariables, CNamesMembersIndexesPointersAndStringLiterals) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    auto c = started_session(*sim, start_request("DBGLIB", "CVARS", 0, "", "*SUBMIT"));
    ASSERT_TRUE(c->send(507, step_request(3)));
    expect_stop(*c, "CVARS.SRC", 2, 0x4);
    auto l = read_locals(*c, "CVARS.SRC", 2);
    ASSERT_TRUE(l.complete);
    const auto* order = child(l.nodes, "order");
    ASSERT_TRUE(order);
    EXPECT_EQ(order->children.at(0).name, "qty");
    EXPECT_EQ(order->children.at(0).expression, "order.qty");
    EXPECT_EQ(order->children.at(2).value, "12.50");
    EXPECT_EQ(child(l.nodes, "ratio")->value, "1.500000000000000E+00");
    EXPECT_EQ(child(l.nodes, "ratio")->type, 9u);
    EXPECT_EQ(child(l.nodes, "count")->type, 6u);
    EXPECT_EQ(child(l.nodes, "nullp")->value, "SPP:*NULL");
    // The pointer's value is not pinned down, just that it is not the null form.
    EXPECT_NE(child(l.nodes, "ptr")->value, "SPP:*NULL");
    EXPECT_EQ(child(l.nodes, "ptr")->type, 10u);
    // The structure nested 20 levels deep arrives whole.
    const Node* deep = child(l.nodes, "deep");
    // Walks down through LEVEL1, LEVEL2 and so on, with `depth` as the number of levels found. The
    // loop ends at a node without children, or at a missing level, where child() returns nullptr
    // and the count stays short of 20.
    int depth = 0;
    while (deep && !deep->children.empty()) {
        deep = child(deep->children, fmt::format("LEVEL{}", depth + 1));
        if (deep) ++depth;
    }
    EXPECT_EQ(depth, 20);
    const auto* items = child(l.nodes, "items");
    ASSERT_TRUE(items);
    // C arrays count from 0, so 10,000 elements end at 9999.
    EXPECT_EQ(items->bounds, "0..9999");
    auto w = window(*c, *items, 0, 255);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->children.size(), 256u);
    // C elements are named in brackets, where RPG ones have parentheses; the expression takes the
    // same form.
    EXPECT_EQ(w->children[5].name, "[5]");
    EXPECT_EQ(w->children[5].expression, "items[5]");
    // The expression of a member inside an element runs through both: index first, then the
    // member.
    EXPECT_EQ(w->children[5].children.at(1).expression, "items[5].tag");
    EXPECT_EQ(w->children[5].children.at(1).value, "none");
    auto m = monitor(*c, "order.name", "CVARS.SRC", 2);
    ASSERT_EQ(m.nodes.size(), 1u);
    EXPECT_EQ(m.nodes[0].name, "order.name");
    EXPECT_EQ(m.nodes[0].value, "widget  ");
    auto idx = monitor(*c, "values[1]", "CVARS.SRC", 2);
    ASSERT_EQ(idx.nodes.size(), 1u);
    EXPECT_EQ(idx.nodes[0].value, "11");
    // Text is written as C writes it: a string literal in double quotes
    // with its escapes, or in apostrophes; a text that is not a literal is
    // taken as it is.
    const auto* name = child(order->children, "name");
    ASSERT_TRUE(name);
    // The field holds eight characters and short texts are filled with blanks. "a\"b\\c" loses its
    // quotes and escapes and leaves five characters, a"b\c, and three blanks. In "a"b" the inner
    // quote has no escape, so it is no literal and all five characters are stored, quotes
    // included.
    for (const auto& [value, read_back] : std::vector<std::pair<std::string, std::string>>{
             {R"("ab")", "ab      "}, {R"("a\"b\\c")", R"(a"b\c   )"}, {R"('xy')", "xy      "},
             {R"("a"b")", R"("a"b"   )"}}) {
        SCOPED_TRACE(value);
        // `name` still has the value from the first read; the host takes the change even though
        // earlier rounds have altered the field.
        auto ch = change(*c, *name, value);
        ASSERT_TRUE(ch);
        EXPECT_FALSE(ch->message);
        EXPECT_EQ(ch->node.value, read_back);
    }
}

// Two reads of one variable agree in every field but its name.
void expect_same_node(const Node& got, const Node& want, bool names = true) {
    // `names` covers the top node alone. It is not handed down, so the names of members are
    // compared at every level below.
    SCOPED_TRACE(want.expression);
    EXPECT_EQ(got.descriptor, want.descriptor);
    EXPECT_EQ(got.number, want.number);
    if (names) {
        EXPECT_EQ(got.name, want.name);
    }
    EXPECT_EQ(got.expression, want.expression);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.value, want.value);
    EXPECT_EQ(got.bounds, want.bounds);
    // ASSERT leaves the function on a mismatch, which keeps the loop from indexing past the
    // shorter list.
    ASSERT_EQ(got.children.size(), want.children.size());
    for (std::size_t i = 0; i < got.children.size(); ++i) expect_same_node(got.children[i], want.children[i]);
}

// Each element of a window is the variable a monitor of its expression
// reads: integers of each width at their extremes, structures (C), and
// characters beyond ASCII between ASCII ones.
TEST(DebugVariables, WindowElementsAreTheVariablesTheirExpressionsName) {
    // The extra programs must be in the model before the host starts, as it is given the model at
    // its start.
    auto extra = runtime_extra();
    extra["programs"].as_array().push_back(boost::json::parse(R"JSON(
    {"library": "DBGLIB", "name": "WORDS", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "WORDS", "views": [{"id": "WORDS.SRC", "kind": "SOURCE", "lines": ["go", "end"]}],
       "procedures": [{"name": "WORDS",
         "variables": [{"name": "WORD", "type": "ARRAY", "count": 5, "element": {"type": "CHAR", "length": 4},
                        "values": ["caf\u00e9", "ab", "\u00e0 la"]}],
         "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]})JSON"));
    // The values are the ends of the 2, 4 and 8 byte integer ranges. WIDE has 1200 elements and
    // four values, so indexes of one to four digits can be read and the rest are zero.
    extra["programs"].as_array().push_back(boost::json::parse(R"JSON(
    {"library": "DBGLIB", "name": "NUMS", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "NUMS", "views": [{"id": "NUMS.SRC", "kind": "SOURCE", "lines": ["go", "end"]}],
       "procedures": [{"name": "NUMS",
         "variables": [{"name": "SHORTS", "type": "ARRAY", "count": 5, "element": {"type": "INT2"},
                        "values": ["-32768", "-1", "0", "32767"]},
                       {"name": "LONGS", "type": "ARRAY", "count": 3, "element": {"type": "INT8"},
                        "values": ["-9223372036854775808", "9223372036854775807", "-42"]},
                       {"name": "WIDE", "type": "ARRAY", "count": 1200, "element": {"type": "INT4"},
                        "values": ["-2147483648", "2147483647", "-7", "123456"]}],
         "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]})JSON"));
    auto sim = model_host(std::move(extra));
    ASSERT_TRUE(sim);
    struct Case {
        const char* program;
        const char* view;
        std::uint32_t line;
        const char* array;
        long first, last;
        const char* open;
        const char* close;
    };
    // The WIDE windows cross the places where an index gains a digit: 9 to 10 in the first, 99 to
    // 100 in the second, 999 to 1000 in the third, which with 1000 - 745 + 1 = 256 elements is
    // also the largest.
    for (const auto& k : {Case{"ORDERS", "ORDERS.SRC", 8, "ARR", 1, 5, "(", ")"},
                          Case{"CVARS", "CVARS.SRC", 2, "items", 0, 3, "[", "]"},
                          Case{"WORDS", "WORDS.SRC", 1, "WORD", 1, 5, "(", ")"},
                          Case{"NUMS", "NUMS.SRC", 1, "SHORTS", 1, 5, "(", ")"},
                          Case{"NUMS", "NUMS.SRC", 1, "LONGS", 1, 3, "(", ")"},
                          // Names and expressions of every width, and their carries,
                          // in windows up to the largest.
                          Case{"NUMS", "NUMS.SRC", 1, "WIDE", 1, 12, "(", ")"},
                          Case{"NUMS", "NUMS.SRC", 1, "WIDE", 95, 105, "(", ")"},
                          Case{"NUMS", "NUMS.SRC", 1, "WIDE", 745, 1000, "(", ")"}}) {
        SCOPED_TRACE(std::string(k.program) + " " + k.array + " from " + std::to_string(k.first));
        auto c = std::string(k.program) == "ORDERS" ? orders_at_line_8(*sim)
                                                    : stopped_at_entry(*sim, k.program, k.view, k.line);
        auto l = read_locals(*c, k.view, k.line);
        const auto* array = child(l.nodes, k.array);
        ASSERT_TRUE(array);
        auto w = window(*c, *array, k.first, k.last);
        ASSERT_TRUE(w);
        ASSERT_EQ(w->children.size(), static_cast<std::size_t>(k.last - k.first + 1));
        for (long i = k.first; i <= k.last; ++i) {
            // Children count from 0 whatever the array's lower bound is, so index 745 of the last
            // window is child 0.
            const auto& element = w->children[static_cast<std::size_t>(i - k.first)];
            EXPECT_EQ(element.name, fmt::format("{}{}{}", k.open, i, k.close));
            const auto m = monitor(*c, element.expression, k.view, k.line);
            ASSERT_EQ(m.nodes.size(), 1u);
            // The names differ by design, "(3)" in the window and "ARR(3)" from the monitor, so
            // they are left out here and checked above.
            expect_same_node(element, m.nodes[0], false);
        }
        if (std::string(k.program) == "WORDS") {
            EXPECT_EQ(w->children[0].value, "caf\u00e9");
            EXPECT_EQ(w->children[2].value, "\u00e0 la");
            // Element 5 has no value in the model and reads as four blanks.
            EXPECT_EQ(w->children[4].value, "    ");
        }
        if (std::string(k.array) == "SHORTS") {
            EXPECT_EQ(w->children[0].value, "-32768");
            EXPECT_EQ(w->children[3].value, "32767");
        }
        // Of the three WIDE windows, this one starts at element 1 and so holds the given values.
        if (std::string(k.array) == "WIDE" && k.first == 1) {
            EXPECT_EQ(w->children[0].value, "-2147483648");
            EXPECT_EQ(w->children[1].value, "2147483647");
            EXPECT_EQ(w->children[3].value, "123456");
            // Child 11 is element 12, past the four values given.
            EXPECT_EQ(w->children[11].value, "0");
        }
        if (std::string(k.array) == "LONGS") {
            EXPECT_EQ(w->children[0].value, "-9223372036854775808");
            EXPECT_EQ(w->children[1].value, "9223372036854775807");
        }
    }
}

TEST(DebugVariables, MonitorsAndFailedReads) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    auto c = orders_at_line_8(*sim);
    // The name is sent in lower case and comes back in upper case: RPG names do not depend on
    // case. Mode 1 is sent to see it repeated in the receipt.
    auto m = monitor(*c, "ds.qty", "ORDERS.SRC", 8, 1);
    EXPECT_FALSE(m.console);
    EXPECT_EQ(m.mode, 1u);
    ASSERT_EQ(m.nodes.size(), 1u);
    EXPECT_EQ(m.nodes[0].descriptor, "ORDERS.SRC");
    EXPECT_EQ(m.nodes[0].number, 8u);
    EXPECT_EQ(m.nodes[0].name, "DS.QTY");
    EXPECT_EQ(m.nodes[0].expression, "DS.QTY");
    EXPECT_EQ(m.nodes[0].value, "42");
    EXPECT_FALSE(m.message);
    auto ds = monitor(*c, "DS", "ORDERS.SRC", 8);
    ASSERT_EQ(ds.nodes.size(), 1u);
    // A structure read by a monitor brings its members, as in Locals.
    EXPECT_EQ(ds.nodes[0].children.size(), 2u);
    // An unknown name: a console message, then a receipt with its failure.
    auto unknown = monitor(*c, "NOPE", "ORDERS.SRC", 8);
    EXPECT_TRUE(unknown.console);
    EXPECT_TRUE(unknown.nodes.empty());
    ASSERT_TRUE(unknown.message);
    EXPECT_EQ(unknown.message->id, "CPF7E12");
    auto foreign = monitor(*c, "COUNT", "ORDERS.SRC", 99);
    EXPECT_TRUE(foreign.console);
    ASSERT_TRUE(foreign.message);
    EXPECT_EQ(foreign.message->id, "CPF7E15");
}

// Writes take the value the way the host assigns it, and a later read shows it.
TEST(DebugVariables, ChangesAreFormattedAsTheHostAssigns) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    auto c = orders_at_line_8(*sim);
    // These nodes are read once and used as targets throughout; the values in them go stale as the
    // changes are made.
    auto l = read_locals(*c, "ORDERS.SRC", 8);
    struct Case {
        const char* name;
        const char* value;
        const char* read_back;
        const char* refusal;  // a message id, or empty
    };
    // Order matters, since each accepted value stays in place for the later cases. Extra decimals
    // are cut and not rounded, so -12.349 gives -12.34; text is filled or cut to ten characters; a
    // number that does not fit is refused and not cut.
    const std::vector<Case> cases = {
        {"PQTY", "5.5", "5.50", ""},
        {"PQTY", "-12.349", "-12.34", ""},
        {"PQTY", "123456.7", "123.45", "CPF7E16"},  // too many integer digits: unchanged (the previous value)
        {"PNAME", "'XY'", "XY        ", ""},
        {"PNAME", "'TOO LONG A NAME'", "TOO LONG A", ""},
        {"COUNT", "99999999999", "0", "CPF7E16"},
        {"COUNT", "-7", "-7", ""},
        {"FLAG", "'1'", "1", ""},
        {"FLAG", "'2'", "1", "CPF7E16"},
    };
    std::map<std::string, std::string> current = {{"PQTY", "123.45"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " = " + k.value);
        const auto* n = child(l.nodes, k.name);
        ASSERT_TRUE(n);
        auto ch = change(*c, *n, k.value);
        ASSERT_TRUE(ch);
        EXPECT_EQ(ch->node.name, k.name);
        EXPECT_EQ(ch->node.expression, k.name);
        // An accepted change is judged by the value returned, a refused one by its message id.
        if (std::string(k.refusal).empty()) {
            EXPECT_FALSE(ch->message);
            EXPECT_EQ(ch->node.value, k.read_back);
        } else {
            ASSERT_TRUE(ch->message);
            EXPECT_EQ(ch->message->id, k.refusal);
        }
    }
    auto after = read_locals(*c, "ORDERS.SRC", 8);
    // A fresh read shows the last accepted values, which proves that they were stored and not
    // merely repeated in the receipts.
    EXPECT_EQ(child(after.nodes, "PNAME")->value, "TOO LONG A");
    EXPECT_EQ(child(after.nodes, "COUNT")->value, "-7");
    // The knobs: rounded, ignored, answered for another variable.
    const auto* total = child(l.nodes, "TOTAL");
    ASSERT_TRUE(sim->set_fault({.name = "write-rounded", .server = "debughub", .request = "1513", .once = true}));
    // With the fault 1.005 is rounded up to 1.01; without it the third decimal is cut. The second
    // write also leaves TOTAL at 1.00, which the ignored write below relies on.
    EXPECT_EQ(change(*c, *total, "1.005")->node.value, "1.01");
    EXPECT_EQ(change(*c, *total, "1.005")->node.value, "1.00");
    ASSERT_TRUE(sim->set_fault({.name = "write-ignored", .server = "debughub", .request = "1513", .once = true}));
    // The 9 is not stored, so the receipt shows the 1.00 written before.
    EXPECT_EQ(change(*c, *total, "9")->node.value, "1.00");
    ASSERT_TRUE(sim->set_fault({.name = "write-identity", .server = "debughub", .request = "1513", .once = true}));
    EXPECT_EQ(change(*c, *total, "9")->node.name, "TOTALX");
    ASSERT_TRUE(sim->set_fault({.name = "silence", .server = "debughub", .request = "1513", .once = true}));
    // Sent by hand, because change() would wait for the receipt that this fault holds back.
    Bytes p;
    put32(p, 2);
    put32(p, 0);
    put_node(p, *total);
    put_text(p, "");
    put32(p, 0);
    put_text(p, "3");
    ASSERT_TRUE(c->send(515, p));
    EXPECT_TRUE(c->socket().quiet(200)) << "no receipt";
}

// Locals too large for the tree form: more than 65,536 nodes within 4 MiB,
// and more than 1 MiB of values.
TEST(DebugVariables, LocalsBeyondTheTreeForm) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    {
        // The block closes this client before the next program's session is opened.
        auto c = started_session(*sim, start_request("DBGLIB", "BIGHDR", 0, "", "*SUBMIT"));
        ASSERT_TRUE(c->send(507, step_request(3)));
        expect_stop(*c, "BH", 1, 0x4);
        auto l = read_locals(*c, "BH", 1);
        ASSERT_TRUE(l.complete);
        ASSERT_EQ(l.nodes.size(), 1u);
        // 66,000 children pass the 65,536 node mark while the receipt as a whole stays within 4
        // MiB.
        EXPECT_EQ(l.nodes[0].children.size(), 66000u);
        EXPECT_LE(l.bytes, 4u * 1024 * 1024);
    }
    auto c = started_session(*sim, start_request("DBGLIB", "BIGIDX", 0, "", "*SUBMIT"));
    ASSERT_TRUE(c->send(507, step_request(3)));
    expect_stop(*c, "BI", 1, 0x4);
    auto l = read_locals(*c, "BI", 1);
    ASSERT_TRUE(l.complete);
    // Here the size comes from long values, 200 characters each, and not from the number of nodes.
    EXPECT_GT(l.bytes, 1024u * 1024);
    EXPECT_LE(l.bytes, 4u * 1024 * 1024);
    EXPECT_EQ(l.nodes.at(0).children.at(0).value.size(), 200u);
    // A lone surrogate in the first text of the receipt.
    ASSERT_TRUE(sim->set_fault({.name = "lone-surrogate", .server = "debughub", .request = "1508", .once = true}));
    // The request read_locals() would send, built here because the payload is needed raw and its
    // first text cannot be decoded.
    Bytes p;
    put_text(p, "BI");
    put32(p, 1);
    put32(p, 0);
    ASSERT_TRUE(c->send(511, p));
    auto f = expect_event(*c, 1508);
    ASSERT_TRUE(f);
    // The first text's characters begin at byte 4. In big-endian UTF-16 a unit that starts with D8
    // is the first half of a pair, and it is invalid without the second.
    EXPECT_EQ(f->payload[4], 0xD8);
    Fields r(f->payload);
    // The result is dropped; the call is made for its effect on the reader, which turns bad.
    r.text();
    EXPECT_TRUE(r.bad()) << "the text no longer decodes";
}

// The CL variables of an ILE CL frame: their names from the dump, their
// values by monitor.
TEST(DebugVariables, ClFramesAreReadByName) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    auto c = started_session(*sim, start_request("DBGLIB", "CLLEPGM", 0, "", "*SUBMIT"));
    ASSERT_TRUE(c->send(507, step_request(3)));
    expect_stop(*c, "CLLEPGM.SRC", 4, 0x4);
    // The ampersand is part of a CL name and must be sent with it. &NAME is filled with blanks to
    // ten characters.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"&COUNT", "3"}, {"&NAME", "WORLD     "}}) {
        auto m = monitor(*c, name, "CLLEPGM.SRC", 4);
        ASSERT_EQ(m.nodes.size(), 1u) << name;
        EXPECT_EQ(m.nodes[0].name, name);
        EXPECT_EQ(m.nodes[0].value, value);
    }
    auto l = read_locals(*c, "CLLEPGM.SRC", 4);
    // Locals lists the variable under the same name, ampersand included.
    EXPECT_TRUE(child(l.nodes, "&COUNT"));
}

// The cuts of the debug server's requests: one cut on its way is never
// served (what came before it is), one whose answer is lost or cut short
// was served, and nothing after the cut is; the breakpoints an ended session
// held and a variable's value where the program stands stay readable.
TEST(DebugCuts, ARequestCutOnItsWayIsNotServedAndACutAnswerWas) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    struct Case {
        const char* what;
        hostsim::testing::Fault fault;
        std::size_t receipts;             // whole 1505 receipts read
        std::vector<std::uint32_t> held;  // the lines the ended session held
        const char* count;                // COUNT where the program stands
    };
    // `value` depends on the fault: for cut-request and close it counts the requests of that kind
    // from 0, so 1 is the second addition; for cut-bytes and truncate it is a number of bytes.
    const auto cut = [](const char* name, const char* point, std::int64_t value) {
        return hostsim::testing::Fault{.name = name, .server = "debughub", .request = point, .once = true, .value = value};
    };
    // Without a cut the four requests turn {8} into {7, 8}, {7, 8, 13} and {7, 13}, and then set
    // COUNT to 5. Each case stops that chain at one point. A request cut on its way leaves the
    // state before it; a lost answer leaves the state after it, with one receipt fewer than
    // requests served.
    const std::vector<Case> cases = {
        {"the second addition cut on its way", cut("cut-request", "breakpoint-add", 1), 1, {7, 8}, "0"},
        {"the first addition cut inside its bytes", cut("cut-bytes", "breakpoint-add", 20), 0, {8}, "0"},
        {"the second answer lost", cut("close", "breakpoint-add", 1), 1, {7, 8, 13}, "0"},
        {"the first answer cut short", cut("truncate", "breakpoint-add", 10), 0, {7, 8}, "0"},
        {"the removal cut on its way", cut("cut-request", "breakpoint-remove", 0), 2, {7, 8, 13}, "0"},
        {"the change cut on its way", cut("cut-request", "change", 0), 3, {7, 13}, "0"},
        {"the change's answer lost", cut("close", "change", 0), 3, {7, 13}, "5"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = orders_at_line_8(*sim);
        // The host's report may list several sessions; the highest id is taken as the one just
        // opened.
        std::int64_t session = 0;
        const auto frames = report(*sim, "debugFrames");
        for (const auto& s : frames.at("sessions").as_array())
            session = std::max(session, s.at("id").to_number<std::int64_t>());
        auto l = read_locals(*c, "ORDERS.SRC", 8);
        const auto* count = child(l.nodes, "COUNT");
        ASSERT_TRUE(count);
        ASSERT_TRUE(sim->set_fault(k.fault));
        // Line 8 is held already: 7 and 13 are added, 8 removed, COUNT set to 5.
        // A send after the cut may fail or not, as the connection's end has
        // reached this side or not yet: what counts is what was served.
        (void)c->send(506, breakpoint_request(1, "ORDERS.SRC", 7));
        (void)c->send(506, breakpoint_request(1, "ORDERS.SRC", 13));
        (void)c->send(506, breakpoint_request(2, "ORDERS.SRC", 8));
        (void)c->send(515, change_request(*count, "5"));
        // Reads until no event comes any more and counts breakpoint receipts alone; a receipt cut
        // short yields no event and is not counted.
        std::size_t receipts = 0;
        while (auto f = c->event()) receipts += f->kind == 1505 ? 1 : 0;
        EXPECT_EQ(receipts, k.receipts);
        EXPECT_TRUE(c->socket().closed());
        // The session ends with its connection; what it held stays readable.
        const auto id = std::to_string(session);
        // The host ends the session on its own once it sees the connection close, so the report is
        // polled, at most 2000 times with a millisecond between.
        for (int i = 0; i < 2000 && !report(*sim, "debugBreakpoints").at("ended").as_object().contains(id); ++i)
            ::usleep(1000);
        const auto ended = report(*sim, "debugBreakpoints").at("ended").as_object();
        ASSERT_TRUE(ended.contains(id));
        std::vector<std::uint32_t> held;
        // A session that held nothing in this view may have no entry for it; `held` then stays
        // empty.
        if (const auto* view = ended.at(id).as_object().if_contains("ORDERS.SRC"))
            for (const auto& [line, point] : view->as_object()) held.push_back(std::stoul(std::string(line)));
        // The lines are text keys in the report, so they may not come in numeric order: as text
        // "13" sorts before "7".
        std::sort(held.begin(), held.end());
        EXPECT_EQ(held, k.held);
        // Earlier cases leave ended ORDERS jobs in the list too; the last one listed is kept.
        std::string job;
        const auto jobs = report(*sim, "debugJobs");
        for (const auto& j : jobs.at("jobs").as_array())
            if (j.at("program") == "DBGLIB/ORDERS" && !j.at("active").as_bool()) job = std::string(j.at("job").as_string());
        // Asks for the variable by job, through the control channel, because the debug session
        // that could have read it is gone.
        auto value = sim->control({{"debugValue", boost::json::object{{"job", job}, {"expression", "COUNT"}}}});
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(value->at("value"), k.count);
        EXPECT_EQ(value->at("line"), 8);
        // The host is shared by all cases, so no fault may remain for the next one's set-up.
        ASSERT_TRUE(sim->clear_faults());
    }
}

}  // namespace
}  // namespace hostsim_test::debug
