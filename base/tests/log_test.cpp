/*
 * Checks how a level filter is parsed and matched against targets, what a written event looks
 * like, and how floods are thinned. A Capture or a call to init puts a filter in force, which the
 * QV_ macros and enabled then consult, so each Log test sets its own before it logs or asks
 * anything. Captured events are read back as lines of text. The rate limiter is handed its time
 * points, so its test need not sleep.
 */
#include "base/log/log.hpp"
#include "base/testing/regex.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using base::log::Filter;
using base::log::Level;

TEST(LogFilter, DirectivesAndSpecificity) {
    // Blanks around items, empty items and upper-case level names are accepted; the bare level is
    // the default for targets that no directive covers.
    auto f = Filter::parse("warn, zezuz=info ,zezuz::command=debug,rudiv::ifs=OFF,,").value();
    const struct {
        const char* target;
        Level level;
    } cases[] = {
        {"other", Level::Warn},
        {"zezuz", Level::Info},
        {"zezuz::framing", Level::Info},
        {"zezuz::command", Level::Debug},
        {"zezuz::command::x", Level::Debug},
        {"zezuz::commander", Level::Info},  // a module path boundary, not a text prefix
        {"zezuzx", Level::Warn},
        {"rudiv::ifs::read", Level::Off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(f.level_for(c.target), c.level);
    }
    // Directives count here as well as the default: debug comes from zezuz::command, though the
    // default is warn.
    EXPECT_EQ(f.most_verbose(), Level::Debug);
    EXPECT_EQ(Filter::parse("").value().level_for("a"), Level::Info);
    EXPECT_EQ(Filter::parse("Trace").value().level_for("a"), Level::Trace);
}

TEST(LogFilter, RejectsUnknownLevels) {
    // One bad item spoils the whole text: info alone would parse, but x= has no level.
    for (const char* bad : {"loud", "a=loud", "=debug", "info,x="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Filter::parse(bad));
    }
}

TEST(Log, EventsCarryLevelTargetMessageAndFields) {
    base::log::Capture capture(Filter::parse("info,zezuz::command=debug").value());
    QV_INFO("zezuz::command", "connecting to sign-on service", {"address", "host:8476"});
    QV_DEBUG("zezuz::command", "sending command packet", {"packet", "command.start-server"}, {"length", 52},
             {"sensitive", true});
    // Dropped, because only the info default covers this target; five calls therefore leave four
    // lines.
    QV_DEBUG("zezuz::framing", "hidden");
    QV_WARN("rudiv::ifs", "odd reply", {"text", "two words"}, {"empty", ""}, {"quote", "a\"b\n"});
    QV_ERROR("x", "no fields");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u) << capture.text();
    const std::string stamp = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";
    for (const auto& l : lines) EXPECT_TRUE(base::testing::regex_finds(l, stamp)) << l;
    // Levels are right-aligned to five characters, hence two spaces before INFO and one before
    // DEBUG.
    EXPECT_TRUE(lines[0].ends_with("  INFO zezuz::command: connecting to sign-on service address=host:8476"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(
        " DEBUG zezuz::command: sending command packet packet=command.start-server length=52 sensitive=true"))
        << lines[1];
    // Values that are empty or hold a space, quote or newline are quoted and escaped, which keeps
    // an event on one line.
    EXPECT_TRUE(lines[2].ends_with(R"(  WARN rudiv::ifs: odd reply text="two words" empty="" quote="a\"b\n")"))
        << lines[2];
    EXPECT_TRUE(lines[3].ends_with(" ERROR x: no fields")) << lines[3];
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);  // no colour codes
}

TEST(Log, DisabledEventsDoNotEvaluateFields) {
    base::log::Capture capture{Filter(Level::Warn)};
    int evaluated = 0;
    auto costly = [&] {
        ++evaluated;
        return 1;
    };
    QV_DEBUG("a", "skipped", {"v", costly()});
    QV_INFO("a", "skipped", {"v", costly()});
    EXPECT_EQ(evaluated, 0);
    QV_WARN("a", "written", {"v", costly()});
    EXPECT_EQ(evaluated, 1);
    EXPECT_FALSE(base::log::enabled(Level::Info, "a"));
    EXPECT_TRUE(base::log::enabled(Level::Error, "a"));
}

TEST(Log, InitReadsTheFilterFromTheNamedVariable) {
    ::setenv("QV_BASE_TEST_LOG", "error,base::x=trace", 1);
    // base::x::y inherits trace from base::x, while base::y falls back to error, so warn is off
    // for it.
    base::log::init("QV_BASE_TEST_LOG");
    EXPECT_TRUE(base::log::enabled(Level::Trace, "base::x::y"));
    EXPECT_FALSE(base::log::enabled(Level::Warn, "base::y"));
    ::setenv("QV_BASE_TEST_LOG", "nonsense", 1);
    base::log::init("QV_BASE_TEST_LOG", Level::Warn);  // unreadable: default, with a warning
    EXPECT_TRUE(base::log::enabled(Level::Warn, "any"));
    EXPECT_FALSE(base::log::enabled(Level::Info, "any"));
    ::unsetenv("QV_BASE_TEST_LOG");
    base::log::init("QV_BASE_TEST_LOG");
    EXPECT_TRUE(base::log::enabled(Level::Info, "any"));
    EXPECT_FALSE(base::log::enabled(Level::Debug, "any"));
}

// An event that floods is logged a few times a period; the next one let
// through says how many were held back.
TEST(LogRate, AFewAPeriodThenTheCountOfThoseHeldBack) {
    base::log::Rate rate(3, std::chrono::seconds(1));
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<bool> logged;
    for (int i = 0; i < 5; ++i) logged.push_back(rate.admit(t0 + std::chrono::milliseconds(i)).log);
    EXPECT_EQ(logged, (std::vector<bool>{true, true, true, false, false}));
    // One second after the first event a new period opens; its first event reports the two held
    // back, and the count then starts again from zero.
    const auto next = rate.admit(t0 + std::chrono::seconds(1));
    EXPECT_TRUE(next.log);
    EXPECT_EQ(next.held_back, 2u);
    EXPECT_EQ(rate.admit(t0 + std::chrono::seconds(1)).held_back, 0u);
}

}  // namespace
