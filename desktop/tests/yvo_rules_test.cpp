// The environment manager's pure rules: the request records and their
// readers, the admission (Host, Origin, token), the agent page's server URL
// and session cookie, the relay frames, the request-path decoding, the PC
// command's shell words, the artifact names, the pending routes and the
// control lines and the reader of control input.
#include "support.hpp"

#include "desktop/src/bin/yvo-subsystem/protocol.hpp"
#include "desktop/src/subsystems/protocol/control_input.hpp"
#include "desktop/src/subsystems/protocol/line_writer.hpp"
#include "desktop/src/subsystems/protocol/pending_routes.hpp"
#include "desktop/src/subsystems/protocol/relay.hpp"
#include "desktop/src/subsystems/protocol/worker_threads.hpp"
#include "desktop/src/subsystems/yvo/server/http/admission.hpp"
#include "desktop/src/subsystems/yvo/server/logic/files.hpp"
#include "desktop/src/subsystems/yvo/server/logic/logic.hpp"
#include "desktop/src/subsystems/yvo/server/models/models.hpp"

#include "base/testing/random_json.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

namespace yvo_rules_test {
namespace {

using namespace quovanta::yvo;
namespace json = mcp::json;
namespace protocol = quovanta::subsystems::protocol;

json::Value parse(std::string_view text) {
    auto v = json::read(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

TEST(YvoRecords, EnvelopesAndPayloads) {
    struct Row {
        std::string text;
        std::string error;  // empty: read; "?" any refusal
    } rows[] = {
        {R"({"id":"1","type":"ping"})", ""},
        {R"({"id":"1","type":"ping","payload":null})", ""},
        {R"({"id":"1","type":"ping","payload":{}})", "?"},
        {R"({"id":"1","type":"ready"})", "missing field `payload`"},
        {R"({"id":"1","type":"ready","payload":{}})", ""},
        {R"({"id":7,"type":"ping"})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"ping"})", "missing field `id`"},
        {R"({"payload":{"kind":"root"},"x":[1],"id":"1","type":"ifs"})", ""},
        {R"({"id":"1","type":"Ifs","payload":{"kind":"root"}})",
         "unknown variant `Ifs`, expected one of `cmd`, `file`, `ifs`, `ifsload`, `ifsbin`, `ifsdownload`, `ifssave`, "
         "`ifsrawsave`, `ifsremove`, `ifsopen`, `ready`, `server`, `ping`"},
        {R"({"id":"1","type":"ping","type":"ping"})", "duplicate field `type`"},
        {R"({"id":"1","type":"file","payload":{}})", ""},
        {R"({"id":"1","type":"file","payload":{"edit":null}})", ""},
        {R"({"id":"1","type":"file","payload":{"edit":"true"}})", "invalid type: string \"true\", expected a boolean"},
        {R"({"id":"1","type":"ifs","payload":{"kind":"root","path":null}})", "invalid type: null, expected a string"},
        {R"({"id":"1","type":"ifs","payload":{}})", "missing field `kind`"},
        {R"({"id":"1","type":"ifsremove","payload":{"Path":"/x"}})", "missing field `path`"},
        {R"({"id":"1","type":"ifssave","payload":["/x",3]})", ""},
        {R"({"id":"1","type":"cmd","payload":["c","echo",true,"extra"]})", "?"},
        {R"(["1","ping"])", "?"},
    };
    for (const auto& r : rows) {
        auto env = models::read_ws_envelope(parse(r.text));
        if (r.error.empty()) {
            EXPECT_TRUE(env.has_value()) << r.text << " -> " << (env ? "" : env.error());
        } else {
            ASSERT_FALSE(env.has_value()) << r.text;
            if (r.error != "?") {
                EXPECT_EQ(env.error(), r.error) << r.text;
            }
        }
    }
    auto download = models::read_ws_envelope(parse(R"({"id":"2","type":"ifsdownload","payload":{"path":"/h/x"}})"));
    ASSERT_TRUE(download);
    const auto& d = std::get<models::IfsDownload>(download->request.payload);
    EXPECT_EQ(d.path, "/h/x");
    EXPECT_EQ(d.file, "");
    EXPECT_EQ(d.host, "");
    auto call = models::read_call_request(parse(R"({"conn_id":"5F0C6A528A1E4C1B9E4E2D7F3B9A1C10","message":{"b":1}})"));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->conn_id, "5f0c6a52-8a1e-4c1b-9e4e-2d7f3b9a1c10");
    EXPECT_FALSE(models::read_call_request(parse(R"({"conn_id":"nope","message":1})")).has_value());
}

TEST(YvoRecords, QueryStrings) {
    auto info = models::read_info_query("cmd=echo+a%26b&wait=true&other=1");
    ASSERT_TRUE(info);
    EXPECT_EQ(*info->cmd, "echo a&b");
    EXPECT_EQ(*info->wait, true);
    EXPECT_FALSE(info->cookie.has_value());
    EXPECT_EQ(models::read_info_query("wait=yes").error(), "invalid value: string \"yes\", expected a boolean");
    // A refused value is shown escaped: the refusal stays one line.
    EXPECT_EQ(models::read_info_query("wait=a%0Ab%22c\nd").error(),
              "invalid value: string \"a\\nb\\\"c\\nd\", expected a boolean");
    EXPECT_EQ(models::read_file_query_query("edit=%0D").error(), "invalid value: string \"\\r\", expected a boolean");
    EXPECT_EQ(models::read_info_query("cmd=a&cmd=b").error(), "duplicate field `cmd`");
    auto file = models::read_file_query_query("file=&edit=false&&x");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file->file, "");
    EXPECT_EQ(*file->edit, false);
    EXPECT_EQ(*models::read_info_query("cmd=%E9").value().cmd, "\xEF\xBF\xBD");
}

TEST(YvoRecords, NodesAndBridgeRequests) {
    models::IfsTreeNode n;
    n.type = "file";
    n.path = "/a/b.tar.gz";
    n.name = "b.tar.gz";
    n.extension = "gz";
    n.size = 3;
    n.modfication = 1500;
    EXPECT_EQ(models::ifs_nodes_to_http_json({n}),
              R"([{"type":"file","path":"/a/b.tar.gz","name":"b.tar.gz","leaf":true,"childNodes":[],"modfication":1500,"extension":"gz","size":3}])");
    EXPECT_EQ(json::write_compact(models::ifs_nodes_to_value({n})),
              R"([{"childNodes":[],"extension":"gz","leaf":true,"modfication":1500,"name":"b.tar.gz","path":"/a/b.tar.gz","size":3,"type":"file"}])");
    for (auto [name, ext] : {std::pair{"report.tar.gz", "gz"}, {".gitignore", ""}, {"README", ""}, {"..", ""}, {"a.", ""}})
        EXPECT_EQ(models::extension_of(name), ext) << name;
    models::ClientBridgeRequestPayload payload;
    payload.action = "get_tabs";
    EXPECT_EQ(models::client_bridge_request_to_json("r1", payload), R"({"type":"client/request","request_id":"r1","payload":{"action":"get_tabs"}})");
    payload.tab = parse(R"({"b":1,"a":{"d":2,"c":3}})");
    EXPECT_EQ(models::client_bridge_request_to_json("r1", payload),
              R"({"type":"client/request","request_id":"r1","payload":{"action":"get_tabs","tab":{"a":{"c":3,"d":2},"b":1}}})");
}

TEST(YvoAdmission, HostOriginAndToken) {
    for (auto [host, ok] : {std::pair{"127.0.0.1:4875", true}, {"localhost:4875", true}, {"LOCALHOST:4875", true},
                            {"127.9.9.9:4875", true}, {"[::1]:4875", true}, {"127.0.0.1:4876", false}, {"127.0.0.1", false},
                            {"evil.example:4875", false}, {"10.0.0.1:4875", false}, {"[::2]:4875", false},
                            {"127.0.0.1:04875", true}, {"127.0.0.1:4875x", false}, {"", false},
                            // Ports no number type holds, or past 65535 (70411 wraps to 4875 in 16 bits).
                            {"127.0.0.1:123456789012345678901", false}, {"[::1]:000000000000000000004875", false},
                            {"127.0.0.1:65536", false}, {"127.0.0.1:70411", false}, {"127.0.0.1:-4875", false},
                            {"127.0.0.1:+4875", false}})
        EXPECT_EQ(http::host_allowed(host, 4875), ok) << host;
    const auto allowed = http::parse_allowed_origins("http://Host.Example:8080, https://app.example  null junk");
    ASSERT_EQ(allowed.size(), 2u);
    EXPECT_EQ(allowed[0], "http://host.example:8080");
    EXPECT_EQ(allowed[1], "https://app.example:443");
    for (auto [origin, ok] : {std::pair{"http://host.example:8080", true}, {"HTTP://HOST.EXAMPLE:8080", true},
                              {"https://app.example", true}, {"https://app.example:443", true}, {"http://app.example", false},
                              {"null", false}, {"http://host.example:8081", false}, {"http://host.example:8080/path", false},
                              {"file://", false}, {"http://host.example:123456789012345678901", false},
                              {"http://host.example:73616", false}})
        EXPECT_EQ(http::origin_allowed(origin, allowed), ok) << origin;
    const std::string token(64, 'a');
    auto has = [&](http::TokenSources s) { return http::token_present(s, token); };
    EXPECT_TRUE(has({"Bearer " + token, std::nullopt, ""}));
    EXPECT_TRUE(has({"bearer  " + token + " ", std::nullopt, ""}));
    EXPECT_FALSE(has({"Basic " + token, std::nullopt, ""}));
    EXPECT_TRUE(has({std::nullopt, "quovanta, quovanta.token." + token, ""}));
    EXPECT_FALSE(has({std::nullopt, "quovanta.token." + token.substr(1), ""}));
    EXPECT_TRUE(has({std::nullopt, std::nullopt, "a=1&token=" + token}));
    EXPECT_FALSE(has({std::nullopt, std::nullopt, "token="}));
    EXPECT_FALSE(http::token_present({std::nullopt, std::nullopt, "token="}, ""));
    EXPECT_EQ(http::loggable_target("/api/pco?cmd=x&token=secret&cookie=c"), "/api/pco?cmd=x&token=***&cookie=***");
    // A name the query's readers decode to "token" or "cookie" carries that secret as well.
    EXPECT_TRUE(has({std::nullopt, std::nullopt, "%74oken=" + token}));
    EXPECT_EQ(http::loggable_target("/ws?%74oken=secret&co%6Fkie=c&cmd=%74oken"), "/ws?%74oken=***&co%6Fkie=***&cmd=%74oken");
}

TEST(YvoAdmission, AgentServerUrlAndSessionCookie) {
    using std::nullopt;
    using Opt = std::optional<std::string>;
    struct UrlRow {
        std::optional<std::string_view> origin;
        Opt url;
    } urls[] = {
        {"http://127.0.0.1:4875/", "http://127.0.0.1:4875"},
        {"https://host:8443/app/x/", "https://host:8443"},
        {"null", "null"},
        {"///", nullopt},
        {"https:///x", nullopt},
        {nullopt, nullopt},
    };
    for (const auto& r : urls) EXPECT_EQ(http::server_url_from_origin(r.origin), r.url) << r.origin.value_or("(none)");
    struct CookieRow {
        std::optional<std::string_view> header;
        Opt cookie;
    } cookies[] = {
        {"a=1; sys_sesid=AB12", "sys_sesid=AB12"},
        {"sys_sesid=\"AB12\"", "sys_sesid=AB12"},
        {"sys_sesid=\"\"; sys_sesid=ok9", "sys_sesid=ok9"},
        {"sys_sesid=--", nullopt},
        {"sys_sesid=a=b", "sys_sesid=a=b"},
        {"SYS_SESID=ab", nullopt},
        {"flag; sys_sesid=ab", nullopt},
        {"a=1;; sys_sesid=ab", nullopt},
        {"sys_sesid=ab;", "sys_sesid=ab"},
        {nullopt, nullopt},
    };
    for (const auto& r : cookies) EXPECT_EQ(http::session_cookie_from_header(r.header), r.cookie) << r.header.value_or("(none)");
}

TEST(YvoRelay, FramesReadAndWritten) {
    struct Row {
        std::string text;
        std::string error;  // empty: read
    } rows[] = {
        {R"({"kind":"text","data":"hi"})", ""},
        {R"(["binary",[0,255]])", ""},
        {R"({"kind":"close"})", ""},
        {R"({"kind":"close","data":null})", ""},
        {R"({"kind":"ping","data":[]})", ""},
        {R"({"kind":"text"})", "missing field `data`"},
        {R"({"kind":"binary","data":[256]})", "invalid value: integer `256`, expected u8"},
        {R"({"kind":"binary","data":"x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"kind":"shout","data":"x"})", "unknown variant `shout`, expected one of `text`, `binary`, `ping`, `pong`, `close`"},
        {R"({"kind":"text","kind":"text","data":"x"})", "duplicate field `kind`"},
        {R"(["text"])", "invalid length 1, expected adjacently tagged enum Frame"},
        {R"("text")", "?"},
        {R"({"kind":"close","data":1})", "?"},
        {R"({ "data" : "a\"b\u00e9\n" , "kind" : "text", "extra" : [1] })", ""},
        {R"({"kind":"text","data":"x","data":"y"})", "duplicate field `data`"},
        {R"({"kind":"text","data":7})", "invalid type: integer `7`, expected a string"},
    };
    base::json::ObjectMembers payload, frame_members;
    const base::json::ReadOptions checks{.max_bytes = 4096, .max_depth = 127, .duplicate_keys = base::json::DuplicateKeys::KeepLast};
    for (const auto& r : rows) {
        // Read from a payload where it stands, a frame is what reading it
        // as a value gives, errors included.
        const std::string payload_text = R"({"action":"frame","frame":)" + r.text + "}";
        ASSERT_TRUE(payload.read(payload_text, checks)) << payload_text;
        auto taken = protocol::read_payload_frame(payload, frame_members);
        auto read = protocol::read_frame_data(parse(r.text));
        ASSERT_EQ(taken.has_value(), read.has_value()) << r.text;
        if (read) {
            EXPECT_EQ(taken->kind, read->kind) << r.text;
            EXPECT_EQ(taken->data, read->data) << r.text;
        } else {
            EXPECT_EQ(taken.error(), read.error()) << r.text;
        }
        auto f = protocol::read_frame_data(parse(r.text));
        if (r.error.empty()) {
            EXPECT_TRUE(f.has_value()) << r.text << ": " << (f ? "" : f.error());
        } else {
            ASSERT_FALSE(f.has_value()) << r.text;
            if (r.error != "?") {
                EXPECT_EQ(f.error(), r.error) << r.text;
            }
        }
    }
    protocol::Frame bin;
    bin.kind = protocol::FrameKind::Binary;
    bin.data = std::string("\x01\x02\xff", 3);
    EXPECT_EQ(json::write_compact(protocol::frame_payload(bin)), R"({"action":"frame","frame":{"data":[1,2,255],"kind":"binary"}})");
    protocol::AgentRequestContext ctx;
    ctx.client_uuid = "c";
    ctx.agent_uuid = "a";
    EXPECT_EQ(json::write_compact(protocol::open_payload(protocol::context_to_value(ctx))),
              R"({"action":"open","context":{"agent_uuid":"a","artifact_base_url":null,"client_uuid":"c","cookie":null,"server_url":null}})");
    protocol::Frame close;
    close.kind = protocol::FrameKind::Close;
    close.close_code = 1000;
    EXPECT_FALSE(protocol::frame_to_message(close).close_code.has_value());
}

