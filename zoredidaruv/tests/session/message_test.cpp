// The DAP message codec: the envelope's bounds as one table of bodies, the
// compact size measured without writing the text, sorted output, and the
// request predicates the session takes its decisions by.

#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/control.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/dap/session/predicates.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstring>
#include <optional>
#include <string>

namespace message_test {
namespace {

namespace json = boost::json;
namespace message = zoredidaruv::debugger::dap::message;
namespace session = zoredidaruv::debugger::dap::session;

// `inner` inside `levels` nested arrays.
std::string nested(std::size_t levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// A request whose `arguments` holds `value`.
std::string request_with(std::string_view value) {
    return R"({"seq":1,"type":"request","command":"threads","arguments":)" + std::string(value) + "}";
}

TEST(DapMessageDecode, EnvelopeRules) {
    struct Case {
        const char* what;
        std::string body;
        const char* error;  // nullptr: accepted
    };
    const std::string c1_control = "\xC2\x85";
    const Case cases[] = {
        {"a plain request", R"({"seq":1,"type":"request","command":"initialize"})", nullptr},
        {"seq at the int32 top", R"({"seq":2147483647,"type":"request","command":"x"})", nullptr},
        {"seq zero", R"({"seq":0,"type":"request","command":"x"})", "DAP sequence numbers must be positive int32 values"},
        {"seq negative", R"({"seq":-1,"type":"request","command":"x"})", "DAP sequence numbers must be positive int32 values"},
        {"seq past int32", R"({"seq":2147483648,"type":"request","command":"x"})",
         "DAP sequence numbers must be positive int32 values"},
        {"seq past int64", R"({"seq":18446744073709551615,"type":"request","command":"x"})",
         "DAP sequence numbers must be positive int32 values"},
        {"seq as a double", R"({"seq":1.0,"type":"request","command":"x"})",
         "DAP sequence numbers must be positive int32 values"},
        {"seq as a string", R"({"seq":"1","type":"request","command":"x"})",
         "DAP sequence numbers must be positive int32 values"},
        {"a top-level array", "[1]", "DAP sequence numbers must be positive int32 values"},
        {"a top-level string", R"("seq")", "DAP sequence numbers must be positive int32 values"},
        {"type in capitals", R"({"seq":1,"type":"Request","command":"x"})", "invalid DAP message type"},
        {"no type", R"({"seq":1,"command":"x"})", "invalid DAP message type"},
        {"no command", R"({"seq":1,"type":"request"})", "missing DAP command/event name"},
        {"command a number", R"({"seq":1,"type":"request","command":7})", "missing DAP command/event name"},
        {"empty command", R"({"seq":1,"type":"request","command":""})", "invalid DAP command/event name"},
        {"256-byte command", R"({"seq":1,"type":"request","command":")" + std::string(256, 'c') + "\"}", nullptr},
        {"257-byte command", R"({"seq":1,"type":"request","command":")" + std::string(257, 'c') + "\"}",
         "invalid DAP command/event name"},
        {"a tab in the command", R"({"seq":1,"type":"request","command":"a\tb"})", "invalid DAP command/event name"},
        {"U+0085 in the command", R"({"seq":1,"type":"request","command":"a)" + c1_control + "b\"}",
         "invalid DAP command/event name"},
        {"spaces in the command", R"({"seq":1,"type":"request","command":"a b"})", nullptr},
        {"a request with request_seq and success of any type",
         R"({"seq":1,"type":"request","command":"x","request_seq":"no","success":3})", nullptr},
        {"a response", R"({"seq":3,"type":"response","command":"x","request_seq":2,"success":false})", nullptr},
        {"a response without success", R"({"seq":3,"type":"response","command":"x","request_seq":2})",
         "invalid DAP response envelope"},
        {"success as a string", R"({"seq":3,"type":"response","command":"x","request_seq":2,"success":"true"})",
         "invalid DAP response envelope"},
        {"message null", R"({"seq":3,"type":"response","command":"x","request_seq":2,"success":true,"message":null})",
         "invalid DAP response envelope"},
        {"request_seq zero", R"({"seq":3,"type":"response","command":"x","request_seq":0,"success":true})",
         "DAP sequence numbers must be positive int32 values"},
        {"an event from the client", R"({"seq":1,"type":"event","event":"stopped"})",
         "DAP clients cannot send events to ZEZUZ"},
        {"a value 64 levels below the top", request_with(nested(63, "1")), nullptr},
        {"an empty array at depth 64", request_with(nested(64, "")), nullptr},
        {"a value 65 levels below", request_with(nested(64, "1")), "DAP JSON nesting exceeds its limit"},
        {"128 containers nested", nested(128, ""), "invalid DAP JSON body"},
        {"not JSON", "{\"seq\":1,", "invalid DAP JSON body"},
        {"trailing data", R"({"seq":1,"type":"request","command":"x"} x)", "invalid DAP JSON body"},
        {"trailing white space", "{\"seq\":1,\"type\":\"request\",\"command\":\"x\"} \r\n\t", nullptr},
        {"invalid UTF-8", "{\"seq\":1,\"type\":\"request\",\"command\":\"\xFF\"}", "invalid DAP JSON body"},
    };
    for (const auto& c : cases) {
        auto decoded = message::decode_body(c.body);
        if (!c.error) {
            EXPECT_TRUE(decoded) << c.what << ": " << (decoded ? "" : decoded.error().display());
            continue;
        }
        ASSERT_FALSE(decoded) << c.what;
        EXPECT_EQ(decoded.error().display(), c.error) << c.what;
        EXPECT_EQ(decoded.error().category(), zezuz::ErrorCategory::InvalidInput) << c.what;
    }
}

