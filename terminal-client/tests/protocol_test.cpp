// Request addresses, the form body and cookie, changed fields and what the
// log may show.
#include "terminal-client/src/protocol.hpp"

#include "product-mcp/src/tools/shared/http.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace brenvik {
namespace {

TEST(FormProtocol, RequestAddresses) {
    const struct {
        RequestKind kind;
        std::string_view base;
        std::string_view url;
    } cases[] = {
        {RequestKind::Start, "http://h:1", "http://h:1/tavrik/tavrik.aspx"},
        {RequestKind::Start, "http://h:1/", "http://h:1//tavrik/tavrik.aspx"},
        {RequestKind::Screen, "https://h", "https://h/S1/tavrik/tavrik.aspx?session=S1&func=&transLationMode=false"},
        {RequestKind::KeepAlive, "http://h", "http://h/S1/tavrik/tavrik.aspx?session=S1&ping=true"},
        {RequestKind::Close, "http://h", "http://h/S1/tavrik/tavrik.aspx?session=S1&func=&close=on"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_url(c.kind, c.base, "S1"), std::string(c.url)) << c.url;
    EXPECT_FALSE(request_url(RequestKind::Start, "not a url", ""));
    // The id is one path segment, percent-encoded: it cannot change the
    // path or the query's fields.
    EXPECT_EQ(request_url(RequestKind::Screen, "http://h", "a b"),
              std::string("http://h/a%20b/tavrik/tavrik.aspx?session=a+b&func=&transLationMode=false"));
    EXPECT_EQ(request_url(RequestKind::KeepAlive, "http://h", "a?session=evil/x"),
              std::string("http://h/a%3Fsession%3Devil%2Fx/tavrik/tavrik.aspx?session=a%3Fsession%3Devil%2Fx&ping=true"));
    EXPECT_FALSE(request_url(RequestKind::Start, "ftp://h", ""));
}

TEST(FormProtocol, FormBodyAndCookie) {
    EXPECT_EQ(mcp::http::form_body({}), "");
    EXPECT_EQ(mcp::http::form_body({{"ses2.win.a", "x y&z="}, {"key", "ENTER"}, {"csrCol", "7"}}),
              "ses2.win.a=x+y%26z%3D&key=ENTER&csrCol=7");
    EXPECT_EQ(mcp::http::form_body({{"f", "\xc3\xa9"}}), "f=%C3%A9");
    EXPECT_EQ(mcp::http::cookie_header("sys_sesid", "AB12"), (std::pair<std::string, std::string>{"Cookie", "sys_sesid=AB12"}));
}

ScreenState edited(std::string_view dta, std::u32string text) {
    ScreenState s;
    s.screen = boost::json::parse(std::string(R"({"input":[{"id":"a","dta":")") + std::string(dta) +
                                  R"(","col":1,"lin":1,"len":5,"atr":"24"},{"id":"pw","dta":"     ","col":1,"lin":2,"len":5,"atr":"27"}]})");
    s.fields = build_fields(s.screen);
    s.fields[0].text = std::move(text);
    return s;
}

TEST(FormProtocol, ChangedFieldsAreComparedExactly) {
    const struct {
        std::string_view dta;
        std::u32string text;
        bool sent;
    } cases[] = {
        {"abc", U"abc  ", true},   // padded to the length: its blanks are a change
        {"abc  ", U"abc  ", false},
        {"abc  ", U"ABC  ", true},  // only the letter case changed
        {"abc  ", U"ab c ", true},
    };
    for (const auto& c : cases) {
        const auto fields = changed_fields(edited(c.dta, c.text));
        EXPECT_EQ(fields.size(), c.sent ? 1u : 0u) << c.dta;
        if (c.sent && !fields.empty()) EXPECT_EQ(fields[0].second, utf8_of(c.text));
    }
}

TEST(FormProtocol, EscSendsNoFieldsAndTheCursorIsDecimal) {
    ScreenState s = edited("", U"x    ");
    s.cursor_column = 7;
    s.cursor_line = 21;
    auto esc = key_form(s, key_press(AppKeyCode::plain(AppKeyCode::Kind::Esc)));
    EXPECT_EQ(esc, (FormMap{{"key", "ATTN"}, {"csrCol", "7"}, {"csrLin", "21"}}));
    auto enter = key_form(s, key_press(AppKeyCode::plain(AppKeyCode::Kind::Enter)));
    EXPECT_EQ(enter.at("ses2.win.a"), "x    ");
    // The Enter that reports a PC command's end sends no fields again.
    auto reported = key_form(s, key_press(AppKeyCode::plain(AppKeyCode::Kind::Enter)), false);
    EXPECT_FALSE(reported.contains("ses2.win.a"));
    EXPECT_EQ(reported.at("key"), "ENTER");
}

TEST(FormProtocol, LogFormsMaskTheSessionAndNonDisplayFields) {
    ScreenState s = edited("", U"x    ");
    s.session_id = "SID42";
    s.fields[1].text = U"Secret1";
    FormMap form{{"ses2.win.pw", "Secret1"}, {"ses2.win.a", "x"}, {"key", "ENTER"}};
    const std::string logged = masked_form(form, s);
    EXPECT_EQ(logged.find("Secret1"), std::string::npos) << logged;
    EXPECT_NE(logged.find("\"x\""), std::string::npos) << logged;
    EXPECT_EQ(mask_session("http://h/SID42/tavrik/tavrik.aspx?session=SID42", "SID42"),
              "http://h/***/tavrik/tavrik.aspx?session=***");
    auto reply = boost::json::parse(R"({"session":"SID42","input":[{"id":"pw","dta":"Secret1","atr":"3F"}],"x":"SID42"})");
    const std::string masked = masked_reply(reply, "SID42");
    EXPECT_EQ(masked.find("SID42"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("Secret1"), std::string::npos) << masked;
    // Ids that JSON escapes: masked as values, before the JSON is written.
    for (std::string id : {std::string("S\"1"), std::string("S\\1"), std::string("S\n1"), std::string("S\x01" "1")}) {
        ScreenState t = s;
        t.session_id = id;
        const boost::json::value escaped = boost::json::value(id);
        const std::string written = boost::json::serialize(escaped);
        const std::string inner = written.substr(1, written.size() - 2);
        boost::json::object r{{"session", id}, {"x", "at " + id + " end"}};
        const std::string masked_r = masked_reply(r, id);
        EXPECT_EQ(masked_r.find(inner), std::string::npos) << masked_r;
        EXPECT_NE(masked_r.find("at *** end"), std::string::npos) << masked_r;
        const std::string masked_f = masked_form(FormMap{{"ses2.win.a", "id " + id}}, t);
        EXPECT_EQ(masked_f.find(inner), std::string::npos) << masked_f;
        EXPECT_EQ(mask_session(*request_url(RequestKind::Screen, "http://h", id), id).find("S"), std::string::npos);
    }
}

}  // namespace
}  // namespace brenvik