// A text frame's payload as its writers write it gives its text in one pass;
// every payload gives what reading its action and its frame as members
// gives, and one the pass declines is read that way. The frame's text holds
// escapes at every place of a block.
TEST(YvoRelay, TextFramePayloadsTakenInOnePassAsTheirMembersGiveThem) {
    const std::string texts[] = {
        "", "hi", R"({\"method\":\"bench/delta\",\"params\":{\"pad\":\"xx\"}})", R"(a\"b)", R"(\\)", R"(tab\there)",
        R"(\u00e9\ud83d\ude00)", R"(\\\")", R"(/\/)", R"(\n\r\b\f)", R"(\u0000)", R"(\")", R"(\\\\\"\\)",
    };
    // Payloads with another shape, read as their members; a frame text's
    // literal that ends before the suffix does not make it the text.
    const std::string others[] = {
        R"({"action":"frame","frame":{"data":"a","kind":"x","y":"z","kind":"text"}})",
        R"({"action":"frame","frame":{"data":"a","data":"b","kind":"text"}})",
        R"({"action":"frame","frame":{"data":"a\\","b":"c","kind":"text"}})",
        R"({"action":"frame","frame":{"data":7,"kind":"text"}})",
        R"({"action":"frame","frame":{"data":[104,105],"kind":"text"}})",
        R"({"action":"frame","frame":{"data":"hi","kind":"text"},"action":"frame"})",
        R"({"action":"frame","frame":{"data":"hi","kind":"binary"}})",
        R"({"action":"frame","frame":{"kind":"text","data":"hi"}})",
        R"({ "action":"frame","frame":{"data":"hi","kind":"text"}})",
        R"({"action":"frame","frame":{"data":"hi" ,"kind":"text"}})",
        R"({"action":"frame","frame":{"data":"","kind":"text"}})",
        R"({"action":"error","frame":{"data":"hi","kind":"text"}})",
    };
    std::vector<std::pair<std::string, bool>> payloads;  // and whether the pass takes it
    for (const auto& t : texts)
        for (std::size_t pad = 0; pad < 17; ++pad) {
            const std::string text = std::string(pad, '-') + t;
            payloads.emplace_back(R"({"action":"frame","frame":{"data":")" + text + R"(","kind":"text"}})", true);
            payloads.emplace_back(R"({"action":"frame","frame":{"data":")" + text + R"(","kind":"text","x":")" + text + R"("}})", false);
            payloads.emplace_back(R"({"action":"frame","frame":{"data":")" + text + R"(","kind":"text","data":"y","kind":"text"}})", false);
        }
    for (const auto& o : others) payloads.emplace_back(o, o.find(R"("data":"")") != std::string::npos);
    const base::json::ReadOptions checks{.max_bytes = 4096, .max_depth = 127, .duplicate_keys = base::json::DuplicateKeys::KeepLast};
    base::json::ObjectMembers payload, frame_members;
    std::string taken = "room kept from the payload before";
    for (const auto& [text, one_pass] : payloads) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(payload.read(text, checks));
        const bool took = protocol::text_of_text_frame_payload(text, taken);
        EXPECT_EQ(took, one_pass);
        if (!took) continue;
        ASSERT_EQ(payload.string("action"), "frame");
        const auto frame = protocol::read_payload_frame(payload, frame_members);
        ASSERT_TRUE(frame.has_value()) << frame.error();
        EXPECT_EQ(frame->kind, protocol::FrameKind::Text);
        EXPECT_EQ(taken, frame->data);
    }
}

