// The web terminal service's reading of its page paths, forms and key input.

#include "host-sim/src/web/terminal_form.hpp"
#include "host-sim/src/web/terminal_service.hpp"

#include <gtest/gtest.h>

namespace {

namespace t = hostsim::web::terminal;

// The result has three forms: a name for a session's page, an empty string for the page without a
// session, and no value for a path that is not the page. Case and doubled slashes make no
// difference, nor does a slash at the end.
TEST(TerminalForm, PagePathsNameTheSession) {
    struct Case {
        const char* path;
        std::optional<std::string> session;
    } cases[] = {
        {"/tavrik/tavrik.aspx", ""},
        {"//tavrik/tavrik.aspx", ""},
        {"/TAVRIK/Tavrik.aspx", ""},
        {"/ab12/tavrik/tavrik.aspx", "ab12"},
        {"//ab12//tavrik/tavrik.aspx", "ab12"},
        {"/a/b/tavrik/tavrik.aspx", std::nullopt},
        {"/tavrik/other.aspx", std::nullopt},
        {"/tavrik.aspx", std::nullopt},
        {"/ab12/tavrik/tavrik.aspx/", "ab12"},
    };
    for (const auto& c : cases) EXPECT_EQ(t::page_session(c.path), c.session) << c.path;
}

TEST(TerminalForm, FormsDecodeAsTheBrowserEncodes) {
    // The plus becomes a blank while %2B becomes a plus, so "x+y%2Bz" reads "x y+z". The empty
    // piece between the two ampersands is passed over, which leaves four fields.
    auto form = t::decode_form("ses2.win.a=x+y%2Bz&ses2.win.b=&key=ENTER&&ses2.win.%C3%A9=%C3%A9++");
    ASSERT_TRUE(form) << form.error().text;
    EXPECT_EQ(form->at("ses2.win.a"), "x y+z");
    EXPECT_EQ(form->at("ses2.win.b"), "");
    EXPECT_EQ(form->at("ses2.win.\xC3\xA9"), "\xC3\xA9  ");
    EXPECT_EQ(form->size(), 4u);
    // In turn: an escape cut short, an escape that is not hexadecimal, a field without a name, and
    // a name given twice.
    for (const char* bad : {"a=%4", "a=%G0", "=x", "a=1&a=2"}) EXPECT_FALSE(t::decode_form(bad)) << bad;
}

TEST(TerminalForm, KeyInputTakesOnlyTheServicesFields) {
    // An empty form is accepted, but once a field is sent the key and both cursor values are
    // required. Function keys end at F24 and cursor values at 65535.
    struct Case {
        const char* form;
        bool accepted;
    } cases[] = {
        {"", true},
        {"key=ENTER&csrCol=0&csrLin=65535", true},
        {"key=F24&csrCol=1&csrLin=1&ses2.win.x=a", true},
        {"key=F25&csrCol=1&csrLin=1", false},
        {"key=F0&csrCol=1&csrLin=1", false},
        {"key=enter&csrCol=1&csrLin=1", false},
        {"key=ENTER&csrCol=65536&csrLin=1", false},
        {"key=ENTER&csrCol=+1&csrLin=1", false},
        {"key=ENTER&csrCol=1", false},
        {"csrCol=1&csrLin=1", false},
        {"ses2.win.x=a", false},
        {"key=ENTER&csrCol=1&csrLin=1&ses2.win.=a", false},
    };
    for (const auto& c : cases) {
        // Decoding must succeed first, so that a refusal is key_input's own. In "csrCol=+1" the
        // plus has already become a blank by then.
        auto form = t::decode_form(c.form);
        ASSERT_TRUE(form) << c.form;
        EXPECT_EQ(t::key_input(*form).has_value(), c.accepted) << c.form;
    }
}

TEST(TerminalForm, MaskedTargetsHideTheSession) {
    EXPECT_EQ(t::masked_target("/s3cr3t/tavrik/tavrik.aspx?session=s3cr3t&ping=true"),
              "/********/tavrik/tavrik.aspx?session=********&ping=true");
    // The parameter's name is decoded before it is compared: %69 is "i", so "sess%69on" is masked
    // as well and shows in its plain spelling.
    EXPECT_EQ(t::masked_target("//s3cr3t/tavrik/tavrik.aspx?func=&sess%69on=s3cr3t"),
              "//********/tavrik/tavrik.aspx?func=&session=********");
}

}  // namespace