TEST(DapMessageDecode, BodyBytesAndCompactSize) {
    // 16 MiB exactly is parsed (and then measured: white space does not count).
    std::string head = R"({"seq":1,"type":"request","command":"x","arguments":")";
    std::string body = head + std::string(message::kMaxBodyBytes - head.size() - 2 - 16, 'a') + "\"}" +
                       std::string(16, ' ');
    ASSERT_EQ(body.size(), message::kMaxBodyBytes);
    auto decoded = message::decode_body(body);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->size, message::kMaxBodyBytes - 16);

    body.push_back(' ');
    auto refused = message::decode_body(body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "DAP JSON body exceeds its byte limit");

    // A built value above 16 MiB compact is refused by the size walk.
    json::object big{{"seq", 1}, {"type", "event"}, {"event", "output"},
                     {"body", std::string(message::kMaxMessageBytes, 'b')}};
    auto measured = message::decode_message(json::value(std::move(big)));
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error().display(), "DAP message exceeds its JSON size/depth limit");
}

// A value the debugger built is measured and checked against both bounds in
// one walk; the nesting rule is reported first wherever the two bounds are
// passed, and the size is exact up to the limit.
TEST(DapMessageDecode, ABuiltValuesNestingAndSizeInOneWalk) {
    const auto nested_value = [](std::size_t levels) {
        json::value inner = 1;
        for (std::size_t i = 0; i < levels; ++i) inner = json::array{std::move(inner)};
        return inner;
    };
    const std::string fill(message::kMaxMessageBytes, 'b');
    struct Case {
        const char* what;
        json::value body;
        const char* error;
    };
    const Case cases[] = {
        {"64 levels below the top", nested_value(63), nullptr},
        {"65 levels below", nested_value(64), "DAP JSON nesting exceeds its limit"},
        {"too large", json::value(fill), "DAP message exceeds its JSON size/depth limit"},
        {"too large before a part too deep", json::array{json::value(fill), nested_value(70)},
         "DAP JSON nesting exceeds its limit"},
        {"too deep before a part too large", json::array{nested_value(70), json::value(fill)},
         "DAP JSON nesting exceeds its limit"},
    };
    for (const auto& c : cases) {
        json::object event{{"seq", 1}, {"type", "event"}, {"event", "output"}, {"body", c.body}};
        auto measured = message::decode_message(json::value(event));
        if (!c.error) {
            ASSERT_TRUE(measured) << c.what << ": " << measured.error().display();
            EXPECT_EQ(measured->size, base::json::write_sorted(event)->size()) << c.what;
            continue;
        }
        ASSERT_FALSE(measured) << c.what;
        EXPECT_EQ(measured.error().display(), c.error) << c.what;
    }
}