// A routed text frame's control line in the supervisor's layout is taken
// in one look exactly when reading it as its members would route it: with
// plain id and peer literals and a text literal the strict check accepts.
// Whatever the look takes, the members' read accepts, with the same id, peer
// and payload text; lines of another layout are left to that read. Texts
// are random JSON written as strings, each also with one byte changed.
TEST(YvoRelay, RoutedTextFrameLinesTakenInOneLookAsTheirMembersGiveThem) {
    const auto line_of = [](std::string_view id, std::string_view text_literal, std::string_view source) {
        return R"({"event":"message","id":")" + std::string(id) + R"(","payload":{"action":"frame","frame":{"data":)" +
               std::string(text_literal) + R"(,"kind":"text"}},"source":")" + std::string(source) + R"("})";
    };
    const base::json::ReadOptions checks{.max_bytes = std::size_t(1) << 20, .max_depth = 127,
                                         .duplicate_keys = base::json::DuplicateKeys::KeepLast};
    base::json::ObjectMembers members;
    // What reading the line as its members routes: the id, the peer and
    // the payload's text; none when it routes nothing.
    const auto routed = [&](const std::string& line) -> std::optional<std::array<std::string, 3>> {
        if (!members.read(line, checks) || !members.is_object() || members.has_infinite_number() ||
            members.string("event") != "message" || !members.find("payload"))
            return std::nullopt;
        const auto* peer = members.find("source") ? "source" : "target";
        return std::array<std::string, 3>{members.string("id").value_or(""), members.string(peer).value_or(""),
                                          std::string(members.find("payload")->text)};
    };
    base::json::ObjectMembers line_members, payload_members, frame_members;
    const auto agrees = [&](const std::string& line, bool taken) {
        SCOPED_TRACE(line.substr(0, 200));
        const auto look = protocol::routed_text_frame_line(line);
        EXPECT_EQ(look.has_value(), taken);
        // The look that decodes the text on the way takes the same lines,
        // and the text is the frame's as its members give it.
        std::string text = "kept";
        const auto decoding = protocol::routed_text_frame_line(line, text);
        EXPECT_EQ(decoding.has_value(), taken);
        if (!look) {
            EXPECT_EQ(text, "kept");
            return;
        }
        const auto read = routed(line);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(look->id, (*read)[0]);
        EXPECT_EQ(look->source, (*read)[1]);
        EXPECT_EQ(look->payload, (*read)[2]);
        ASSERT_TRUE(decoding.has_value());
        EXPECT_EQ(decoding->id, look->id);
        EXPECT_EQ(decoding->source, look->source);
        EXPECT_EQ(decoding->payload, look->payload);
        ASSERT_TRUE(line_members.read(line, checks));
        ASSERT_TRUE(payload_members.read_member(line_members, "payload"));
        const auto frame = protocol::read_payload_frame(payload_members, frame_members);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(text, "kept" + frame->data);
    };
    const std::string literals[] = {
        R"("")", R"("hi")", R"("{\"method\":\"bench/delta\",\"params\":{\"pad\":\"xx\"}}")", R"("a\"b")", R"("\\")",
        R"("\u00e9\ud83d\ude00")", R"("\/\b\f\n\r\t\u0000")", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
    };
    const std::string bad_literals[] = {
        R"("a\")", R"("a"b")", "\"\x01\"", "\"\xC3\x28\"", R"("\x")", R"("\u12")", R"("\ud800")", R"("\udc00x")",
        R"("a" )", R"(7)", R"(["a"])", "\"\xED\xA0\x80\"",
    };
    for (const auto& literal : literals) {
        agrees(line_of("3f1c-uuid", literal, "ai"), true);
        agrees(line_of("", literal, ""), true);
        agrees(line_of("a b~", literal, "x y"), true);
        // Ids and peers with escapes or beyond ASCII are left to the read.
        agrees(line_of(R"(a\"b)", literal, "ai"), false);
        agrees(line_of(R"(a\u0041)", literal, "ai"), false);
        agrees(line_of("caf\xC3\xA9", literal, "ai"), false);
        agrees(line_of("r1", literal, R"(a\\)"), false);
    }
    for (const auto& literal : bad_literals) agrees(line_of("r1", literal, "ai"), false);
    // Plain ids and peers of every length across the look's blocks are
    // taken; one byte that is not plain anywhere in them leaves the line
    // to the read.
    const std::string plain = "0b7d3c5e-8f2a-4c1d-9e6b-3a5f7c9d1e2b ~!#$%&'()*+,";
    const char not_plain[] = {'"', '\\', '\x7F', '\x1F', '\xC3', '\0'};
    for (std::size_t size = 0; size <= 40; ++size) {
        const std::string name = plain.substr(0, size);
        agrees(line_of(name, R"("hi")", "ai"), true);
        agrees(line_of("r1", R"("hi")", name), true);
        for (std::size_t at = 0; at < size; ++at)
            for (const char c : not_plain) {
                std::string changed = name;
                changed[at] = c;
                agrees(line_of(changed, R"("hi")", "ai"), false);
                agrees(line_of("r1", R"("hi")", changed), false);
            }
    }
    // Other layouts of the same message.
    const std::string other_layouts[] = {
        R"({"event":"message","id":"r1","payload":{"action":"frame","frame":{"data":"hi","kind":"text"}},"target":"ai"})",
        R"({"event":"message","id":"r1","payload":{"action":"frame","frame":{"data":"hi","kind":"text"}},"source":"ai" })",
        R"({"event":"message", "id":"r1","payload":{"action":"frame","frame":{"data":"hi","kind":"text"}},"source":"ai"})",
        R"({"event":"message","id":"r1","payload":{"action":"frame","frame":{"data":"hi","kind":"binary"}},"source":"ai"})",
        R"({"event":"message","id":"r1","payload":{"action":"frame","frame":{"data":"hi","kind":"text"}},"source":"ai","x":1})",
        R"({"event":"message","id":"r1","payload":{"action":"frame","frame":{"data":"hi","kind":"text"}},"source":"a","source":"ai"})",
        R"({"event":"message","id":"r1","id":"r2","payload":{"action":"frame","frame":{"data":"hi","kind":"text"}},"source":"ai"})",
        R"({"event":"message","id":"r1","payload":{"action":"frame","frame":{"data":"hi","kind":"text"}},"source":"ai"}x)",
        R"({"event":"message","id":"r1","payload":{"action":"frame","frame":{"data":"hi","kind":"text"}})",
        R"({"event":"message","id":"r1","payload":{"action":"frame","frame":{"data":","kind":"text"}},"source":"ai"})",
        R"({"event":"message","id":"r1","payload":{"action":"frame","frame":{"data":"a\","kind":"text"}},"source":"ai"})",
        R"({"event":"messages","id":"r1","payload":{"action":"frame","frame":{"data":"hi","kind":"text"}},"source":"ai"})",
    };
    for (const auto& line : other_layouts) agrees(line, false);
    // Random texts as the writers write them, and each with one byte changed
    // (the look takes it exactly when the read takes it).
    base::testing::RandomJson random(20261220);
    const base::testing::RandomJson::Style style{.noisy = true, .escaped_names = true, .max_depth = 3};
    for (int n = 0; n < 3000; ++n) {
        std::string literal;
        json::append_string(literal, random.value(style));
        agrees(line_of("r1", literal, "ai"), true);
        std::string changed = literal;
        const std::size_t at = random.next(changed.size());
        changed[at] = static_cast<char>(random.next(256));
        const std::string line = line_of("r1", changed, "ai");
        agrees(line, routed(line).has_value());
    }
}

