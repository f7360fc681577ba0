// The web terminal service of host-sim's web port (and its bodies of a given
// size), with curl as the client:
// forms written out by hand, replies read as JSON, the host's state and its
// request log checked through the control endpoint.

#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/process/raw_client.hpp"

#include "base/testing/read_file.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using hostsim::testing::HostSim;
using hostsim::testing::TlsIdentity;

// Starts a process at each call and keeps no answer; the shell's exit status is 0 when curl ran.
bool curl_present() { return std::system("curl --version >/dev/null 2>&1") == 0; }

// Makes one shell word of the text, as popen hands the command to a shell. Inside single quotes
// only the quote itself is special: it closes the quotes, adds an escaped quote and opens them
// again, so it's becomes 'it'\''s'. Ampersands and question marks in URLs pass unchanged.
std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct CurlReply {
    // Stays -1 when the pipe cannot be opened or the shell does not exit normally.
    int exit = -1;   // curl's exit code (0: an HTTP answer came)
    int status = 0;  // the HTTP status
    std::string body;
    // Gives an empty object for a body that is not JSON or is not an object, so callers can ask
    // for members without checking first. Calling at() on that empty object still throws.
    json::object object() const {
        boost::system::error_code ec;
        auto v = json::parse(body, ec);
        return !ec && v.is_object() ? v.as_object() : json::object{};
    }
};

// One curl run; its body and status from standard output.
CurlReply curl(const std::vector<std::string>& arguments) {
    // The -w option makes curl write a newline and the status after the body, the two parts taken
    // apart below. The time limit keeps a host that does not answer from holding the test for
    // ever.
    std::string command = "curl -sS --max-time 120 -w '\\n%{http_code}'";
    for (const auto& a : arguments) command += " " + quoted(a);
    // Error texts are dropped so that they cannot mix with the output; the exit code still tells
    // of a failure.
    command += " 2>/dev/null";
    CurlReply reply;
    // The pipe is closed by its owner if reading throws, for instance when memory runs out.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return reply;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    // Ownership is released first, or the pipe would be closed a second time on return. It is
    // closed by hand because the exit status comes from pclose.
    const int status = ::pclose(pipe.release());
    reply.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The last newline is the one added by -w, so newlines within the body stay: "a\nb\n200" gives
    // the body "a\nb" and status 200.
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return reply;
    // Without an HTTP answer curl writes 000, which reads as 0.
    reply.status = std::atoi(out.c_str() + nl + 1);
    reply.body = out.substr(0, nl);
    return reply;
}

constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded";

// Builds one library, DEMOLIB, with a source file of count members named M01, M02 and so on. The
// two digits make the order by name the order by number, which the paging test relies on.
json::array members_config(int count) {
    json::array members;
    for (int i = 1; i <= count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "M%02d", i);
        members.push_back(json::object{
            {"name", name}, {"type", "RPGLE"}, {"text", std::string("member ") + name}, {"lines", json::array{"x"}}});
    }
    return json::array{json::object{
        {"name", "DEMOLIB"},
        {"text", "Demo"},
        {"sourceFiles", json::array{json::object{{"name", "QRPGLESRC"}, {"members", std::move(members)}}}}}};
}

// Starts a host with two users and the members above. Eleven members are one more than a page of
// the member list shows, so the default gives a second page with a single row. On failure it
// records the error and returns null, so tests check the pointer before using it.
std::unique_ptr<HostSim> start_host(TlsIdentity tls = TlsIdentity::None, int members = 11) {
    hostsim::testing::Options options;
    options.tls = tls;
    // GONE is refused although the password given in the sign-on test is the right one, because
    // the profile is revoked.
    options.users = {{"TESTUSER", "Secret1"}, {"GONE", "Gone1", "revoked"}};
    options.extra = {{"libraries", members_config(members)}};
    auto sim = HostSim::start(std::move(options));
    EXPECT_TRUE(sim) << sim.error();
    return sim ? std::move(*sim) : nullptr;
}

// One display session as a client would hold it.
class Display {
public:
    // The extra arguments go in front of those of each request; the TLS test passes its CA file
    // and name resolution this way.
    explicit Display(std::string base, std::vector<std::string> extra = {})
        : base_(std::move(base)), extra_(std::move(extra)) {}