TEST(DapMessageDecode, EventsAreValidMessagesButNotClientInput) {
    const auto event = json::parse(R"({"seq":4,"type":"event","event":"stopped","body":{"reason":"entry"}})");
    auto measured = message::decode_message(event);
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->kind, message::MessageKind::Event);
    auto refused = message::decode_client_message(event);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "DAP clients cannot send events to ZEZUZ");
}

TEST(DapMessageEncode, MeasuredSizeIsTheWrittenLength) {
    // Escapes, control bytes, non-ASCII text, every number form, nesting.
    const auto value = json::parse(
        R"({"seq":7,"type":"event","event":"output","body":{"output":"tab\there \"quoted\" back\\slash \u0001\u001f)"
        R"( \u00e9\u4e2d","n":[0,-1,-9223372036854775808,18446744073709551615,1.5,-2.25e-300,1e300,0.1],)"
        R"("b":[true,false,null],"e":{},"a":[],"z":{"k":[[{"x":"y"}]]}}})");
    auto decoded = message::decode_message(value);
    ASSERT_TRUE(decoded);
    auto text = message::encode_message(*decoded);
    ASSERT_TRUE(text);
    EXPECT_EQ(decoded->size, text->size());
    EXPECT_EQ(*text, base::json::write_sorted(value).value());
    // Sorted keys: `body` before `event` before `seq` before `type`.
    EXPECT_EQ(text->rfind(R"({"body":)", 0), 0u);

    // Long strings are measured a run at a time: every escaped byte, and
    // the bytes next to them, at each place of a word and of the tail.
    for (const char special : {'"', '\\', '\n', '\x01', '\x1f', ' ', '!', '#', '[', ']', '\x7f'}) {
        for (std::size_t at = 0; at < 19; ++at) {
            std::string output(19, 'a');
            output[at] = special;
            json::value event = {{"seq", 1}, {"type", "event"}, {"event", "output"}, {"body", {{"output", output}}}};
            auto measured = message::decode_message(event);
            ASSERT_TRUE(measured);
            EXPECT_EQ(measured->size, base::json::write_sorted(event).value().size())
                << "byte " << static_cast<int>(special) << " at " << at;
        }
    }
}

TEST(DapMessageDecode, SizeOfADecodedBodyIsItsWrittenLength) {
    // The reader measures a body as it reads it: escapes that decode to
    // plain text or to bytes that need one, numbers in another form, keys
    // given with escapes, white space.
    const std::string bodies[] = {
        R"({"seq":1,"type":"request","command":"evaluate","arguments":{"expression":"a\/b\u0041\u00e9 \"q\" \\ \n\u0001"}})",
        R"( { "seq" : 2 , "type" : "request" , "command" : "x" , "arguments" : [ 1E2 , -0.0 , 1e400 , 12345678901234567890 ] } )",
        R"({"seq":3,"type":"request","command":"x","\u0061rguments":{"\n":{"\u00e9":[[],{}]}}})",
    };
    for (const auto& body : bodies) {
        auto decoded = message::decode_body(body);
        ASSERT_TRUE(decoded) << body << ": " << decoded.error().display();
        auto text = message::encode_message(*decoded);
        ASSERT_TRUE(text);
        EXPECT_EQ(decoded->size, text->size()) << body;
        EXPECT_EQ(decoded->size, message::compact_size(decoded->value, message::kMaxMessageBytes)) << body;
    }
}