TEST(YvoPaths, RequestPathsCommandsAndArtifactNames) {
    // A path names one file: "?" and "#" stay in it, escapes are decoded once.
    for (auto [in, out] : {std::pair{"/tmp/a%20b.txt", "/tmp/a b.txt"}, {"/tmp/x.txt?v=2", "/tmp/x.txt?v=2"},
                           {"/tmp/a%23b.txt", "/tmp/a#b.txt"}, {"/d/victim#2.json", "/d/victim#2.json"},
                           {"/d/tree?old", "/d/tree?old"}, {"/d/doc%2523x", "/d/doc%23x"}, {"100%.txt", "100%.txt"},
                           {"%E9.txt", "\xEF\xBF\xBD.txt"}, {"/C:/x", "/C:/x"}, {"a+b", "a+b"}, {"?x", "?x"}})
        EXPECT_EQ(logic::decode_local_path(in), out) << in;
    for (auto [in, out] : {std::pair{"echo a&b", "'echo' 'a&b'"}, {"x?cmd=ls -l", "'ls' '-l'"}, {"cmd=a cmd=b", "'b'"},
                           {"echo \"a b\" c", "'echo' 'a b' 'c'"}, {"echo $(id) `id` *", "'echo' '$(id)' '`id`' '*'"},
                           {"echo it's", "'echo' 'it'\\''s'"}, {"a\\\\\\\\b", "'a\\\\b'"}, {"", ""}})
        EXPECT_EQ(logic::shell_command(in), out) << in;
    for (auto [name, ok] : {std::pair{"chart.png", true}, {"sub/plot.svg", true}, {"./a", true}, {"../config.toml", false},
                            {"..", false}, {"C:\\x.png", false}, {"\\x.png", false}, {"/etc/passwd", false}, {".", false},
                            {"a/../../b", false}})
        EXPECT_EQ(logic::artifact_name_allowed(name), ok) << name;
    // The name ends at no NUL: "x.txt" is not served as HTML.
    EXPECT_FALSE(logic::artifact_name_allowed(std::string_view("x.txt\0.html", 11)));
    EXPECT_EQ(logic::artifact_content_type("Report.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(logic::artifact_content_type("README"), "application/octet-stream");
    EXPECT_EQ(logic::raw_text(parse("2.0")), "2.0");
    EXPECT_EQ(logic::raw_text(parse("-3")), "-3");
    EXPECT_EQ(logic::raw_text(parse("null")), "");
    EXPECT_FALSE(logic::raw_text(parse("[1]")).has_value());
    EXPECT_EQ(logic::pretty_json(parse(R"({"b":1,"a":[]})")), "{\n  \"a\": [],\n  \"b\": 1\n}");
}

// A file with no end of its own: a fifo is read once a writer has come,
// until it leaves (a fifo opened without blocking reads as ended before any
// writer came, which must not pass for an empty file), within the bound; a
// device to its end; a fifo no writer comes to until one of the stops, or
// until the client that asked ends its connection (what it sends meanwhile
// neither ends the read nor is taken from it).
TEST(YvoLocalReads, FifosAndDevicesAreReadAsTheirDataComesUntilTheirEndOrAStop) {
    using Kind = logic::ReadFailure::Kind;
    using Stop = quovanta::yvo::server::StopEvent;
    // What the client at the other end of the asking socket does first.
    enum class Client { Waits, Sends, EndsItsSide, Closes };
    struct Row {
        const char* name;
        std::optional<std::string> written;  // none: no writer comes
        std::variant<std::string, Kind> expected;
        Client client = Client::Waits;
    } rows[] = {
        {"a writer writes and leaves", std::string("abcd"), std::string("abcd")},
        {"a writer leaves without writing", std::string(), std::string()},
        {"a writer writes past the bound", std::string("abcde"), Kind::TooLarge},
        {"no writer comes", std::nullopt, Kind::Stopped},
        {"the client sends its next request, then a writer writes", std::string("ab"), std::string("ab"), Client::Sends},
        {"the client ends its sending side", std::nullopt, Kind::Stopped, Client::EndsItsSide},
        {"the client closes its connection", std::nullopt, Kind::Stopped, Client::Closes},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        quovanta_test::TempDir dir;
        const auto fifo = dir.path() / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Stop server_stop, page_gone;
        const std::array<const Stop*, 2> stops{&server_stop, &page_gone};
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        base::UniqueFd server_end(pair[0]), client_end(pair[1]);
        auto read = std::async(std::launch::async, [&] { return logic::read_whole_file(fifo.string(), 4, stops, server_end.get()); });
        const quovanta_test::FifoReadersReleased released{fifo};
        ASSERT_TRUE(quovanta_test::eventually_blocking([&] { return quovanta_test::descriptors_open_on(::getpid(), fifo) == 1; }));
        const std::string next_request = "GET /next HTTP/1.1\r\n\r\n";
        switch (row.client) {
            case Client::Waits: break;
            case Client::Sends: ASSERT_EQ(::write(client_end.get(), next_request.data(), next_request.size()), static_cast<ssize_t>(next_request.size())); break;
            case Client::EndsItsSide: ASSERT_EQ(::shutdown(client_end.get(), SHUT_WR), 0); break;
            case Client::Closes: client_end = base::UniqueFd(); break;
        }
        if (row.written) {
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            EXPECT_EQ(::write(writer, row.written->data(), row.written->size()), static_cast<ssize_t>(row.written->size()));
            ::close(writer);
        } else if (row.client == Client::Waits) {
            // The second stop (the page's) ends it as the first would.
            page_gone.set();
        }
        const auto got = read.get();
        if (row.client == Client::Sends) {
            // The next request is still there, whole, for the connection's reader.
            char buffer[64];
            const ssize_t n = ::recv(server_end.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), next_request);
        }
        if (const auto* text = std::get_if<std::string>(&row.expected)) {
            EXPECT_EQ(got, *text) << (got ? "" : got.error().message);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, std::get<Kind>(row.expected)) << got.error().message;
        }
        EXPECT_EQ(quovanta_test::descriptors_open_on(::getpid(), fifo), 0u);
    }
    // A device ends where it ends; a stop already set ends a fifo's read at once.
    EXPECT_EQ(logic::read_whole_file("/dev/null", 4), std::string());
    quovanta_test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    Stop stopped;
    stopped.set();
    const std::array<const Stop*, 1> stops{&stopped};
    auto got = logic::read_whole_file((dir.path() / "fifo").string(), 4, stops);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Stopped);
    EXPECT_EQ(got.error().message, "the read was given up before the file ended: " + (dir.path() / "fifo").string());
}

TEST(SubsystemProtocol, PendingRoutesAndControlLines) {
    protocol::PendingRouteTable table;
    auto first = table.register_route("r1", "ai");
    auto other = table.register_route("r2", "mount-sql");
    table.route_incoming(parse(R"({"event":"message","id":"r1","source":"ai","payload":{"x":1}})"));
    table.route_incoming(parse(R"({"event":"message","id":"r1","source":"ai"})"));
    table.route_incoming(parse(R"({"event":"message","id":"r1","source":"other","payload":2})"));
    auto a = first.try_recv();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(std::get<protocol::RoutedPayload>(*a).json.text(), R"({"x":1})");
    auto b = first.try_recv();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(std::get<protocol::RoutedPayload>(*b).json.text(), "null");
    EXPECT_FALSE(first.try_recv().has_value());
    // A message-error that names the target (no source) fails and removes the route.
    table.route_incoming(parse(R"({"event":"message-error","id":"r1","target":"ai"})"));
    auto failed = first.try_recv();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(std::get<protocol::RoutedFailure>(*failed).message, "Subsystem is unavailable");
    EXPECT_EQ(table.size(), 1u);
    table.route_incoming(parse(R"({"event":"subsystem-unavailable","subsystem":"mount-sql"})"));
    EXPECT_EQ(std::get<protocol::RoutedFailure>(*other.try_recv()).message, "Subsystem mount-sql is unavailable");
    EXPECT_EQ(table.size(), 0u);
    // A replaced route's receiver reads what was queued, then its queue ends.
    auto old = table.register_route("r3", "ai");
    table.route_incoming(parse(R"({"event":"message","id":"r3","source":"ai","payload":1})"));
    auto replaced = table.register_route("r3", "ai");
    EXPECT_TRUE(old.try_recv().has_value());
    auto ended = quovanta_test::run(old.recv());
    EXPECT_FALSE(ended.has_value());

    using quovanta::yvo_subsystem::ControlAction;
    using quovanta::yvo_subsystem::read_control_line;
    struct Row {
        std::string line;
        ControlAction action;
    } rows[] = {
        {R"({"event":"stop"})", ControlAction::Stop},
        {R"({"event":"stop","id":"x","instanceId":"y"})", ControlAction::Stop},
        {R"(["stop"])", ControlAction::Stop},
        {R"({"event":"x","event":"stop"})", ControlAction::Stop},
        {R"({"event":"drain","id":"x","instanceId":"y"})", ControlAction::Nothing},
        {R"({"id":"x"})", ControlAction::Nothing},
        {R"({"event":1})", ControlAction::Nothing},
        {R"(["stop","x"])", ControlAction::Nothing},
        {"stop", ControlAction::Nothing},
        {"   ", ControlAction::Nothing},
        {"", ControlAction::Nothing},
    };
    for (const auto& r : rows) EXPECT_EQ(read_control_line(r.line, table), r.action) << r.line;

    // A text frame's line in the supervisor's own layout reaches its route
    // with its payload as it stands; one for another source does not.
    auto frames = table.register_route("r4", "ai");
    const std::string payload = R"({"action":"frame","frame":{"data":"a\"b","kind":"text"}})";
    EXPECT_EQ(read_control_line(R"({"event":"message","id":"r4","payload":)" + payload + R"(,"source":"ai"})", table), ControlAction::Nothing);
    EXPECT_EQ(read_control_line(R"({"event":"message","id":"r4","payload":)" + payload + R"(,"source":"x"})", table), ControlAction::Nothing);
    auto frame = frames.try_recv();
    ASSERT_TRUE(frame.has_value());
    const auto* one = std::get_if<protocol::RoutedPayloads>(&*frame);
    ASSERT_NE(one, nullptr);
    // Its decoded text in its payload's place.
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->json.size(), 0u);
    EXPECT_EQ(one->texts.text(0), std::optional<std::string_view>("a\"b"));
    EXPECT_FALSE(frames.try_recv().has_value());
}

