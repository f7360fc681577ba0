// Hit conditions, log messages and the carry-over of hit counters.

#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/behavior.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace behavior_test {
namespace {

namespace bp = zoredidaruv::debugger::dap::native::runtime::breakpoints;
namespace json = boost::json;

// The behaviour as text: "hit:<kind><N>" and "log:" with [literal] and {name} parts, or the refusal.
std::string outcome_of(const json::object& breakpoint) {
    auto parsed = bp::parse_breakpoint_behavior(breakpoint);
    // A refusal becomes the outcome itself, so the table can compare error texts and accepted
    // behaviours in one string column.
    if (!parsed) return parsed.error().display();
    std::string text;
    if (parsed->hit_condition) {
        // Indexed by the enum's numeric value, so this order must match Exact, AtLeast, Every;
        // reordering the enum would print the wrong sign for a kind.
        static constexpr std::string_view kKinds[] = {"=", ">=", "%"};
        // The trailing space is written even when no log part follows, which is why a hit
        // condition alone is expected as "hit:=3 " with a space at the end.
        text += "hit:" + std::string(kKinds[static_cast<int>(parsed->hit_condition->kind)]) +
                std::to_string(parsed->hit_condition->count) + " ";
    }
    // Presence of the template counts, not its content: an empty logMessage still yields "log:",
    // while a breakpoint without one yields nothing.
    if (parsed->log_message) {
        text += "log:";
        for (const auto& segment : *parsed->log_message)
            text += segment.identifier ? "{" + segment.text + "}" : "[" + segment.text + "]";
    }
    return text;
}

TEST(BreakpointBehavior, HitConditionsAndLogMessages) {
    // Exactly the allowed number of interpolations; the case that appends {i} makes nine and is
    // refused.
    const std::string eight = "{a}{b}{c}{d}{e}{f}{g}{h}";
    struct Case {
        json::object breakpoint;
        std::string outcome;
    };
    // Limits are tested from both sides. 18446744073709551615 is the largest 64-bit count, and one
    // more is refused instead of wrapping. 31 + 1 + 32 = 64 characters pass while 65 fail,
    // although both trim to "5", so the size is checked on the untrimmed text. Blank text means no
    // condition, but a null or a number is refused. A name may have 128 characters after its "&",
    // and a message 4096 in total. The explicit length 3 keeps the NUL inside "a\0b", which a
    // plain literal would cut off.
    const std::vector<Case> cases = {
        {{{"line", 1}}, ""},
        {{{"hitCondition", "3"}}, "hit:=3 "},
        {{{"hitCondition", " >= 10 "}}, "hit:>=10 "},
        {{{"hitCondition", "%2"}}, "hit:%2 "},
        {{{"hitCondition", "\u3000 5 \u3000"}}, "hit:=5 "},
        {{{"hitCondition", "   "}}, ""},
        {{{"hitCondition", "18446744073709551615"}}, "hit:=18446744073709551615 "},
        {{{"hitCondition", "18446744073709551616"}}, "hit condition must be N, >=N, or %N with positive N"},
        {{{"hitCondition", "007"}}, "hit:=7 "},
        {{{"hitCondition", std::string(31, ' ') + "5" + std::string(32, ' ')}}, "hit:=5 "},
        {{{"hitCondition", std::string(32, ' ') + "5" + std::string(32, ' ')}},
         "invalid or oversized breakpoint hit condition"},
        {{{"hitCondition", 3}}, "invalid or oversized breakpoint hit condition"},
        {{{"hitCondition", nullptr}}, "invalid or oversized breakpoint hit condition"},
        {{{"hitCondition", "0"}}, "hit condition must be N, >=N, or %N with positive N"},
        {{{"hitCondition", "+3"}}, "hit condition must be N, >=N, or %N with positive N"},
        {{{"hitCondition", ">3"}}, "hit condition must be N, >=N, or %N with positive N"},
        {{{"hitCondition", "=3"}}, "hit condition must be N, >=N, or %N with positive N"},
        {{{"hitCondition", ">="}}, "hit condition must be N, >=N, or %N with positive N"},
        {{{"hitCondition", "% x"}}, "hit condition must be N, >=N, or %N with positive N"},
        {{{"hitCondition", "1 000"}}, "hit condition must be N, >=N, or %N with positive N"},
        {{{"logMessage", "x={x} y={&Y}"}}, "log:[x=]{x}[ y=]{&Y}"},
        {{{"logMessage", "{{literal}}"}}, "log:[{literal}]"},
        {{{"logMessage", ""}}, "log:"},
        {{{"logMessage", "{ name }"}}, "log:{name}"},
        {{{"logMessage", "a}b"}}, "unmatched closing brace in logpoint message"},
        {{{"logMessage", "a{b"}}, "logpoints support at most eight simple identifier interpolations"},
        {{{"logMessage", "{ }"}}, "logpoints support at most eight simple identifier interpolations"},
        {{{"logMessage", "{1x}"}}, "logpoints support at most eight simple identifier interpolations"},
        {{{"logMessage", "{_x}{#X}"}}, "log:{_x}{#X}"},
        {{{"logMessage", "{&" + std::string(128, 'A') + "}"}}, "log:{&" + std::string(128, 'A') + "}"},
        {{{"logMessage", "{&" + std::string(129, 'A') + "}"}},
         "logpoints support at most eight simple identifier interpolations"},
        {{{"logMessage", eight}}, "log:{a}{b}{c}{d}{e}{f}{g}{h}"},
        {{{"logMessage", eight + "{i}"}}, "logpoints support at most eight simple identifier interpolations"},
        {{{"logMessage", std::string(4096, 'x')}}, "log:[" + std::string(4096, 'x') + "]"},
        {{{"logMessage", std::string(4097, 'x')}}, "invalid or oversized logpoint message"},
        {{{"logMessage", std::string("a\0b", 3)}}, "invalid or oversized logpoint message"},
        {{{"logMessage", 5}}, "logpoint message must be a string"},
        // The hit condition is read first.
        {{{"hitCondition", "0"}, {"logMessage", 5}}, "hit condition must be N, >=N, or %N with positive N"},
        {{{"hitCondition", ">=3"}, {"logMessage", "n={n}"}}, "hit:>=3 log:[n=]{n}"},
    };
    // The breakpoint is cut to 80 characters so that a failing 4096-character case doesn't flood
    // the output.
    for (const auto& c : cases) EXPECT_EQ(outcome_of(c.breakpoint), c.outcome) << json::serialize(c.breakpoint).substr(0, 80);
}

TEST(BreakpointBehavior, HitsDecideStopLogOrContinue) {
    // Plays a number of hits on one freshly installed behaviour and returns a letter per hit: S
    // for stop, L for log, a dot for continue.
    const auto run = [](std::optional<bp::HitCondition> condition, bool log, int hits) {
        // The fields are the behaviour, the breakpoint's condition text, its id and the hit
        // counter, which starts at 0. An empty template is enough to make it a log point.
        bp::InstalledBehavior installed{{condition, log ? std::optional<bp::LogTemplate>(bp::LogTemplate{})
                                                        : std::nullopt},
                                        "",
                                        1,
                                        0};
        std::string outcomes;
        for (int i = 0; i < hits; ++i) {
            // The counter lives in the installed behaviour, so the same object has to be passed
            // for every hit.
            const auto outcome = bp::record_hit(installed);
            outcomes += outcome == bp::HitOutcome::Stop ? 'S' : outcome == bp::HitOutcome::Log ? 'L' : '.';
        }
        return outcomes;
    };
    using K = bp::HitConditionKind;
    EXPECT_EQ(run(std::nullopt, false, 3), "SSS");
    EXPECT_EQ(run(bp::HitCondition{K::Exact, 3}, false, 5), "..S..");
    EXPECT_EQ(run(bp::HitCondition{K::AtLeast, 3}, false, 5), "..SSS");
    // Every 2 is due at hits 2 and 4, so five hits give ".S.S."; with a log message the due hits
    // log instead of stopping, and the others still just continue.
    EXPECT_EQ(run(bp::HitCondition{K::Every, 2}, false, 5), ".S.S.");
    EXPECT_EQ(run(bp::HitCondition{K::Every, 2}, true, 4), ".L.L");
    EXPECT_EQ(run(std::nullopt, true, 2), "LL");

    const bp::LogTemplate segments = {{false, "x="}, {true, "x"}, {false, " y="}, {true, "&Y"}};
    // Only identifier segments go through the lookup, and "&Y" reaches it with its ampersand;
    // literal segments are copied as they are.
    EXPECT_EQ(bp::format_log_message(segments, [](const std::string& name) { return "<" + name + ">"; }),
              "x=<x> y=<&Y>");
}

TEST(BreakpointBehavior, CountersCarryOverOnlyForTheSameBreakpoint) {
    using K = bp::HitConditionKind;
    const bp::BreakpointBehavior at_least3{bp::HitCondition{K::AtLeast, 3}, std::nullopt};
    const bp::BreakpointBehavior at_least4{bp::HitCondition{K::AtLeast, 4}, std::nullopt};
    const bp::BreakpointBehavior every3{bp::HitCondition{K::Every, 3}, std::nullopt};
    const bp::BreakpointBehavior equal3{bp::HitCondition{K::Exact, 3}, std::nullopt};
    const bp::BreakpointBehavior log_x{std::nullopt, bp::LogTemplate{{true, "x"}}};
    const bp::BreakpointBehavior log_y{std::nullopt, bp::LogTemplate{{true, "y"}}};
    const bp::RegisteredLines registered = {{10, {"", 7}}, {20, {"n > 1", 8}}};

    struct Case {
        std::string what;
        bp::BreakpointBehavior before;
        bp::BreakpointBehavior after;
        bp::RegisteredLines now;
        // The counter expected after the second install: 5 if it was carried over, 0 if it started
        // again.
        std::uint64_t hits;
    };
    // After the first row, each row changes a single thing, so a counter that wrongly survives
    // points to the comparison that is missing.
    const std::vector<Case> cases = {
        {"the same breakpoint again", at_least3, at_least3, registered, 5},
        {"another count", at_least3, at_least4, registered, 0},
        {"another kind", equal3, every3, registered, 0},
        {"another log variable", log_x, log_y, registered, 0},
        {"another id", at_least3, at_least3, {{10, {"", 9}}, {20, {"n > 1", 8}}}, 0},
        {"another condition", at_least3, at_least3, {{10, {"x", 7}}, {20, {"n > 1", 8}}}, 0},
    };
    for (const auto& c : cases) {
        bp::BehaviorsBySource behaviors;
        // The two maps are both keyed by requested line: the first gives the native line it was
        // placed on, the second its behaviour.
        bp::install_behaviors(behaviors, 1, {{10, 10}}, {{10, c.before}}, &registered);
        behaviors[1][10].hits = 5;
        // A different source with its own counter; installing for source 1 must leave its 42 hits
        // alone.
        behaviors[2][3] = {at_least3, "", 99, 42};
        bp::install_behaviors(behaviors, 1, {{10, 10}}, {{10, c.after}}, &c.now);
        // Checked before the lookups below, because operator[] would create a missing source
        // instead of revealing its loss.
        ASSERT_TRUE(behaviors.contains(1)) << c.what;
        EXPECT_EQ(behaviors[1][10].hits, c.hits) << c.what;
        EXPECT_EQ(behaviors[2][3].hits, 42u) << c.what;
    }

    bp::BehaviorsBySource behaviors;
    // Two requested lines placed on one native line: the lower one's behaviour stays.
    bp::install_behaviors(behaviors, 1, {{9, 10}, {10, 10}, {15, 16}}, {{9, log_x}, {10, log_y}, {15, every3}},
                          &registered);
    ASSERT_EQ(behaviors[1].size(), 1u);
    EXPECT_EQ(behaviors[1][10].behavior, log_x);
    EXPECT_EQ(behaviors[1][10].id, 7);
    // A request that leaves no behaviour removes the source's entry.
    bp::install_behaviors(behaviors, 1, {}, {}, &registered);
    EXPECT_FALSE(behaviors.contains(1));
    bp::install_behaviors(behaviors, 1, {{10, 10}}, {{10, log_x}}, nullptr);
    EXPECT_FALSE(behaviors.contains(1));
}

}  // namespace
}  // namespace behavior_test