// A small body's value lives in a message storage of its own, which its
// parts keep alive once the message is gone; a long body's in the general
// heap. Messages built in one message storage, past its first block too,
// are written as the same messages built anywhere else.
TEST(DapMessageDecode, MessageStorageOutlivesItsMessage) {
    const std::string small =
        R"({"seq":4,"type":"request","command":"next","arguments":{"threadId":1,"granularity":"statement"}})";
    std::optional<json::object> kept;
    {
        auto decoded = message::decode_body(small);
        ASSERT_TRUE(decoded) << decoded.error().display();
        EXPECT_TRUE(decoded->value.storage().is_shared());
        EXPECT_NE(decoded->value.storage().get(), json::storage_ptr().get());
        // A copy is made in the storage of what it copies.
        kept.emplace(decoded->object().at("arguments").as_object());
        EXPECT_EQ(kept->storage().get(), decoded->value.storage().get());
    }
    EXPECT_EQ(json::value(*kept), json::parse(small).as_object().at("arguments"));

    const std::string large = request_with("\"" + std::string(message::kMessageStorageBody, 'a') + "\"");
    auto decoded = message::decode_body(large);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->value.storage().get(), json::storage_ptr().get());

    for (const std::size_t length : {std::size_t{0}, std::size_t{40}, std::size_t{5000}}) {
        const std::string text(length, 'x');
        const auto build = [&](json::storage_ptr storage) {
            json::object body({{"threadId", 7}, {"allThreadsContinued", true}, {"text", text}}, storage);
            json::object event({{"type", "event"}, {"event", "continued"}, {"body", std::move(body)}}, 4, storage);
            event["seq"] = 9;
            return event;
        };
        auto stored = build(message::message_storage());
        auto plain = build({});
        EXPECT_EQ(stored, plain);
        auto stored_message = message::decode_message(json::value(std::move(stored)));
        auto plain_message = message::decode_message(json::value(std::move(plain)));
        ASSERT_TRUE(stored_message && plain_message);
        EXPECT_EQ(stored_message->size, plain_message->size);
        EXPECT_EQ(message::encode_message(*stored_message).value(), message::encode_message(*plain_message).value());
    }
}

// A part written where it was made (a page's rows) is measured as its
// text and goes out as it is, in its place among the sorted keys; appended
// after a frame's header, the header stays before it.
TEST(DapMessageEncode, AWrittenPartIsMeasuredAndWrittenAsItsText) {
    const std::string rows = R"([{"name":"A","value":"\"1\"","variablesReference":0},{"name":"\u00e9","value":""}])";
    json::object body;
    body["variables"] = base::json::written_value(rows);
    json::object response{{"type", "response"}, {"request_seq", 4}, {"success", true}, {"command", "variables"},
                          {"seq", 12}, {"body", std::move(body)}};
    auto decoded = message::decode_message(json::value(std::move(response)));
    ASSERT_TRUE(decoded);
    const std::string expected = R"({"body":{"variables":)" + rows +
                                 R"(},"command":"variables","request_seq":4,"seq":12,"success":true,"type":"response"})";
    EXPECT_EQ(decoded->size, expected.size());
    EXPECT_EQ(message::encode_message(*decoded).value(), expected);
    std::string frame = "Content-Length: 130\r\n\r\n";
    ASSERT_TRUE(message::append_encoded_message(*decoded, frame));
    EXPECT_EQ(frame, "Content-Length: 130\r\n\r\n" + expected);
    // What it holds is read as the JSON it is.
    EXPECT_EQ(json::parse(expected).at("body").at("variables").as_array().size(), 2u);
}

TEST(DapMessageEncode, TextThatIsNotUtf8IsRefused) {
    json::object built{{"seq", 1}, {"type", "event"}, {"event", "output"}, {"body", "\xC3"}};
    auto decoded = message::decode_message(json::value(std::move(built)));
    ASSERT_TRUE(decoded);
    auto text = message::encode_message(*decoded);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "could not serialize outgoing DAP message");
    EXPECT_EQ(text.error().category(), zezuz::ErrorCategory::Protocol);
}