    // Taken by value because the extra arguments are inserted into the list itself.
    CurlReply post(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), extra_.begin(), extra_.end());
        return curl(arguments);
    }

    // Opens a session with an empty form to the page without a session and keeps the id from the
    // reply. The id changes only on success, so a failed start leaves the old one, and a second
    // start moves this object to a new session without closing the first.
    bool start() {
        auto r = post({"-X", "POST", "-H", kForm, "--data-binary", "", base_ + "/tavrik/tavrik.aspx"});
        const auto o = r.object();
        if (r.status != 200 || !o.contains("session") || !o.at("session").is_string()) return false;
        id_ = std::string(o.at("session").as_string());
        return true;
    }
    // The id stands in the path and again in the query, and screen() sends it a third time as the
    // cookie. The service refuses a request in which these differ.
    std::string screen_url() const {
        return base_ + "/" + id_ + "/tavrik/tavrik.aspx?session=" + id_ + "&func=&transLationMode=false";
    }
    CurlReply screen(const std::string& form) {
        return post({"-X", "POST", "-H", kForm, "-H", "Cookie: sys_sesid=" + id_, "--data-binary", form, screen_url()});
    }
    CurlReply keep_alive() {
        // Only the cookie goes with it, no body: a keep-alive that carries a form is refused.
        return post({"-X", "POST", "-H", "Cookie: sys_sesid=" + id_,
                     base_ + "/" + id_ + "/tavrik/tavrik.aspx?session=" + id_ + "&ping=true"});
    }
    CurlReply close() {
        // No cookie here, unlike the other requests of a session: a close that sends one is
        // answered with 400.
        return post({"-X", "POST", "-H", kForm, "--data-binary", "",
                     base_ + "/" + id_ + "/tavrik/tavrik.aspx?session=" + id_ + "&func=&close=on"});
    }
    // Start, first screen, sign-on as TESTUSER: the menu's reply.
    json::object signed_on() {
        // The empty object makes shows() false, so a session that did not start fails at the
        // caller's check for the menu.
        if (!start()) return {};
        // The empty form asks for the sign-on screen, whose fields the next request fills in.
        screen("");
        return screen("ses2.win.user=TESTUSER&ses2.win.password=Secret1&key=ENTER&csrCol=53&csrLin=7").object();
    }
    // Takes text already encoded for a form: a plus for a blank and %2F for a slash. The current
    // screen must have the command line, since a field that is not on the screen is refused.
    json::object command(const std::string& encoded) {
        return screen("ses2.win.cmd=" + encoded + "&key=ENTER&csrCol=7&csrLin=21").object();
    }
    const std::string& id() const { return id_; }
    const std::string& base() const { return base_; }

private:
    std::string base_;
    std::vector<std::string> extra_;
    std::string id_;
};

std::string base_url(const HostSim& sim) { return "http://127.0.0.1:" + std::to_string(sim.port("web")); }

// The text of the first message, or an empty string when the reply has none, which is how the
// tests tell that nothing was reported.
std::string message(const json::object& reply) {
    const auto* m = reply.if_contains("message");
    if (!m || !m->is_array() || m->as_array().empty()) return {};
    return std::string(m->as_array().front().at("text").as_string());
}

// The protected texts of a reply.
std::vector<std::string> texts(const json::object& reply) {
    std::vector<std::string> out;
    if (const auto* o = reply.if_contains("output"); o && o->is_array())
        for (const auto& t : o->as_array()) out.emplace_back(t.at("dta").as_string());
    return out;
}
// True when one single output text contains the string; words spread over two texts do not match.
bool shows(const json::object& reply, const std::string& text) {
    for (const auto& t : texts(reply))
        if (t.find(text) != std::string::npos) return true;
    return false;
}

// The pointer leads into the reply and is valid only as long as the reply lives, so callers keep
// the reply in a variable. Null means that the screen has no such field.
const json::object* input_field(const json::object& reply, const std::string& id) {
    if (const auto* in = reply.if_contains("input"); in && in->is_array())
        for (const auto& f : in->as_array())
            if (f.is_object() && f.as_object().contains("id") && f.at("id") == id.c_str()) return &f.as_object();
    return nullptr;
}

// A failed control request looks like an empty log, so tests that read entries first make sure
// there are some.
json::array terminal_log(HostSim& sim) {
    auto log = sim.control({{"terminalLog", true}});
    return log ? log->at("requests").as_array() : json::array{};
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: within a
// helper it would leave the helper and the test would go on.
#define NEED_CURL() \
    if (!curl_present()) GTEST_SKIP() << "curl is not installed"

TEST(TerminalService, SignOnChecksTheHostsUsers) {
    NEED_CURL();
    auto sim = start_host();
    ASSERT_TRUE(sim);
    struct Case {
        const char* form;
        const char* message;  // empty: the menu follows
    } cases[] = {
        {"ses2.win.user=TESTUSER&ses2.win.password=secret1&key=ENTER&csrCol=53&csrLin=7",
         "Password not correct for user profile."},
        {"ses2.win.user=NOBODY&ses2.win.password=Secret1&key=ENTER&csrCol=53&csrLin=7", "User NOBODY does not exist."},
        {"ses2.win.user=GONE&ses2.win.password=Gone1&key=ENTER&csrCol=53&csrLin=7",
         "User profile GONE cannot sign on."},
        // Blanks a client pads the fields with do not count; the name is upper-cased.
        {"ses2.win.user=testuser++&ses2.win.password=Secret1+++&key=ENTER&csrCol=53&csrLin=7", ""},
    };
    // Each case has a session of its own on the same host. The successful sign-on comes last, so
    // its count of one job also shows that the refused ones left none behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        Display d(base_url(*sim));
        ASSERT_TRUE(d.start());
        const auto first = d.screen("").object();
        ASSERT_TRUE(shows(first, "Sign On"));
        ASSERT_NE(input_field(first, "password"), nullptr);
        EXPECT_EQ(input_field(first, "password")->at("atr"), "27");
        const auto reply = d.screen(c.form).object();
        if (*c.message) {
            EXPECT_EQ(message(reply), c.message);
            EXPECT_TRUE(shows(reply, "Sign On"));
        } else {
            EXPECT_TRUE(shows(reply, "ZID i Main Menu"));
            // The system name stands at an offset from its label's column.
            bool placed = false;
            // The column and the offset must add up to 71. A text without an offset does not
            // count, so the name placed by its column alone fails the check.
            for (const auto& text : reply.at("output").as_array())
                if (text.at("dta") == "ZIDSIM" && text.as_object().contains("off"))
                    placed = text.at("col").as_int64() + text.at("off").as_int64() == 71;
            EXPECT_TRUE(placed);
            auto jobs = sim->jobs();
            ASSERT_TRUE(jobs);
            EXPECT_EQ(jobs->size(), 1u) << "the session's job";
        }
    }
}