// A text frame's line written directly is the line of the frame's payload
// built and written as a value.
TEST(SubsystemProtocol, TextFrameLinesAreTheLinesOfTheirPayloads) {
    const std::string texts[] = {
        "",
        R"({"method":"item/delta","params":{"text":"hi"}})",
        "quote \" backslash \\ slash / tab \t cr \r lf \n nul " + std::string(1, '\0') + " \x01 \x1f \x7f",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "not UTF-8: \xC3\x28 \xFF end",
        std::string(5000, 'x') + "\"" + std::string(70, 'y'),
    };
    for (const auto& text : texts) {
        protocol::Frame frame;
        frame.kind = protocol::FrameKind::Text;
        frame.data = text;
        json::Object line;
        line.set("event", "message");
        line.set("id", "conn \"7\"");
        line.set("payload", protocol::frame_payload(frame));
        line.set("target", "yvo");
        const std::string expected = protocol::event_text(json::Value(std::move(line)));
        EXPECT_EQ(protocol::text_frame_line("yvo", "conn \"7\"", text), expected) << text.substr(0, 60);
        // The same from the parts made once, into room used before.
        std::string made = "room used before";
        protocol::text_frame_line_into(made, protocol::text_frame_line_parts("yvo", "conn \"7\""), text);
        EXPECT_EQ(made, expected) << text.substr(0, 60);
    }
}

TEST(SubsystemProtocol, ControlInputLinesInOrderWithTheirKinds) {
    // Lines split across writes, CRLF, an empty line, one over the cap (with
    // the rest of it in a later write), one not UTF-8, then the end.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::mutex mutex;
    std::vector<protocol::ControlInput> got;
    protocol::ControlInputReader* self = nullptr;
    {
        protocol::ControlInputReader reader(
            [&](protocol::ControlInput in) {
                {
                    std::lock_guard lock(mutex);
                    got.push_back(std::move(in));
                }
                // Taken at once; a consumer may also take it later.
                self->taken();
                return true;
            },
            fds[0], 8);
        self = &reader;
        for (const char* piece : {"a", "b\n", "c\r\n\n", "0123456", "789abc", "def\nok\n", "\xff\xfe\n", "tail"}) {
            ASSERT_EQ(::write(fds[1], piece, std::strlen(piece)), static_cast<ssize_t>(std::strlen(piece)));
        }
        ::close(fds[1]);
        ASSERT_TRUE(quovanta_test::eventually_blocking([&] {
            std::lock_guard lock(mutex);
            return !got.empty() && got.back().kind == protocol::ControlInput::Kind::End;
        }));
    }
    ::close(fds[0]);
    using K = protocol::ControlInput::Kind;
    const std::vector<std::pair<K, std::string>> expected = {
        {K::Line, "ab"}, {K::Line, "c"}, {K::Line, ""}, {K::Line, "ok"}, {K::NotUtf8, "\xff\xfe"}, {K::End, ""}};
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, expected[i].first) << i;
        EXPECT_EQ(got[i].text, expected[i].second) << i;
    }
}

TEST(SubsystemProtocol, OutputLinesQueuedWithoutWakingTheWriterFillItsQueueWithoutStalling) {
    // A run of lines that do not wake the writer, longer than its queue:
    // the writer is woken when a line must wait for room, and the rest goes
    // out at the flush, each line whole and in order.
    std::mutex mutex;
    std::string written;
    protocol::LineWriter writer(
        [&](std::string_view text) -> base::Result<void> {
            std::lock_guard lock(mutex);
            written += text;
            return {};
        },
        4);
    auto body = [&]() -> base::async::Awaitable<bool> {
        for (int i = 0; i < 10; ++i) {
            std::string line = "line " + std::to_string(i);
            if (!co_await writer.write_line(std::move(line), false, false)) co_return false;
        }
        co_return true;
    };
    EXPECT_TRUE(quovanta_test::run(body(), std::chrono::seconds(30)));
    writer.flush();
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "line " + std::to_string(i) + "\n";
    std::lock_guard lock(mutex);
    EXPECT_EQ(written, expected);
}

TEST(SubsystemProtocol, AFlushReturnsOnlyOnceTheWriterIsDoneWithEveryLineWritten) {
    // The program ends its runtime right after a flush: the writer thread
    // must have told each waiter and given each line's room back by then.
    // With one place, a line tried right after a flush finds it free.
    protocol::LineWriter writer([](std::string_view) -> base::Result<void> { return {}; }, 1);
    int refused = 0;
    for (int round = 0; round < 100000; ++round) {
        std::string line = "line";
        if (!writer.try_write_line(line, true)) ++refused;
        writer.flush();
    }
    EXPECT_EQ(refused, 0);
}

// A line writer whose writes wait at a gate: the first line written holds
// the writer until the gate opens, so that the lines tried meanwhile queue
// in its `places`.
struct GatedWriter {
    std::mutex mutex;
    std::condition_variable gate;
    bool open = false;
    bool writing = false;
    std::vector<std::string> writes;
    std::unique_ptr<protocol::LineWriter> writer;
    explicit GatedWriter(std::size_t places) {
        writer = std::make_unique<protocol::LineWriter>(
            [this](std::string_view text) -> base::Result<void> {
                std::unique_lock lock(mutex);
                writes.emplace_back(text);
                writing = true;
                gate.notify_all();
                gate.wait(lock, [&] { return open; });
                return {};
            },
            places);
    }
    // Writes "first" and waits until the writer is held by it.
    void start() {
        std::string first = "first";
        ASSERT_TRUE(writer->try_write_line(first, true));
        std::unique_lock lock(mutex);
        ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(30), [&] { return writing; }));
    }
    void open_gate() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        gate.notify_all();
    }
    std::vector<std::string> finish() {
        open_gate();
        writer->wake();
        writer->flush();
        std::lock_guard lock(mutex);
        return writes;
    }
};

TEST(SubsystemProtocol, OutputLinesTriedInARunJoinTheOneQueuedBeforeThemWithinTheirBound) {
    // While the writer is busy with a line, lines tried without a wake-up
    // join the one queued before them: they take no place of the queue (of
    // two places, one held by the line being written) and leave the
    // caller's line as it was; a line of the join bound takes a place of
    // its own (none is left: refused, as it was), and a line waited for is
    // never joined. Every line leaves whole and in order.
    GatedWriter gated(2);
    auto& writer = *gated.writer;
    gated.start();
    for (const char* text : {"a", "b", "c"}) {
        std::string line = text;
        ASSERT_TRUE(writer.try_write_line(line, false)) << text;
        if (std::string_view(text) != "a") {
            EXPECT_EQ(line, text);
        }
    }
    std::string large(protocol::LineWriter::kJoinedBytes, 'x');
    EXPECT_FALSE(writer.try_write_line(large, false));
    EXPECT_EQ(large.size(), protocol::LineWriter::kJoinedBytes);
    gated.open_gate();
    writer.flush();
    auto waited = [&]() -> base::async::Awaitable<bool> {
        if (!co_await writer.write_line("waited", true)) co_return false;
        std::string after = "after";
        co_return writer.try_write_line(after, true);
    };
    EXPECT_TRUE(quovanta_test::run(waited(), std::chrono::seconds(30)));
    writer.flush();
    std::lock_guard lock(gated.mutex);
    EXPECT_EQ(gated.writes, (std::vector<std::string>{"first\n", "a\nb\nc\n", "waited\n", "after\n"}));
}

TEST(SubsystemProtocol, TextFrameLinesMadeInTheOutputQueueJoinAndRefuseAsLinesMadeBeforeThem) {
    // A routed text frame line made straight in the queue's room, against
    // the same line made first and then tried: each try gets the same
    // answer and the writes hold the same lines joined the same way, for
    // a joined line that ends one byte under, at and over the join bound,
    // lines of the bound's size, texts needing every kind of escape and
    // random JSON texts, with the writer busy so that the lines queue (and
    // the queue's three places run out).
    const auto parts = protocol::text_frame_line_parts("yvo", "0123456789abcdef");
    const std::size_t fixed = protocol::text_frame_line("yvo", "0123456789abcdef", "").size();
    ASSERT_EQ(fixed, parts.head.size() + 2 + parts.tail.size());
    const auto compare = [&](const std::vector<std::string>& texts, const std::string& label) {
        GatedWriter made(3), copied(3);
        made.start();
        copied.start();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const bool wake = i % 11 == 10;
            std::string line;
            protocol::text_frame_line_into(line, parts, texts[i]);
            const bool took_copied = copied.writer->try_write_line(line, wake);
            const bool took_made = made.writer->try_write_text_frame_line(parts, texts[i], wake);
            ASSERT_EQ(took_made, took_copied) << label << " " << i;
        }
        EXPECT_EQ(made.finish(), copied.finish()) << label;
    };
    // A first line, then one whose joined line ends one byte under, at and
    // one byte over the bound, then a short one.
    const std::size_t first_line = fixed + 1000;
    for (const int delta : {-2, -1, 0, 1}) {
        const std::size_t second = protocol::LineWriter::kJoinedBytes - (first_line + 1) - fixed + static_cast<std::size_t>(delta);
        compare({std::string(1000, 'a'), std::string(second, 'b'), "c"}, "bound " + std::to_string(delta));
    }
    compare({std::string(protocol::LineWriter::kJoinedBytes, 'x'), "after", std::string(protocol::LineWriter::kJoinedBytes - fixed - 1, 'y'), "z"},
            "lines of the bound");
    std::vector<std::string> escapes;
    for (const char* text : {"\"quoted\"", "back\\slash", "line\nfeed\r\t", "\x01\x1f control", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", ""})
        for (int k = 0; k < 40; ++k) escapes.push_back(std::string(k * 37, 'p') + text);
    compare(escapes, "escapes");
    base::testing::RandomJson random(20261221);
    std::mt19937 sizes(7);
    std::vector<std::string> texts;
    for (int i = 0; i < 600; ++i) {
        std::string text = random.value({.noisy = i % 2 == 0});
        if (i % 50 == 0) text += std::string(sizes() % 70000, 'q');
        texts.push_back(std::move(text));
    }
    compare(texts, "random");
}

TEST(SubsystemProtocol, ALongRunOfOutputLinesTriedWithoutAWakeUpLeavesInPartsWhileItIsMade) {
    // A run of joined lines, none of them waking the writer: each time the
    // run has filled a joined place, what it queued is written before the
    // run goes on (the reader need not wait for the whole run); each write
    // ends with a line, and the wake-up after the run writes the rest,
    // every line whole and in order.
    std::mutex mutex;
    std::condition_variable wrote;
    std::vector<std::string> writes;
    protocol::LineWriter writer(
        [&](std::string_view text) -> base::Result<void> {
            std::lock_guard lock(mutex);
            writes.emplace_back(text);
            wrote.notify_all();
            return {};
        },
        8);
    std::string expected;
    int n = 0;
    for (std::size_t part = 1; part <= 3; ++part) {
        // More than a joined place holds: a place fills on the way.
        for (std::size_t bytes = 0; bytes <= protocol::LineWriter::kJoinedBytes;) {
            std::string line = std::to_string(n++) + " " + std::string(1000, 'x');
            expected += line + "\n";
            bytes += line.size() + 1;
            ASSERT_TRUE(writer.try_write_line(line, false)) << n;
        }
        std::unique_lock lock(mutex);
        ASSERT_TRUE(wrote.wait_for(lock, std::chrono::seconds(30), [&] { return writes.size() >= part; })) << part;
    }
    std::string last = "last";
    expected += "last\n";
    ASSERT_TRUE(writer.try_write_line(last, false));
    writer.wake();
    writer.flush();
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& w : writes) {
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back(), '\n');
        all += w;
    }
    EXPECT_EQ(all, expected);
}