message::DapMessage decoded(std::string_view body) {
    auto message = message::decode_body(body);
    EXPECT_TRUE(message) << body;
    return std::move(*message);
}

// The step's messages written where they are made against the same
// messages built as values and numbered, checked and written by the
// general path: every byte, the measured size, the envelope's facts, and
// the text read back.
TEST(DapMessageWritten, AStepsMessagesAreTheGeneralPathsBytes) {
    namespace control = zoredidaruv::debugger::dap::native::runtime::control;
    struct Case {
        std::string what;
        json::object general;
        std::optional<json::object> written;
    };
    std::vector<Case> cases;
    const std::vector<std::string> commands = {"next", "stepIn", "stepOut", "st\"ep\\", "n\u00e4chster", "x"};
    for (const auto& command : commands)
        for (const std::int32_t request_seq : {1, 9, 10, 65536, message::kMaxSeq})
            cases.push_back({"response " + command + " " + std::to_string(request_seq),
                             session::success_response(request_seq, command, json::object()),
                             control::written_step_response(request_seq, command, message::message_storage())});
    for (const std::int32_t thread : {1, 7, 10, 0, -3, message::kMaxSeq}) {
        cases.push_back({"continued " + std::to_string(thread), control::continued_value(thread),
                         control::written_continued(thread, message::message_storage())});
        for (const std::string reason : {"step", "entry", "exception", "pause", "breakpoint", "a\"b\\c\n\x01", "\u00fc", ""})
            cases.push_back({"stopped " + reason + " " + std::to_string(thread), control::stopped_value(reason, thread),
                             control::written_stopped(reason, thread, message::message_storage())});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.written);
        const auto parts = message::written_parts(*c.written);
        ASSERT_TRUE(parts);
        EXPECT_EQ(message::read_written(*parts), c.general);
        for (const std::int32_t seq : {1, 9, 10, 99, 100, 123456, message::kMaxSeq}) {
            SCOPED_TRACE(seq);
            auto numbered = c.general;
            numbered["seq"] = seq;
            const auto general = message::decode_message(json::value(std::move(numbered)));
            ASSERT_TRUE(general) << general.error().display();
            const auto written = message::number_written(*c.written, seq);
            ASSERT_TRUE(written) << written.error().display();
            ASSERT_TRUE(written->is_written());
            EXPECT_EQ(message::encode_message(*written).value(), message::encode_message(*general).value());
            EXPECT_EQ(written->size, general->size);
            EXPECT_EQ(parts->size_with(seq), general->size);
            EXPECT_EQ(written->seq, seq);
            EXPECT_EQ(written->kind, general->kind);
            for (const auto* key : {"type", "command", "event"}) EXPECT_EQ(written->text(key), general->text(key)) << key;
            EXPECT_EQ(written->succeeded(), general->succeeded());
            // Appended after what a frame holds, as the pipe writes it.
            std::string frame = "head:";
            ASSERT_TRUE(message::append_encoded_message(*written, frame));
            EXPECT_EQ(frame, "head:" + message::encode_message(*general).value());
            // A client reads it back as the same message.
            auto text = base::json::read(written->written_text(), base::json::ReadLimits{.max_bytes = 4096, .max_depth = 8});
            ASSERT_TRUE(text);
            const auto read = message::decode_message(std::move(*text));
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ(read->value, general->value);
            EXPECT_EQ(read->size, general->size);
        }
    }
}