TEST(TerminalService, CommandLineRunsClInTheSessionsJob) {
    NEED_CURL();
    auto sim = start_host();
    ASSERT_TRUE(sim);
    // A base URL that ends in a slash: two in a row before the page.
    Display d(base_url(*sim) + "/");
    ASSERT_TRUE(shows(d.signed_on(), "ZID i Main Menu"));
    auto created = d.command("CRTLIB+NEWLIB");
    EXPECT_EQ(message(created), "Library NEWLIB created.");
    // The field comes back padded with blanks, so empty means that no character other than a blank
    // is found.
    EXPECT_EQ(input_field(created, "cmd")->at("dta").as_string().find_first_not_of(' '), std::string::npos)
        << "a command that ran leaves the command line empty";
    // The library is the host's: a second create fails, and the text stays to be corrected.
    auto again = d.command("CRTLIB+NEWLIB");
    // The message must name the library and must not be the one for success; its exact wording is
    // left open.
    EXPECT_NE(message(again).find("NEWLIB"), std::string::npos);
    EXPECT_NE(message(again), "Library NEWLIB created.");
    // Only the first 13 characters are compared, the length of the command, since the rest of the
    // field is padding.
    EXPECT_EQ(std::string(input_field(again, "cmd")->at("dta").as_string()).substr(0, 13), "CRTLIB NEWLIB");
    auto unknown = d.command("NOSUCHCMD");
    EXPECT_FALSE(message(unknown).empty());

    // QTEMP is the job's own: what one command makes there the next one sees.
    EXPECT_NE(message(d.command("CRTSRCPF+FILE(QTEMP%2FSRC)")).find("created"), std::string::npos);
    const auto list = d.command("WRKMBRPDM+FILE(QTEMP%2FSRC)");
    EXPECT_TRUE(shows(list, "Work with Members Using PDM"));
    // The new file has no members, so its list ends on the first page.
    EXPECT_TRUE(shows(list, "Bottom"));
}

TEST(TerminalService, SignOffAndF3CloseTheSessionAndEndItsJob) {
    NEED_CURL();
    auto sim = start_host();
    ASSERT_TRUE(sim);
    // Three ways out of the menu: the command, its option 90 and the F3 key.
    for (const char* form : {"ses2.win.cmd=SIGNOFF&key=ENTER&csrCol=7&csrLin=21",
                             "ses2.win.cmd=90&key=ENTER&csrCol=7&csrLin=21", "key=F3&csrCol=7&csrLin=21"}) {
        SCOPED_TRACE(form);
        Display d(base_url(*sim));
        ASSERT_TRUE(shows(d.signed_on(), "ZID i Main Menu"));
        const auto reply = d.screen(form).object();
        EXPECT_TRUE(reply.contains("close") && reply.at("close").is_bool());
        // The job is gone by the time the reply is read; nothing waits for it here.
        EXPECT_TRUE(sim->jobs()->empty());
        // The closed session is unknown from now on, so its old id gets 404 instead of a new
        // sign-on.
        EXPECT_EQ(d.screen("key=ENTER&csrCol=7&csrLin=21").status, 404);
    }
}