TEST(SubsystemProtocol, OutputLinesFromSeveralTasksLeaveWholeAndInOrderWhateverTheDescriptorTakes) {
    // Four tasks on the runtime's two threads queue lines of up to 9 KB, in
    // runs that wake the writer after their last line, some waited for,
    // into a pipe of 4 KiB read slowly (so the writes made in the call
    // are often partial or refused for now, and the thread finishes them),
    // and into a file. Every line arrives whole, each task's in its order.
    for (const bool to_pipe : {true, false}) {
        SCOPED_TRACE(to_pipe ? "pipe" : "file");
        quovanta_test::TempDir dir;
        const auto file = dir.path() / "out";
        int fds[2] = {-1, -1};
        if (to_pipe) {
            ASSERT_EQ(::pipe(fds), 0);
            (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        } else {
            fds[1] = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fds[1], 0);
        }
        std::string received;
        std::thread reader;
        if (to_pipe) reader = std::thread([&] {
            char chunk[1500];
            for (;;) {
                const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
                if (n <= 0) return;
                received.append(chunk, static_cast<std::size_t>(n));
            }
        });
        constexpr int kTasks = 4;
        constexpr int kLines = 400;
        {
            protocol::LineWriter writer(fds[1], 8);
            auto task = [&writer](int t) -> base::async::Awaitable<bool> {
                for (int i = 0; i < kLines; ++i) {
                    std::string line = std::to_string(t) + " " + std::to_string(i) + " " + std::string((i * 997 + t * 13) % 9000, 'x');
                    const bool last_of_run = i % 5 == 4;
                    if (i % 7 == 3) {
                        if (!co_await writer.write_line(std::move(line), true)) co_return false;
                    } else if (!writer.try_write_line(line, last_of_run)) {
                        if (!co_await writer.write_line(std::move(line), false, last_of_run)) co_return false;
                    }
                }
                writer.wake();
                co_return true;
            };
            auto body = [&]() -> base::async::Awaitable<bool> {
                auto executor = co_await boost::asio::this_coro::executor;
                std::vector<base::async::JoinHandle<bool>> tasks;
                for (int t = 0; t < kTasks; ++t) tasks.push_back(base::async::spawn(base::async::unstranded(executor), task(t)));
                bool ok = true;
                for (auto& h : tasks) {
                    auto done = co_await h.join();
                    ok = ok && done && *done;
                }
                co_return ok;
            };
            EXPECT_TRUE(quovanta_test::run(body(), std::chrono::seconds(60)));
            writer.flush();
        }
        ::close(fds[1]);
        if (to_pipe) {
            reader.join();
            ::close(fds[0]);
        } else {
            // In blocks: a character at a time, the sanitized test spent
            // seconds on the file's 7 MB.
            std::ifstream in(file, std::ios::binary);
            char block[65536];
            while (in.read(block, sizeof block) || in.gcount() > 0)
                received.append(block, static_cast<std::size_t>(in.gcount()));
        }
        std::map<int, int> next;
        std::size_t at = 0;
        int lines = 0;
        while (at < received.size()) {
            const auto nl = received.find('\n', at);
            ASSERT_NE(nl, std::string::npos) << "a line without its end";
            const std::string line = received.substr(at, nl - at);
            at = nl + 1;
            int t = -1, i = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line.substr(0, 40);
            EXPECT_EQ(i, next[t]++) << "task " << t;
            const std::string head = std::to_string(t) + " " + std::to_string(i) + " ";
            EXPECT_EQ(line, head + std::string((i * 997 + t * 13) % 9000, 'x')) << head;
            ++lines;
        }
        EXPECT_EQ(lines, kTasks * kLines);
    }
}

TEST(SubsystemProtocol, ControlInputRunsAheadOfItsConsumerOnlySoFar) {
    // A flood written at once, taken one line at a time: every line arrives
    // in order, and the lines handed over and not yet taken never pass the
    // window (by count, by bytes; a line larger than the byte window alone),
    // whether they are handed over one by one or in runs.
    struct Row {
        std::size_t lines, size, most_untaken;
    } rows[] = {
        {300, 10, protocol::kMaxUntakenLines},
        {20, 200 << 10, protocol::kMaxUntakenBytes / (200 << 10)},
        {3, 2 << 20, 1},
    };
    for (const bool runs : {false, true})
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        SCOPED_TRACE(runs ? "in runs" : "one by one");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::mutex mutex;
        std::vector<protocol::ControlInput> got;
        std::thread writer([&] {
            for (std::size_t i = 0; i < row.lines; ++i) {
                std::string line(row.size, static_cast<char>('a' + i % 26));
                line.push_back('\n');
                for (std::size_t at = 0; at < line.size();) {
                    const ssize_t n = ::write(fds[1], line.data() + at, line.size() - at);
                    if (n <= 0) return;
                    at += static_cast<std::size_t>(n);
                }
            }
            ::close(fds[1]);
        });
        {
            auto reader = runs ? std::make_unique<protocol::ControlInputReader>(
                                     protocol::ControlInputReader::DeliverRun([&](std::vector<protocol::ControlInput>&& run) {
                                         std::lock_guard lock(mutex);
                                         EXPECT_FALSE(run.empty());
                                         for (auto& in : run) got.push_back(std::move(in));
                                         return true;
                                     }),
                                     fds[0])
                               : std::make_unique<protocol::ControlInputReader>(
                                     [&](protocol::ControlInput in) {
                                         std::lock_guard lock(mutex);
                                         got.push_back(std::move(in));
                                         return true;
                                     },
                                     fds[0]);
            for (std::size_t taken = 0; taken <= row.lines; ++taken) {
                ASSERT_TRUE(quovanta_test::eventually_blocking([&] {
                    std::lock_guard lock(mutex);
                    return got.size() > taken;
                }));
                {
                    // The end of the input holds no bytes: it may follow the
                    // lines a full byte window holds.
                    std::lock_guard lock(mutex);
                    const bool ended = got.back().kind == protocol::ControlInput::Kind::End;
                    EXPECT_LE(got.size() - taken - (ended ? 1 : 0), row.most_untaken);
                }
                reader->taken();
            }
        }
        writer.join();
        ::close(fds[0]);
        ASSERT_EQ(got.size(), row.lines + 1);
        for (std::size_t i = 0; i < row.lines; ++i) {
            EXPECT_EQ(got[i].kind, protocol::ControlInput::Kind::Line);
            EXPECT_TRUE(got[i].text == std::string(row.size, static_cast<char>('a' + i % 26))) << i;
        }
        EXPECT_EQ(got.back().kind, protocol::ControlInput::Kind::End);
    }
}

TEST(SubsystemProtocol, RuntimeThreadsFromTheEnvironmentOrTheProgramsDefault) {
    // A whole number from 1 to 1024 sets the runtime's threads; anything
    // else (unset, empty, zero, negative, too many, not a number) leaves the
    // program's own default, whichever that is.
    const struct {
        std::optional<std::string> value;
        unsigned fallback;
        unsigned threads;
    } rows[] = {
        {std::nullopt, 1, 1}, {std::nullopt, 2, 2}, {"", 1, 1},    {"3", 1, 3},     {"1", 2, 1},   {"1024", 1, 1024},
        {"0", 1, 1},          {"-2", 1, 1},         {"1025", 2, 2}, {"2x", 1, 1},   {"x", 2, 2},
    };
    for (const auto& row : rows) {
        quovanta_test::ScopedEnv env("QV_TEST_RUNTIME_THREADS", row.value);
        EXPECT_EQ(protocol::worker_threads_from_environment("QV_TEST_RUNTIME_THREADS", row.fallback), row.threads)
            << row.value.value_or("(unset)") << " " << row.fallback;
    }
    quovanta_test::ScopedEnv unset("QV_TEST_RUNTIME_THREADS", std::nullopt);
    EXPECT_EQ(protocol::worker_threads_from_environment("QV_TEST_RUNTIME_THREADS"), protocol::kDefaultWorkerThreads);
}