// What the written forms refuse, as the general path would: text that is
// not UTF-8 (no written form; the general writer refuses it too), a
// `request_seq` out of range, a name against the envelope's rules, a `seq`
// out of range; and no other object is taken for a carrier.
TEST(DapMessageWritten, RefusalsAndCarriers) {
    namespace control = zoredidaruv::debugger::dap::native::runtime::control;
    EXPECT_FALSE(control::written_stopped("\xFF", 1));
    EXPECT_FALSE(base::json::write_sorted(json::value(control::stopped_value("\xFF", 1))));
    EXPECT_FALSE(control::written_step_response(1, "n\xC3"));
    EXPECT_FALSE(control::written_step_response(0, "next"));
    EXPECT_FALSE(control::written_step_response(-1, "next"));

    const std::string long_name(message::kMaxNameBytes + 1, 'n');
    for (const std::string& name : {std::string(), std::string("ne\x7Fxt"), std::string("a\nb"), long_name}) {
        SCOPED_TRACE(name);
        auto general = session::success_response(3, name, json::object());
        general["seq"] = 5;
        const auto refused = message::decode_message(json::value(std::move(general)));
        ASSERT_FALSE(refused);
        const auto written = control::written_step_response(3, name);
        ASSERT_TRUE(written);
        const auto numbered = message::number_written(*written, 5);
        ASSERT_FALSE(numbered);
        EXPECT_EQ(numbered.error().display(), refused.error().display());
    }
    const auto written = control::written_continued(1);
    ASSERT_TRUE(written);
    EXPECT_FALSE(message::number_written(*written, 0));
    EXPECT_TRUE(message::number_written(*written, message::kMaxSeq));

    // Objects that only look like one.
    EXPECT_FALSE(message::written_parts(json::object{}));
    EXPECT_FALSE(message::written_parts(json::parse(R"({"type":"event","event":"stopped"})").as_object()));
    auto other = *written;
    other.emplace("type", "event");
    EXPECT_FALSE(message::written_parts(other));
    json::object short_string;
    short_string.emplace(written->begin()->key(), "abc");
    EXPECT_FALSE(message::written_parts(short_string));
}

// A response whose body is written into its carrier against the same
// response built as a value and numbered, checked and written by the
// general path: every byte, the measured size and the size told before
// writing, over bodies of every kind of JSON text (escapes, text beyond
// ASCII, nesting, a large body), commands, request numbers and `seq`s.
TEST(DapMessageWritten, AResponseWithItsBodyWrittenInPlaceIsTheGeneralPathsBytes) {
    const std::vector<std::string> bodies = {
        R"({})",
        R"({"variables":[]})",
        R"({"variables":[{"name":"Q\"UO\\TE","value":"tab\there \u0001 end\u007f","variablesReference":0}]})",
        R"({"a":[1,-2,true,false,null,"\u00dc\u20ac\ud83d\ude00"],"b":{"c":{"d":[[]]}}})",
        R"({"variables":[)" + [] {
            std::string rows;
            for (int i = 0; i < 300; ++i)
                rows += (i ? "," : "") + std::string(R"x({"name":"()x") + std::to_string(i) + R"x()","value":")x" +
                        std::string(static_cast<std::size_t>(i), 'v') + R"(","variablesReference":0})";
            return rows;
        }() + "]}",
    };
    for (const auto& body_text : bodies) {
        auto body = base::json::read(body_text, base::json::ReadLimits{.max_bytes = 1 << 20, .max_depth = 16});
        ASSERT_TRUE(body) << body_text;
        // The body's text as the general writer writes it: what a maker writes in.
        const auto sorted = base::json::write_sorted(*body).value();
        for (const std::string command : {"variables", "x", "setVariable"}) {
            for (const std::int32_t request_seq : {1, 9, 10, 65536, message::kMaxSeq}) {
                SCOPED_TRACE(command + " " + std::to_string(request_seq) + " " + sorted.substr(0, 60));
                // Given exactly its room, and more than it needs.
                for (const std::size_t spare : {std::size_t{0}, std::size_t{100}}) {
                    const auto written = message::written_success_response(
                        request_seq, command, sorted.size() + spare, [&](char* at) -> std::optional<std::size_t> {
                            std::memcpy(at, sorted.data(), sorted.size());
                            return sorted.size();
                        });
                    ASSERT_TRUE(written);
                    const auto parts = message::written_parts(*written);
                    ASSERT_TRUE(parts);
                    EXPECT_EQ(parts->kind, message::MessageKind::Response);
                    EXPECT_TRUE(parts->success);
                    EXPECT_EQ(parts->name, command);
                    EXPECT_EQ(message::read_written(*parts), session::success_response(request_seq, command, *body));
                    for (const std::int32_t seq : {1, 9, 10, 99, 100, 123456, message::kMaxSeq}) {
                        SCOPED_TRACE(seq);
                        auto numbered = session::success_response(request_seq, command, *body);
                        numbered["seq"] = seq;
                        const auto general = message::decode_message(json::value(std::move(numbered)));
                        ASSERT_TRUE(general) << general.error().display();
                        const auto carried = message::number_written(*written, seq);
                        ASSERT_TRUE(carried) << carried.error().display();
                        EXPECT_EQ(message::encode_message(*carried).value(), message::encode_message(*general).value());
                        EXPECT_EQ(carried->size, general->size);
                        EXPECT_EQ(parts->size_with(seq), general->size);
                        EXPECT_EQ(message::written_response_size(command, request_seq, sorted.size(), seq), general->size);
                        EXPECT_EQ(carried->text("command"), command);
                        EXPECT_TRUE(carried->succeeded());
                    }
                }
            }
        }
    }
}