TEST(TerminalService, MemberListPagesWithItsFieldKinds) {
    NEED_CURL();
    auto sim = start_host();
    ASSERT_TRUE(sim);
    Display d(base_url(*sim));
    ASSERT_TRUE(shows(d.signed_on(), "ZID i Main Menu"));
    auto first = d.command("WRKMBRPDM+FILE(DEMOLIB%2FQRPGLESRC)");
    ASSERT_TRUE(shows(first, "Work with Members Using PDM"));
    EXPECT_TRUE(shows(first, "More..."));
    EXPECT_FALSE(shows(first, "Bottom"));
    // Field format words: the field kinds of each input.
    struct Kind {
        const char* id;
        const char* ffw;
    } kinds[] = {{"opt1", "4080"}, {"mbr1", "6000"}, {"position", "4060"}, {"parms", "4008"}};
    for (const auto& k : kinds) {
        const auto* f = input_field(first, k.id);
        ASSERT_NE(f, nullptr) << k.id;
        EXPECT_EQ(f->at("ffw"), k.ffw) << k.id;
    }
    // Names fill their field of ten characters: M01 and seven blanks.
    EXPECT_EQ(input_field(first, "mbr1")->at("dta"), "M01       ");
    EXPECT_EQ(input_field(first, "mbr10")->at("dta"), "M10       ");
    // Ten rows fit on the page, so the eleventh member is left for the next one.
    EXPECT_EQ(input_field(first, "mbr11"), nullptr);

    // Rolling up moves on to later members: the second page holds M11 alone.
    auto second = d.screen("key=ROLLUP&csrCol=3&csrLin=10").object();
    EXPECT_TRUE(shows(second, "Bottom"));
    EXPECT_EQ(input_field(second, "mbr1")->at("dta"), "M11       ");
    EXPECT_EQ(input_field(second, "mbr2"), nullptr);
    // A roll beyond the end is answered with a message. The single roll down after it reaches the
    // first page again, so the refused roll did not move the list.
    auto past = d.screen("key=ROLLUP&csrCol=3&csrLin=10").object();
    EXPECT_EQ(message(past), "Roll up or down past the first or last record in file.");
    auto back = d.screen("key=ROLLDOWN&csrCol=3&csrLin=10").object();
    EXPECT_EQ(input_field(back, "mbr1")->at("dta"), "M01       ");
    EXPECT_TRUE(shows(back, "More..."));
    // Position to: the page starts at the first name not below it.
    auto positioned = d.screen("ses2.win.position=m05+++++++&key=ENTER&csrCol=62&csrLin=4").object();
    // The name was typed in lower case with blanks after it, and still finds M05.
    EXPECT_EQ(input_field(positioned, "mbr1")->at("dta"), "M05       ");

    // An option typed into a row reaches the log as sent, and 4 removes the
    // row's member, whatever came back in its protected name field.
    auto removed = d.screen("ses2.win.opt1=4+&ses2.win.mbr1=M06+++++++&key=ENTER&csrCol=3&csrLin=10").object();
    // The row shows M05 while the request claims M06 for it. The message names M05, and the list
    // then starts at M06, so the host went by its own row.
    EXPECT_NE(message(removed).find("M05"), std::string::npos);
    EXPECT_EQ(input_field(removed, "mbr1")->at("dta"), "M06       ");
    EXPECT_EQ(input_field(removed, "mbr2")->at("dta"), "M07       ");
    const auto log = terminal_log(*sim);
    // Checked first because back() on an empty array is undefined.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().at("fields").at("ses2.win.opt1"), "4 ");
    EXPECT_EQ(log.back().at("screen"), "member-list");

    // On the member list F3 leads back to the menu; on the menu itself it closes the session.
    auto menu = d.screen("key=F3&csrCol=3&csrLin=10").object();
    EXPECT_TRUE(shows(menu, "ZID i Main Menu"));
}

TEST(TerminalService, LongCommandsAndPcCommands) {
    NEED_CURL();
    auto sim = start_host();
    ASSERT_TRUE(sim);
    Display d(base_url(*sim));
    ASSERT_TRUE(shows(d.signed_on(), "ZID i Main Menu"));
    // DLYJOB DLY(300): intermediate replies to the same request repeated,
    // for five minutes of the host's clock, however many requests come.
    const std::string delay = "ses2.win.cmd=DLYJOB+DLY(300)&key=ENTER&csrCol=7&csrLin=21";
    // Rounds 0 and 1 come at the start of the delay. Before round 2 the clock moves on by 299 of
    // the 300 seconds, given in milliseconds, and the reply must still be the intermediate one.
    for (int round = 0; round < 4; ++round) {
        if (round == 2) {
            ASSERT_TRUE(sim->control({{"advanceClock", 299 * 1000}}));
        }
        const auto reply = d.screen(delay).object();
        // A reply without a status gives a null value, which fails the comparison and names the
        // round, where at() would throw.
        EXPECT_EQ(reply.if_contains("status") ? reply.at("status") : json::value(), "-1") << round;
    }
    // The last second: 299 and 1 make the 300 of the command.
    ASSERT_TRUE(sim->control({{"advanceClock", 1000}}));
    const auto done = d.screen(delay).object();
    EXPECT_FALSE(done.contains("status"));
    EXPECT_TRUE(shows(done, "ZID i Main Menu"));
    EXPECT_TRUE(message(done).empty()) << "the repeats did not run the command again";

    struct Pc {
        const char* form;
        const char* wait;
    } pcs[] = {{"ses2.win.cmd=STRPCCMD+PCCMD('xdg-open+notes.txt')+PAUSE(*YES)&key=ENTER&csrCol=7&csrLin=21", "1"},
               {"ses2.win.cmd=STRPCCMD+PCCMD('xdg-open+notes.txt')+PAUSE(*NO)&key=ENTER&csrCol=7&csrLin=21", "0"}};
    // PAUSE(*YES) asks the workstation to wait for its command and gives "1", PAUSE(*NO) gives
    // "0".
    for (const auto& pc : pcs) {
        const auto reply = d.screen(pc.form).object();
        EXPECT_EQ(reply.at("cmd"), "xdg-open notes.txt");
        EXPECT_EQ(reply.at("cmdWait"), pc.wait);
        // The workstation's Enter after the command carries the old fields:
        // they are not run again.
        const auto after = d.screen(pc.form).object();
        // The form is the same as before, yet the reply is the plain menu: the host tells the
        // workstation's return from a new command.
        EXPECT_FALSE(after.contains("cmd"));
        EXPECT_TRUE(shows(after, "ZID i Main Menu"));
    }
}