// What arrived in a route's queue, in order: one payload as its text, the
// entries of a run as "[a,b]" (a run of one as "[a]"; a text frame's as
// "=> " and its decoded text), a failure as "!" and its text.
std::vector<std::string> route_items(base::async::Receiver<protocol::RoutedReply>& route) {
    std::vector<std::string> out;
    while (auto item = route.try_recv()) {
        if (auto* one = std::get_if<protocol::RoutedPayload>(&*item)) {
            out.push_back(one->json.text());
        } else if (auto* run = std::get_if<protocol::RoutedPayloads>(&*item)) {
            // A text frame's decoded text in its payload's place: every
            // payload is taken once, in order.
            std::string text;
            std::size_t payload = 0;
            for (std::size_t i = 0; i < run->size(); ++i) {
                text += text.empty() ? "[" : ",";
                if (const auto decoded = run->texts.text(i)) text += "=> " + std::string(*decoded);
                else if (payload < run->json.size()) text += std::string(run->json.text(payload++));
                else text += "(no payload)";
            }
            if (payload != run->json.size()) text += " (payloads left)";
            out.push_back(text + "]");
        } else {
            out.push_back("!" + std::get<protocol::RoutedFailure>(*item).message);
        }
    }
    return out;
}

TEST(SubsystemProtocol, ARunOfControlLinesReachesEachRouteInOrderAndBeforeWhatFollowsIt) {
    // One run of lines for two routes, interleaved, with lines that are not
    // routed by their members among them: each route gets its payloads in
    // the order read (the consecutive ones of one route as one item), a
    // payload from another peer or for no route is dropped as alone, and a
    // line handled another way (here a number beyond the doubles, refused;
    // an error that ends a route) comes after every payload read before it.
    protocol::PendingRouteTable table;
    auto r1 = table.register_route("r1", "ai");
    auto r2 = table.register_route("r2", "ai");
    const std::string lines[] = {
        R"({"event":"message","id":"r1","source":"ai","payload":1})",
        R"({"event":"message","id":"r1","source":"ai","payload":{"b":2,"a":1}})",
        R"({"event":"message","id":"r2","source":"ai","payload":"x"})",
        R"({"event":"message","id":"r1","source":"other","payload":"not from its peer"})",
        R"({"event":"message","id":"r1","source":"ai","payload":3})",
        R"({"event":"message","id":"r1","source":"ai","payload":[1e400]})",
        R"({"event":"message","id":"r1","source":"ai","payload":4})",
        R"({"event":"message","id":"r9","source":"ai","payload":5})",
        R"({"event":"message","id":"r2","source":"ai","payload":"y"})",
        R"({"event":"message-error","id":"r2","target":"ai"})",
        R"({"event":"message","id":"r2","source":"ai","payload":"after its end"})",
        R"({"event":"message","id":"r1","source":"ai","payload":5})",
        R"({"event":"message","id":"r1","source":"ai","payload":6})",
        // The same route, its id and peer written with escapes.
        R"({"event":"message","id":"r\u0031","source":"\u0061i","payload":7})",
    };
    using quovanta::yvo_subsystem::ControlAction;
    {
        protocol::RouteRun run(table);
        for (const auto& line : lines) EXPECT_EQ(quovanta::yvo_subsystem::read_control_line(line, run), ControlAction::Nothing);
        // The run's tail waits for its end.
        EXPECT_EQ(route_items(r1), (std::vector<std::string>{R"([1,{"b":2,"a":1}])", "[3]", "[4]"}));
        EXPECT_EQ(route_items(r2), (std::vector<std::string>{R"(["x"])", R"(["y"])", "!Subsystem is unavailable"}));
    }
    EXPECT_EQ(route_items(r1), (std::vector<std::string>{"[5,6,7]"}));
    EXPECT_TRUE(route_items(r2).empty());
    EXPECT_EQ(table.size(), 1u);
}

TEST(SubsystemProtocol, TextFramesOfARunReachTheirRoutesWithTheirTextsDecodedBesideTheirPayloads) {
    // Text frames in the supervisor's layout, among lines read otherwise
    // (a text frame in another layout, another payload, a refused line) and
    // for two routes: each route gets its payloads in order, a text frame
    // taken in one look with its decoded text beside its payload, every
    // other payload without one, in runs cut where the route changes and
    // before the refused line.
    const auto frame = [](std::string_view id, std::string_view literal) {
        return R"({"event":"message","id":")" + std::string(id) + R"(","payload":{"action":"frame","frame":{"data":)" +
               std::string(literal) + R"(,"kind":"text"}},"source":"ai"})";
    };
    protocol::PendingRouteTable table;
    auto r1 = table.register_route("r1", "ai");
    auto r2 = table.register_route("r2", "ai");
    const std::string lines[] = {
        frame("r1", R"("{\"method\":\"bench/delta\"}")"),
        frame("r1", R"("caf\u00e9 \ud83d\ude00\n")"),
        R"({"event":"message","id":"r1","payload":{"action":"frame","frame":{"data":"spaced","kind":"text"}}, "source":"ai"})",
        frame("r2", R"("to r2")"),
        R"({"event":"message","id":"r2","source":"ai","payload":{"action":"closed"}})",
        frame("r1", R"("")"),
        // Refused by the look and by the read: dropped, nothing left
        // behind; what was read before it is delivered first.
        frame("r1", "\"\x01\""),
        frame("r1", R"("last")"),
    };
    {
        protocol::RouteRun run(table);
        for (const auto& line : lines) (void)quovanta::yvo_subsystem::read_control_line(line, run);
    }
    const std::string payload = R"({"action":"frame","frame":{"data":)";
    const std::string end = R"(,"kind":"text"}})";
    EXPECT_EQ(route_items(r1), (std::vector<std::string>{
                                   R"([=> {"method":"bench/delta"},)" "=> caf\xC3\xA9 \xF0\x9F\x98\x80\n," + payload +
                                       R"("spaced")" + end + "]",
                                   "[=> ]",
                                   "[=> last]",
                               }));
    EXPECT_EQ(route_items(r2), (std::vector<std::string>{R"([=> to r2,{"action":"closed"}])"}));
}

TEST(SubsystemProtocol, RandomRunsOfRoutedLinesReachTheirRoutesCutWhereTheRouteChanges) {
    // Runs of random lines, several through one RouteRun (its places kept
    // from run to run), for routes whose ids and peers are close to one
    // another (a prefix, one byte more, another peer), routed three ways
    // (a text frame taken in one look, a line taken as it stands, a line
    // read as its members, its id and peer sometimes escaped), some for no
    // route or from the wrong peer: each route gets exactly the items an
    // oracle cuts the run into (consecutive lines of the same id and peer as
    // one item, dropped when that is no route of that peer), in order.
    const std::vector<std::string> ids = {"r1", "r12", "r2", "r", "r1x"};
    const std::vector<std::string> peers = {"ai", "aj", "a"};
    protocol::PendingRouteTable table;
    std::map<std::string, base::async::Receiver<protocol::RoutedReply>> routes;
    for (const std::string id : {"r1", "r12", "r2"}) routes.emplace(id, table.register_route(id, "ai"));
    routes.emplace("r", table.register_route("r", "a"));
    const std::map<std::string, std::string> peer_of = {{"r1", "ai"}, {"r12", "ai"}, {"r2", "ai"}, {"r", "a"}};
    std::mt19937 random(11);
    protocol::RouteRun run(table);
    for (int round = 0; round < 60; ++round) {
        std::map<std::string, std::vector<std::string>> expected;
        std::string last_id, last_peer;
        std::string entries;
        const auto close_item = [&] {
            if (!entries.empty()) {
                auto it = peer_of.find(last_id);
                if (it != peer_of.end() && it->second == last_peer) expected[last_id].push_back("[" + entries + "]");
            }
            entries.clear();
        };
        // Mostly one route at a time, as a stream's lines come.
        const int lines = static_cast<int>(random() % 40);
        std::size_t id = random() % ids.size(), peer = random() % 2 == 0 ? 0 : random() % peers.size();
        for (int k = 0; k < lines; ++k) {
            if (random() % 5 == 0) id = random() % ids.size();
            if (random() % 7 == 0) peer = random() % peers.size();
            if (ids[id] != last_id || peers[peer] != last_peer || k == 0) {
                close_item();
                last_id = ids[id];
                last_peer = peers[peer];
            }
            const std::string n = std::to_string(k);
            if (!entries.empty()) entries += ",";
            std::string line;
            switch (random() % 3) {
                case 0:
                    line = R"({"event":"message","id":")" + ids[id] + R"(","payload":{"action":"frame","frame":{"data":")" + n +
                           R"(","kind":"text"}},"source":")" + peers[peer] + R"("})";
                    entries += "=> " + n;
                    break;
                case 1:
                    run.add(ids[id], peers[peer], n);
                    entries += n;
                    continue;
                default: {
                    // Read as its members, the id's first byte escaped now
                    // and then.
                    std::string written_id = ids[id];
                    if (random() % 2 == 0) written_id = "\\u0072" + written_id.substr(1);
                    line = R"({"event":"message","id":")" + written_id + R"(","source":")" + peers[peer] + R"(","payload":)" + n + "}";
                    entries += n;
                    break;
                }
            }
            ASSERT_EQ(quovanta::yvo_subsystem::read_control_line(line, run), quovanta::yvo_subsystem::ControlAction::Nothing) << line;
        }
        close_item();
        run.flush();
        for (auto& [route_id, route] : routes)
            EXPECT_EQ(route_items(route), expected[route_id]) << "round " << round << ", route " << route_id;
    }
}