// What a response written in place refuses: a command that is not plain
// text (the general path writes it), a request number below 1, a body the
// maker gives up on or writes past its room, a room over the message bound;
// a name against the envelope's rules is refused when numbered, with the
// general path's error.
TEST(DapMessageWritten, AResponseWrittenInPlaceRefuses) {
    const auto body = [](std::string_view text) {
        return [text](char* at) -> std::optional<std::size_t> {
            std::memcpy(at, text.data(), text.size());
            return text.size();
        };
    };
    for (const std::string_view command : {"a\"b", "a\\b", "n\u00e4chster", "a\nb", "\x01"})
        EXPECT_FALSE(message::written_success_response(1, command, 2, body("{}"))) << command;
    EXPECT_FALSE(message::written_success_response(0, "variables", 2, body("{}")));
    EXPECT_FALSE(message::written_success_response(-5, "variables", 2, body("{}")));
    EXPECT_FALSE(message::written_success_response(1, "variables", 2, [](char*) { return std::optional<std::size_t>(); }));
    EXPECT_FALSE(message::written_success_response(1, "variables", 1, body("{}")));
    EXPECT_FALSE(message::written_success_response(1, "variables", message::kMaxMessageBytes + 1, body("{}")));
    EXPECT_TRUE(message::written_success_response(message::kMaxSeq, "variables", 2, body("{}")));

    const std::string long_name(message::kMaxNameBytes + 1, 'n');
    for (const std::string& name : {std::string(), std::string("ne\x7Fxt"), long_name}) {
        SCOPED_TRACE(name.size());
        auto general = session::success_response(3, name, json::object());
        general["seq"] = 5;
        const auto refused = message::decode_message(json::value(std::move(general)));
        ASSERT_FALSE(refused);
        const auto written = message::written_success_response(3, name, 2, body("{}"));
        ASSERT_TRUE(written);
        const auto numbered = message::number_written(*written, 5);
        ASSERT_FALSE(numbered);
        EXPECT_EQ(numbered.error().display(), refused.error().display());
    }
}

