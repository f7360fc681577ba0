#pragma once
// Script bodies run in a page of a real web view, their results read back:
// an async body's value (or what it threw, as {"thrown": text}) as JSON, the
// UI thread's loop run until it is there.

#include "platform/src/webview/shell.hpp"
#include "platform/tests/support/x_display.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quovanta::testing {

// The value of an async script body run in the page of `label`.
inline boost::json::value run_in_page(platform::webview::Shell& shell, const std::string& label, const std::string& body) {
    using platform::testing::pump_until;
    const std::string script = "(async () => {" + body +
                               "})().then(v => { window.__answer = JSON.stringify(v); },"
                               " e => { window.__answer = JSON.stringify({thrown: String(e)}); });";
    auto once = [&](const std::string& text) {
        std::optional<platform::webview::Answer> answer;
        shell.evaluate(label, text, [&](platform::webview::Answer value) { answer = std::move(value); });
        EXPECT_TRUE(pump_until([&] { return answer.has_value(); }));
        return answer && *answer ? **answer : std::string("\"script failed\"");
    };
    once("window.__answer = undefined; " + script + " 0");
    std::string got;
    pump_until([&] {
        // Still running: the number 0 (an answer is a JSON string).
        got = once("window.__answer === undefined ? 0 : window.__answer");
        return got != "0";
    });
    auto outer = boost::json::parse(got);
    return outer.is_string() ? boost::json::parse(outer.as_string()) : outer;
}

}  // namespace quovanta::testing