TEST(TerminalService, KeepAliveKeepsTheSessionAndItExpiresWithout) {
    NEED_CURL();
    auto sim = start_host();
    ASSERT_TRUE(sim);
    Display d(base_url(*sim));
    ASSERT_TRUE(shows(d.signed_on(), "ZID i Main Menu"));
    // Twice 19 minutes is 38, beyond the 20 after which a session expires, so the F12 below finds
    // the session only because the keep-alive in between began the time anew.
    ASSERT_TRUE(sim->control({{"advanceClock", 19 * 60 * 1000}}));
    const auto ping = d.keep_alive();
    EXPECT_EQ(ping.status, 200);
    ASSERT_TRUE(sim->control({{"advanceClock", 19 * 60 * 1000}}));
    EXPECT_TRUE(shows(d.screen("key=F12&csrCol=7&csrLin=21").object(), "ZID i Main Menu"));
    // The F12 request was itself a use of the session, so the full 20 minutes count from there.
    ASSERT_TRUE(sim->control({{"advanceClock", 20 * 60 * 1000}}));
    EXPECT_EQ(sim->control({{"terminalSessions", true}})->at("count"), 0);
    EXPECT_TRUE(sim->jobs()->empty()) << "an expired session's job ends";
    EXPECT_EQ(d.screen("key=F12&csrCol=7&csrLin=21").status, 404);

    // A second session shows the other way to end: a close takes effect at once, without the clock
    // moving.
    Display closing(base_url(*sim));
    ASSERT_TRUE(shows(closing.signed_on(), "ZID i Main Menu"));
    EXPECT_EQ(closing.close().status, 200);
    EXPECT_TRUE(sim->jobs()->empty());
    EXPECT_EQ(closing.keep_alive().status, 404);
}

TEST(TerminalService, SessionsAreBounded) {
    NEED_CURL();
    auto sim = start_host();
    ASSERT_TRUE(sim);
    // The limit is asked of the host, so the test follows it when it changes.
    const auto limit = sim->control({{"terminalSessions", true}})->at("limit").as_int64();
    // Each Display is gone after its start, but its destructor sends no close, so the sessions
    // stay open on the host and fill it up.
    for (std::int64_t i = 0; i < limit; ++i) ASSERT_TRUE(Display(base_url(*sim)).start()) << i;
    // Sent by hand because start() tells only that it failed, and the status matters here.
    const auto refused = curl({"-X", "POST", "-H", kForm, "--data-binary", "", base_url(*sim) + "/tavrik/tavrik.aspx"});
    EXPECT_EQ(refused.status, 503);
    // An idle session makes room when it expires.
    ASSERT_TRUE(sim->control({{"advanceClock", 20 * 60 * 1000}}));
    EXPECT_TRUE(Display(base_url(*sim)).start());
}