// The frame of a text as the WebSocket layer's server side writes it
// (its header made here, apart from the code under test).
std::string page_frame_of(std::string_view text) {
    std::string out(1, '\x81');
    const std::size_t n = text.size();
    if (n <= 125) {
        out += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int k = 7; k >= 0; --k) out += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * k)) & 0xFF);
    }
    return out + std::string(text);
}

TEST(SubsystemProtocol, FrameTextsHoldEachTextBehindItsPagesFrameHeader) {
    // Texts of every header form and at each edge between them, entries
    // without a text among them (one with bytes appended and then dropped),
    // and random texts: each entry's text as appended, the frames of each
    // range of consecutive texts as one piece, the same after a slice and
    // after the room was given back and taken again.
    std::vector<std::string> texts;
    for (std::size_t n : {0, 1, 124, 125, 126, 127, 200, 65535, 65536, 70000}) texts.push_back(std::string(n, static_cast<char>('a' + n % 26)));
    std::mt19937 random(7);
    for (int k = 0; k < 200; ++k) {
        std::string t(random() % 300, '\0');
        for (auto& c : t) c = static_cast<char>(random() % 256);
        texts.push_back(std::move(t));
    }
    protocol::PendingRouteTable table;
    for (int round = 0; round < 3; ++round) {
        protocol::FrameTexts ft;
        if (round > 0) {
            ASSERT_TRUE(table.take_spare(ft));
            EXPECT_EQ(ft.size(), 0u);
            EXPECT_EQ(ft.bytes(), 0u);
            EXPECT_GT(ft.capacity(), 0u);
        }
        std::vector<std::optional<std::string>> expected;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i % 7 == 3) {
                // Appended, then closed without a text: nothing kept.
                ft.room() += "dropped";
                ft.close(false);
                expected.push_back(std::nullopt);
            }
            if (i % 11 == 5) {
                // Appended and never closed: the next entry starts over.
                ft.room() += "never closed";
            }
            ft.room() += texts[i];
            ft.close(true);
            expected.push_back(texts[i]);
        }
        ASSERT_EQ(ft.size(), expected.size());
        std::string all;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(ft.has_text(i), expected[i].has_value()) << i;
            if (expected[i]) {
                EXPECT_EQ(ft.text(i), std::optional<std::string_view>(*expected[i])) << i;
                all += page_frame_of(*expected[i]);
            } else {
                EXPECT_FALSE(ft.text(i).has_value()) << i;
            }
        }
        // Entries without a text hold no bytes: all frames are one piece.
        EXPECT_TRUE(ft.frames(0, ft.size()) == all);
        EXPECT_EQ(ft.bytes(), all.size());
        for (std::size_t first = 0; first < expected.size(); first += 5) {
            const std::size_t last = std::min(expected.size(), first + 1 + first % 9);
            std::string want;
            for (std::size_t i = first; i < last; ++i)
                if (expected[i]) want += page_frame_of(*expected[i]);
            EXPECT_TRUE(ft.frames(first, last) == want) << first << " " << last;
            const protocol::FrameTexts part = ft.slice(first, last);
            ASSERT_EQ(part.size(), last - first);
            EXPECT_TRUE(part.frames(0, part.size()) == want) << first << " " << last;
            for (std::size_t i = first; i < last; ++i) EXPECT_EQ(part.text(i - first), ft.text(i)) << i;
        }
        table.give_back(std::move(ft));
    }
}

TEST(SubsystemProtocol, ControlInputInRunsKeepsLinesKindsAndTheWindow) {
    // A consumer that takes runs gets what the single-line reader hands
    // over, in order: a line split across reads, CRLF, an empty line, a line
    // over the cap across two reads and one inside a run (each dropped, the
    // lines around it kept), one not UTF-8, then the end. The lines one read
    // completed come as one run.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::mutex mutex;
    std::vector<std::vector<protocol::ControlInput>> runs;
    protocol::ControlInputReader* self = nullptr;
    {
        protocol::ControlInputReader reader(
            protocol::ControlInputReader::DeliverRun([&](std::vector<protocol::ControlInput>&& run) {
                const std::size_t n = run.size();
                {
                    std::lock_guard lock(mutex);
                    runs.push_back(std::move(run));
                }
                self->taken(n);
                return true;
            }),
            fds[0], 8);
        self = &reader;
        for (const char* piece : {"a", "b\n", "c\r\n\nd\n01234", "56789abc", "def\nok\n", "x\n0123456789\ny\n\xff\xfe\nlast\n", "tail"}) {
            ASSERT_EQ(::write(fds[1], piece, std::strlen(piece)), static_cast<ssize_t>(std::strlen(piece)));
            // Each piece a read of its own.
            ASSERT_TRUE(quovanta_test::eventually_blocking([&] {
                int queued = 0;
                return ::ioctl(fds[0], FIONREAD, &queued) == 0 && queued == 0;
            }));
        }
        ::close(fds[1]);
        ASSERT_TRUE(quovanta_test::eventually_blocking([&] {
            std::lock_guard lock(mutex);
            return !runs.empty() && runs.back().back().kind == protocol::ControlInput::Kind::End;
        }));
    }
    ::close(fds[0]);
    using K = protocol::ControlInput::Kind;
    const std::vector<std::pair<K, std::string>> expected = {
        {K::Line, "ab"}, {K::Line, "c"}, {K::Line, ""}, {K::Line, "d"}, {K::Line, "ok"}, {K::Line, "x"},
        {K::Line, "y"},  {K::NotUtf8, "\xff\xfe"}, {K::Line, "last"}, {K::End, ""}};
    std::vector<std::pair<K, std::string>> got;
    std::vector<std::size_t> sizes;
    for (const auto& run : runs) {
        sizes.push_back(run.size());
        for (const auto& in : run) got.emplace_back(in.kind, in.text);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 3, 1, 4, 1}));
}

TEST(SubsystemProtocol, ControlInputReadOnTheRuntimeGivesTheReadersLinesAndLeavesItsDescriptorAlone) {
    // The pieces of the run-mode test above, read on the runtime: each call
    // gives the lines of what was read since the last (a piece without a
    // line feed waits for the next), the end last and again after it. The
    // pipe given keeps its blocking mode; a file is no pipe (the thread
    // reads it).
    for (const auto utf8 : {protocol::Utf8Check::BySplitter, protocol::Utf8Check::ByConsumer}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        using K = protocol::ControlInput::Kind;
        using Lines = std::vector<std::pair<K, std::string>>;
        struct Step {
            std::vector<const char*> pieces;
            bool close;
            Lines lines;
        };
        const std::vector<Step> steps = {
            {{"a", "b\n"}, false, {{K::Line, "ab"}}},
            {{"c\r\n\nd\n01234"}, false, {{K::Line, "c"}, {K::Line, ""}, {K::Line, "d"}}},
            {{"56789abc", "def\nok\n"}, false, {{K::Line, "ok"}}},
            {{"x\n0123456789\ny\n\xff\xfe\nlast\n"}, false, {{K::Line, "x"}, {K::Line, "y"}, {K::NotUtf8, "\xff\xfe"}, {K::Line, "last"}}},
            {{"tail"}, true, {{K::End, ""}}},
            {{}, false, {{K::End, ""}}},
        };
        auto body = [&]() -> base::async::Awaitable<std::vector<Lines>> {
            auto executor = co_await boost::asio::this_coro::executor;
            auto stream = protocol::ControlInputStream::open(executor, fds[0], 8, utf8);
            std::vector<Lines> got;
            if (!stream) co_return got;
            for (const auto& step : steps) {
                for (const char* piece : step.pieces) (void)::write(fds[1], piece, std::strlen(piece));
                if (step.close) ::close(fds[1]);
                Lines lines;
                for (const auto& in : co_await stream->next()) lines.emplace_back(in.kind, in.text);
                got.push_back(std::move(lines));
            }
            co_return got;
        };
        const auto got = quovanta_test::run(body());
        ASSERT_EQ(got.size(), steps.size());
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // A consumer that checks UTF-8 itself gets every line as a Line.
            Lines expected = steps[i].lines;
            for (auto& line : expected)
                if (utf8 == protocol::Utf8Check::ByConsumer && line.first == K::NotUtf8) line.first = K::Line;
            EXPECT_EQ(got[i], expected) << i;
        }
        EXPECT_EQ(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
        ::close(fds[0]);
    }

    quovanta_test::TempDir dir;
    const auto path = dir.path() / "input";
    std::ofstream(path) << "[\"stop\"]\n";
    const int file = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    auto none = [&]() -> base::async::Awaitable<bool> {
        auto executor = co_await boost::asio::this_coro::executor;
        co_return protocol::ControlInputStream::open(executor, file) == nullptr;
    };
    EXPECT_TRUE(quovanta_test::run(none()));
    ::close(file);
}

}  // namespace
}  // namespace yvo_rules_test
