// Language-server message bodies: the bounded reader and every params record
// over the same value, then the message loop of a running session with one
// open document. Every answer is one JSON-RPC envelope within 1 MiB.

#include <boost/json/serialize.hpp>

#include "DEVORO/src/lsp/params/params.hpp"
#include "DEVORO/src/lsp/params/validity.hpp"
#include "DEVORO/src/lsp/server/server.hpp"
#include "fuzz/support/check.hpp"

namespace {

// Polls the answer once, with a callback that does nothing. An answer in any state but Response
// returns early, so the checks below apply only to a finished response.
void check_answer(devoro::lsp::LspAnswer& answer) {
    auto polled = devoro::lsp::response::answer_request(answer, [] {});
    if (polled.state != devoro::lsp::AnswerState::Response) return;
    const auto* object = polled.response.if_object();
    FUZZ_CHECK(object != nullptr, "an answer that is not an object");
    FUZZ_CHECK(object->contains("jsonrpc") && object->contains("id"), "an answer without its envelope");
    // Exactly one of the two must be there: with both the test is true != true, with neither false
    // != false, and each fails.
    FUZZ_CHECK(object->contains("result") != object->contains("error"), "an answer with both or neither");
    FUZZ_CHECK(boost::json::serialize(polled.response).size() <= devoro::lsp::kMaxBodyBytes, "an answer past 1 MiB");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace devoro::lsp;
    const auto text = fuzz::as_text(data, size);
    if (auto value = parse_message_body(text)) {
        // Const, so no decoder can move parts out of the value and each one below reads the same
        // input.
        const auto& v = *value;
        (void)params_from_json(v);
        (void)open_from_json(v);
        (void)change_from_json(v);
        (void)close_from_json(v);
        if (auto p = code_action_params_from_json(v)) (void)code_action_params_are_valid(*p);
        (void)diagnostic_params_from_json(v);
        if (auto p = completion_from_json(v)) (void)completion_trigger_class(p->context);
        (void)hover_from_json(v);
        // The context is optional, so it is tested before it is dereferenced.
        if (auto p = signature_help_from_json(v); p && p->context) (void)signature_context_is_valid(*p->context);
        if (auto p = params_from_json(v)) {
            // The same params are tried with each kind from 0 to 4, whatever method the input
            // names.
            for (std::uint8_t k = 0; k < 5; ++k) (void)navigation_params_fit(*p, static_cast<NavigationKind>(k));
        }
    }
    LspServer server = new_server(std::make_shared<DocumentOwnerTable>());
    // Sent in this order before the input, which can then reach the open document by naming the
    // uri "u".
    const std::string_view start[] = {
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"textDocument":{"definition":{},"formatting":{},"diagnostic":{}}}}})",
        R"({"jsonrpc":"2.0","method":"initialized"})",
        R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":"u","languageId":"sql","version":1,"text":"SELECT a, FROM t"}}})",
    };
    for (const auto message : start) {
        auto answer = serve_message(server, message);
        check_answer(answer);
    }
    // The raw text is served even when parse_message_body refused it above, so the answer to a
    // malformed body is checked too.
    auto answer = serve_message(server, text);
    check_answer(answer);
    return 0;
}