TEST(TerminalService, LogMasksPasswordsAndSessionIds) {
    NEED_CURL();
    auto sim = start_host();
    ASSERT_TRUE(sim);
    Display d(base_url(*sim));
    ASSERT_TRUE(d.start());
    d.screen("");
    d.screen("ses2.win.user=TESTUSER&ses2.win.password=Wrong99Pw&key=ENTER&csrCol=53&csrLin=7");
    // A copy, because signed_on() starts another session and replaces the id; both ids must be
    // missing from the logs.
    const std::string first = d.id();
    d.signed_on();
    d.keep_alive();
    d.close();
    // A request for a session the host does not know: its field values are not shown either.
    curl(
        {"-X", "POST", "-H", kForm, "-H", "Cookie: sys_sesid=feedfacefeedface", "--data-binary",
         "ses2.win.password=Other77Pw&key=ENTER&csrCol=1&csrLin=1",
         base_url(*sim) + "/feedfacefeedface/tavrik/tavrik.aspx?session=feedfacefeedface&func=&transLationMode=false"});

    const auto log = terminal_log(*sim);
    // The logs are searched as whole texts, so a secret is found in whichever field it might
    // stand. Three places are covered: the terminal log, the web port's log and the host's log
    // file.
    const std::string logged = json::serialize(log);
    const std::string web_logged = json::serialize(*sim->control({{"webLog", true}}));
    const std::string host_log = base::testing::read_file(sim->log_path());
    for (const std::string& secret : {std::string("Wrong99Pw"), std::string("Secret1"), std::string("Other77Pw"), first,
                                      d.id(), std::string("feedfacefeedface")}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
        EXPECT_EQ(web_logged.find(secret), std::string::npos) << secret;
        EXPECT_EQ(host_log.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(host_log.find("terminal: {"), std::string::npos) << "the host's log has the requests";
    EXPECT_NE(host_log.find("/********/tavrik/tavrik.aspx"), std::string::npos);
    // What is not secret shows as the client sent it.
    bool user_seen = false;
    for (const auto& entry : log) {
        // Only sign-on forms carry a user. The flag makes sure that there was at least one, or the
        // checks in this loop could pass without having run.
        const auto& fields = entry.at("fields").as_object();
        if (fields.contains("ses2.win.user")) {
            user_seen = true;
            EXPECT_EQ(fields.at("ses2.win.user"), "TESTUSER");
            EXPECT_EQ(fields.at("ses2.win.password"), "********");
            EXPECT_EQ(fields.at("key"), "ENTER");
        }
    }
    EXPECT_TRUE(user_seen);
    EXPECT_EQ(log.front().at("kind"), "start");
    // The second entry is the first screen's request: the id is masked in the cookie and, below,
    // in both its places in the target.
    EXPECT_EQ(log.at(1).at("cookie"), "sys_sesid=********");
    EXPECT_EQ(log.at(1).at("target"), "/********/tavrik/tavrik.aspx?session=********&func=&transLationMode=false");
}

// Malformed requests are answered with the host's errors; the host serves on.
TEST(TerminalService, MalformedRequestsAreRefused) {
    NEED_CURL();
    auto sim = start_host();
    ASSERT_TRUE(sim);
    // One session serves all cases, so a refused request that disturbed it would show in the check
    // at the end.
    Display d(base_url(*sim));
    ASSERT_TRUE(d.start());
    ASSERT_EQ(d.screen("").status, 200);
    const std::string id = d.id();
    const std::string page = base_url(*sim) + "/" + id + "/tavrik/tavrik.aspx";
    const std::string screen = page + "?session=" + id + "&func=&transLationMode=false";
    const std::string cookie = "Cookie: sys_sesid=" + id;
    // Too long for comfort on a command line, so curl reads it from this file through the "@" form
    // of its argument.
    const std::filesystem::path big = sim->dir() / "big-form";
    {
        std::ofstream out(big);
        // 70 KiB of one field's value. The block ends here so that the file is closed, and thus
        // written out, before curl reads it.
        out << "key=ENTER&csrCol=1&csrLin=1&ses2.win.user=" << std::string(70 * 1024, 'A');
    }
    std::string many = "key=ENTER&csrCol=1&csrLin=1";
    // Three hundred short fields, a small part of the size of the big form, so this case is
    // refused for their number and not for the bytes.
    for (int i = 0; i < 300; ++i) many += "&ses2.win.f" + std::to_string(i) + "=x";
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {"GET", {screen, "-H", cookie}, 405},
        {"query session differs",
         {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", "",
          page + "?session=x&func=&transLationMode=false"},
         400},
        {"cookie missing", {"-X", "POST", "-H", kForm, "--data-binary", "", screen}, 401},
        {"cookie differs",
         {"-X", "POST", "-H", kForm, "-H", "Cookie: sys_sesid=other", "--data-binary", "", screen},
         400},
        {"no form type",
         {"-X", "POST", "-H", cookie, "-H", "Content-Type: text/plain", "--data-binary", "key=ENTER", screen},
         415},
        {"unknown key",
         {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", "key=Enter&csrCol=1&csrLin=1", screen},
         400},
        {"negative cursor",
         {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", "key=ENTER&csrCol=-1&csrLin=1", screen},
         400},
        {"fractional cursor",
         {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", "key=ENTER&csrCol=2.5&csrLin=1", screen},
         400},
        {"leading zero",
         {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", "key=ENTER&csrCol=05&csrLin=1", screen},
         400},
        {"key without cursor", {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", "key=ENTER", screen}, 400},
        {"field not on the screen",
         {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", "key=ENTER&csrCol=1&csrLin=1&ses2.win.cmd=X",
          screen},
         400},
        {"field repeated",
         {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary",
          "key=ENTER&csrCol=1&csrLin=1&ses2.win.user=A&ses2.win.user=B", screen},
         400},
        {"broken escape",
         {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", "key=ENTER&csrCol=1&csrLin=1&ses2.win.user=%G1",
          screen},
         400},
        {"unknown form field",
         {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", "key=ENTER&csrCol=1&csrLin=1&user=A", screen},
         400},
        {"form too large", {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", "@" + big.string(), screen}, 413},
        {"too many fields", {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", many, screen}, 413},
        {"keep-alive with a body",
         {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", "x=1", page + "?session=" + id + "&ping=true"},
         400},
        {"close with the cookie",
         {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", "", page + "?session=" + id + "&func=&close=on"},
         400},
        {"start with a cookie",
         {"-X", "POST", "-H", kForm, "-H", cookie, "--data-binary", "", base_url(*sim) + "/tavrik/tavrik.aspx"},
         400},
        {"unknown session",
         {"-X", "POST", "-H", kForm, "-H", "Cookie: sys_sesid=abc", "--data-binary", "",
          base_url(*sim) + "/abc/tavrik/tavrik.aspx?session=abc&func=&transLationMode=false"},
         404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = curl(c.arguments);
        EXPECT_EQ(reply.status, c.status);
        // A refusal is JSON too: an object with an error, which object() would give as empty if
        // the body were something else.
        EXPECT_TRUE(reply.object().contains("error")) << reply.body;
    }
    // The session and the host are still there: the sign-on screen answers as before.
    EXPECT_TRUE(shows(d.screen("").object(), "Sign On"));
    EXPECT_TRUE(sim->jobs()) << "the control endpoint answers";
}

TEST(TerminalService, FaultKnobsShapeTheAnswers) {
    NEED_CURL();
    auto sim = start_host();
    ASSERT_TRUE(sim);
    // Sets a fault for the next terminal request of the given kind; "once" takes it back after one
    // use. The assertion inside leaves only this lambda, so a knob that could not be set is
    // recorded and the test goes on.
    auto knob = [&](json::object k) {
        k["route"] = "terminal";
        k["once"] = true;
        ASSERT_TRUE(sim->control({{"webKnob", std::move(k)}}));
    };
    {
        // Not JSON, on the start or on a screen.
        knob({{"request", "start"}, {"notJson", true}});
        Display d(base_url(*sim));
        // The first start meets the fault and the second does not, which shows that it was used
        // up.
        EXPECT_FALSE(d.start());
        ASSERT_TRUE(d.start());
        knob({{"request", "screen"}, {"notJson", true}});
        const auto reply = d.screen("");
        // The status is still 200: the body alone is wrong, so a client cannot tell from the
        // status.
        EXPECT_EQ(reply.status, 200);
        boost::system::error_code ec;
        json::parse(reply.body, ec);
        EXPECT_TRUE(ec) << reply.body;
    }
    struct Malformed {
        const char* name;
        // True when the reply has the defect. The same test is turned round for the next reply,
        // which must not have it.
        std::function<bool(const json::object&)> holds;
    } malformed[] = {
        {"negative-cursor",
         [](const json::object& r) { return r.at("csrCol").is_int64() && r.at("csrCol").as_int64() < 0; }},
        {"fractional-cursor", [](const json::object& r) { return r.at("csrCol").is_double(); }},
        {"field-without-id",
         [](const json::object& r) { return !r.at("input").as_array().front().as_object().contains("id"); }},
        {"number-for-text",
         [](const json::object& r) { return r.at("input").as_array().front().at("dta").is_number(); }},
        {"missing-width", [](const json::object& r) { return !r.contains("width") && r.contains("height"); }},
    };
    for (const auto& m : malformed) {
        SCOPED_TRACE(m.name);
        Display d(base_url(*sim));
        ASSERT_TRUE(d.start());
        knob({{"request", "screen"}, {"malformed", m.name}});
        const auto reply = d.screen("").object();
        // The predicates use at(), which throws on a missing member, so an empty reply has to stop
        // the test here.
        ASSERT_FALSE(reply.empty());
        EXPECT_TRUE(m.holds(reply)) << json::serialize(reply);
        EXPECT_TRUE(m.holds(d.screen("").object()) == false) << "once: the next reply is sound";
    }
    {
        // n in-progress replies before the screen, the request repeated as it was.
        Display d(base_url(*sim));
        ASSERT_TRUE(d.start());
        // The sign-on screen is fetched before the knob is set, or this request would use up one
        // of the two in-progress replies.
        d.screen("");
        // Cleared so that the three entries counted below are those of the repeated sign-on alone.
        sim->control({{"clearTerminalLog", true}});
        knob({{"request", "screen"}, {"inProgress", 2}});
        const std::string form = "ses2.win.user=TESTUSER&ses2.win.password=Secret1&key=ENTER&csrCol=53&csrLin=7";
        EXPECT_EQ(d.screen(form).object().at("status"), "-1");
        EXPECT_EQ(d.screen(form).object().at("status"), "-1");
        const auto menu = d.screen(form).object();
        EXPECT_FALSE(menu.contains("status"));
        EXPECT_TRUE(shows(menu, "ZID i Main Menu"));
        const auto log = terminal_log(*sim);
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0].at("answer"), "in-progress");
        EXPECT_EQ(log[1].at("answer"), "in-progress");
        EXPECT_EQ(log[2].at("answer"), "screen");
    }
    {
        // A silent service takes the request and never answers; the next connection is served.
        Display d(base_url(*sim));
        ASSERT_TRUE(d.start());
        knob({{"request", "keep-alive"}, {"silent", true}});
        // A plain socket instead of curl, which would wait for the missing answer until its time
        // limit.
        const int fd = hostsim_test::connect_loopback(sim->port("web"));
        ASSERT_GE(fd, 0);
        const std::string request = "POST /" + d.id() + "/tavrik/tavrik.aspx?session=" + d.id() +
                                    "&ping=true HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sys_sesid=" + d.id() +
                                    "\r\nContent-Length: 0\r\n\r\n";
        // With MSG_NOSIGNAL a closed connection gives an error here instead of a signal that ends
        // the test program.
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // Once the log shows the request taken silently, nothing is on its way.
        bool logged = false;
        // Asks the log again and again without sleeping, up to a bound, so a request that is never
        // logged fails the test instead of hanging it.
        for (int look = 0; look < 20000 && !logged; ++look) {
            const auto log = terminal_log(*sim);
            logged = !log.empty() && log.back().as_object().contains("answer") && log.back().at("answer") == "silent";
        }
        ASSERT_TRUE(logged);
        char byte;
        // MSG_DONTWAIT returns at once: -1 with EAGAIN means that the connection is open and holds
        // nothing. A closed connection would give 0, and an answer would give 1.
        EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
        ::close(fd);
        // Sent over a new connection and with the knob used up, so it gets the usual answer: the
        // silence bound neither the host nor the session.
        EXPECT_EQ(d.keep_alive().status, 200);
    }
}

TEST(TerminalService, ServedOverTlsAndUnderACertificateForAnotherName) {
    NEED_CURL();
    auto sim = start_host(TlsIdentity::Server);
    ASSERT_TRUE(sim);
    const std::string port = std::to_string(sim->tls_port("web"));
    const std::string ca = sim->ca_bundle().string();
    Display trusted("https://localhost:" + port, {"--cacert", ca});
    ASSERT_TRUE(trusted.start());
    EXPECT_TRUE(shows(trusted.screen("").object(), "Sign On"));

    // Changes the certificate while the host runs. It comes from the same CA but names another
    // host, so a client that checks only the chain would accept it.
    ASSERT_TRUE(sim->control({{"tlsIdentity",
                               {{"server", "web"},
                                {"certificate", sim->pki().wrong_host_cert.string()},
                                {"privateKey", sim->pki().wrong_host_key.string()}}}}));
    Display wrong("https://localhost:" + port, {"--cacert", ca});
    EXPECT_FALSE(wrong.start());
    // The refusal is the name's: under the certificate's own name the CA's chain holds.
    Display named("https://wrong.invalid:" + port,
                  {"--cacert", ca, "--resolve", "wrong.invalid:" + port + ":127.0.0.1"});
    // The --resolve option leads the certificate's name to this machine without DNS, where names
    // under .invalid do not exist.
    EXPECT_TRUE(named.start());

    // Without a certificate and key the server goes back to its first identity, so localhost is
    // accepted again.
    ASSERT_TRUE(sim->control({{"tlsIdentity", {{"server", "web"}}}}));
    EXPECT_TRUE(Display("https://localhost:" + port, {"--cacert", ca}).start());
}

// The body of a given size: the alphabet over and over, the size a plain
// number of bytes within the bound.
TEST(WebPages, SizedBodiesRepeatTheAlphabetAndRefuseWhatIsNoSize) {
    if (!curl_present()) GTEST_SKIP() << "curl is not installed (scripts/setup.sh installs it)";
    auto sim = start_host();
    ASSERT_TRUE(sim);
    const std::string base = "http://127.0.0.1:" + std::to_string(sim->port("web")) + "/pages/bytes";
    // Nothing, one byte, the alphabet exactly, one byte into its repetition, and a body larger
    // than 64 KiB.
    for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(26), std::size_t(27), std::size_t(70001)}) {
        const auto r = curl({base + "?size=" + std::to_string(size)});
        ASSERT_EQ(r.status, 200) << size;
        ASSERT_EQ(r.body.size(), size);
        // Byte 25 is "z" and byte 26 is "a" again. The assertion stops at the first wrong byte,
        // where an expectation could report thousands.
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(r.body[i], static_cast<char>('a' + i % 26)) << "byte " << i;
    }
    // 67108865 is one more than 64 MiB, the bound, and the last number does not fit 64 bits: it
    // must be refused, not wrapped round to a small size.
    for (const char* query : {"", "?size=", "?size=-1", "?size=12x", "?size=0x10", "?size=67108865", "?size=99999999999999999999"})
        EXPECT_EQ(curl({base + query}).status, 400) << query;
}

}  // namespace