TEST(DapRequestPredicates, DisconnectForms) {
    struct Case {
        const char* arguments;  // nullptr: none
        bool plain;
        bool flags_clear;
        bool valid;
    };
    const Case cases[] = {
        {nullptr, true, true, true},
        {R"({})", true, true, true},
        {R"({"terminateDebuggee":false})", true, true, true},
        {R"({"restart":false,"terminateDebuggee":false,"suspendDebuggee":false,"other":1})", true, true, true},
        // Not offered, so ignored: the disconnect is a plain one (VS Code
        // restarts a session this way, then starts a new one).
        {R"({"restart":true})", true, true, true},
        {R"({"restart":true,"terminateDebuggee":true})", true, true, true},
        {R"({"restart":true,"suspendDebuggee":true})", false, false, true},
        {R"({"terminateDebuggee":true})", true, true, true},
        {R"({"terminateDebuggee":true,"suspendDebuggee":true})", false, false, true},
        {R"({"terminateDebuggee":"yes"})", false, true, false},
        {R"({"suspendDebuggee":0})", false, true, false},
        {R"({"restart":"yes"})", false, true, false},
        {"null", false, true, false},
        {"[]", false, true, false},
    };
    for (const auto& c : cases) {
        std::string body = R"({"seq":1,"type":"request","command":"disconnect")";
        if (c.arguments) body += std::string(R"(,"arguments":)") + c.arguments;
        body += "}";
        const auto request = decoded(body);
        EXPECT_EQ(session::is_plain_disconnect(request), c.plain) << body;
        EXPECT_EQ(session::disconnect_flags_clear(request), c.flags_clear) << body;
        EXPECT_EQ(session::disconnect_arguments_valid(request), c.valid) << body;
    }
    // Only a disconnect request is one.
    EXPECT_FALSE(session::is_plain_disconnect(decoded(R"({"seq":1,"type":"request","command":"Disconnect"})")));
    EXPECT_FALSE(session::is_plain_disconnect(
        decoded(R"({"seq":1,"type":"response","command":"disconnect","request_seq":1,"success":true})")));
}

TEST(DapRequestPredicates, InitializeArguments) {
    struct Case {
        const char* arguments;  // nullptr: none
        bool valid;
    };
    const Case cases[] = {
        {nullptr, false},
        {R"({"adapterID":"zid"})", true},
        {R"({"adapterID":""})", false},
        {R"({"adapterID":7})", false},
        {R"({"adapterID":"zid","linesStartAt1":true,"columnsStartAt1":false,"pathFormat":"uri"})", true},
        {R"({"adapterID":"zid","pathFormat":"file"})", false},
        {R"({"adapterID":"zid","linesStartAt1":1})", false},
        {R"({"adapterID":"zid","supportsVariablePaging":"yes"})", false},
        {R"({"adapterID":"zid","supportsVariableType":null})", false},
        // A malformed capability is an invalid initialize, like the others.
        {R"({"adapterID":"zid","supportsInvalidatedEvent":"true"})", false},
        {R"({"adapterID":"zid","supportsInvalidatedEvent":true,"supportsRunInTerminalRequest":"x"})", true},
    };
    for (const auto& c : cases) {
        std::string body = R"({"seq":1,"type":"request","command":"initialize")";
        if (c.arguments) body += std::string(R"(,"arguments":)") + c.arguments;
        body += "}";
        EXPECT_EQ(session::initialize_arguments_valid(decoded(body)), c.valid) << body;
    }
}

TEST(DapRequestPredicates, ExceptionBreakpointArguments) {
    struct Case {
        const char* arguments;
        bool valid;
        bool nonempty;
    };
    const Case cases[] = {
        {R"({"filters":[]})", true, false},
        {R"({"filters":["raised"]})", true, true},
        {R"({"filters":[],"filterOptions":[]})", true, false},
        {R"({"filters":[],"exceptionOptions":[{}]})", true, true},
        {R"({"filters":[],"other":[]})", false, false},
        {R"({})", false, false},
        {R"({"filters":[1]})", false, true},
        {R"({"filters":[],"filterOptions":["x"]})", false, true},
    };
    for (const auto& c : cases) {
        const auto value = json::parse(c.arguments);
        EXPECT_EQ(session::exception_arguments_valid(&value), c.valid) << c.arguments;
        EXPECT_EQ(session::any_nonempty_array_value(value.as_object()), c.nonempty) << c.arguments;
    }
    EXPECT_FALSE(session::exception_arguments_valid(nullptr));
}

}  // namespace
}  // namespace message_test
