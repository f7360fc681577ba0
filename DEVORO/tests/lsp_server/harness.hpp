#pragma once
// An in-process language-server client: messages go straight to the message
// loop, answers are polled with a counting waker, and a scripted SQL owner
// stands in for the editor session.

#include <atomic>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "base/json/writer.hpp"

#include "DEVORO/src/lsp/server/internal.hpp"

namespace devoro::lsp::testing {

namespace json = boost::json;

// An owner whose answers the test decides: its context or refusal, and for
// position work either an outcome at once or one the test releases later.
class ScriptedOwner final : public LspOwner, public std::enable_shared_from_this<ScriptedOwner> {
public:
    std::mutex lock;
    std::expected<OwnerContext, LspBridgeStatus> context = OwnerContext{"OWNER", "ctx", "1", "editor-owner", 3};
    // Builds the outcome for a request; none leaves the work waiting until release().
    std::function<std::optional<OwnerOutcome>(const PositionRequest&)> answer;
    std::vector<PositionRequest> requests;

    struct Waiting {
        std::optional<OwnerOutcome> outcome;
        std::shared_ptr<InFlightLspRequest> record;
    };
    std::vector<std::shared_ptr<Waiting>> waiting;

    // Runs on every ticket request (the lock-order test looks at the session lock there).
    std::function<void()> on_admit;

    std::expected<OwnerContext, LspBridgeStatus> admit_owner_request() override {
        if (on_admit) on_admit();
        std::lock_guard guard(lock);
        return context;
    }

    std::unique_ptr<OwnerOperation> complete(PositionRequest request,
                                             std::shared_ptr<InFlightLspRequest> in_flight) override {
        auto state = std::make_shared<Waiting>();
        state->record = std::move(in_flight);
        {
            std::lock_guard guard(lock);
            if (answer) state->outcome = answer(request);
            requests.push_back(request);
            waiting.push_back(state);
        }
        struct Operation final : OwnerOperation {
            std::shared_ptr<Waiting> state;
            std::shared_ptr<ScriptedOwner> owner;
            std::optional<OwnerOutcome> poll(const LspWaker&) override {
                std::lock_guard guard(owner->lock);
                return std::exchange(state->outcome, std::nullopt);
            }
        };
        auto op = std::make_unique<Operation>();
        op->state = state;
        op->owner = shared_from_this();
        return op;
    }

    // Gives the i-th waiting request its outcome and wakes its waiter.
    void release(std::size_t i, OwnerOutcome outcome) {
        std::optional<LspWaker> waker;
        {
            std::lock_guard guard(lock);
            waiting.at(i)->outcome = std::move(outcome);
            auto& record = *waiting.at(i)->record;
            std::lock_guard waiter(record.waiter_lock);
            waker = std::exchange(record.waiter, std::nullopt);
        }
        if (waker && *waker) (*waker)();
    }
};

struct Client {
    std::shared_ptr<DocumentOwnerTable> owners = std::make_shared<DocumentOwnerTable>();
    std::shared_ptr<ScriptedOwner> owner = std::make_shared<ScriptedOwner>();
    std::unique_ptr<LspServer> server{new LspServer(new_server(owners))};
    std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
    std::vector<LspAnswer> pending;

    LspWaker waker() const {
        return [w = wakes] { ++*w; };
    }

    // The response of one message: none for nothing to send; "<pending>" kept in `pending`.
    // A response the answer already wrote must be exactly the value as the transport would write it.
    static void check_written(const AnswerPoll& polled) {
        if (!polled.written) return;
        const auto text =
            base::json::write(polled.response, {.sort_keys = true, .invalid_utf8 = base::json::InvalidUtf8::Replace});
        ASSERT_TRUE(text);
        EXPECT_EQ(*polled.written, *text);
    }

    std::optional<json::value> send_text(std::string_view body) {
        auto answer = serve_message(*server, body);
        auto polled = response::answer_request(answer, waker());
        check_written(polled);
        if (polled.state == AnswerState::Nothing) return std::nullopt;
        if (polled.state == AnswerState::Pending) {
            pending.push_back(std::move(answer));
            return json::value("<pending>");
        }
        return std::move(polled.response);
    }
    std::optional<json::value> send(const json::value& message) { return send_text(json::serialize(message)); }

    std::optional<json::value> request(std::int64_t id, std::string_view method, json::value params = nullptr,
                                       bool with_params = true) {
        json::object m{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (with_params) m["params"] = std::move(params);
        return send(m);
    }
    void notify(std::string_view method, json::value params = json::object{}) {
        send(json::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
    }

    // Polls the i-th pending answer once.
    std::optional<json::value> poll_pending(std::size_t i) {
        auto polled = response::answer_request(pending.at(i), waker());
        if (polled.state == AnswerState::Pending) return std::nullopt;
        check_written(polled);
        return std::move(polled.response);
    }

    static json::object full_capabilities() {
        return json::parse(R"({"textDocument":{
            "hover":{"contentFormat":["markdown","plaintext"]},
            "signatureHelp":{"signatureInformation":{"documentationFormat":["plaintext"],
                "parameterInformation":{"labelOffsetSupport":true},"activeParameterSupport":true}},
            "definition":{},"references":{},"documentSymbol":{"hierarchicalDocumentSymbolSupport":true},
            "formatting":{},"rangeFormatting":{},"diagnostic":{},
            "codeAction":{"codeActionLiteralSupport":{"codeActionKind":{"valueSet":["quickfix"]}}}},
            "workspace":{"workspaceEdit":{"documentChanges":true}}})")
            .as_object();
    }

    // initialize with every capability, initialized, and the owner authorized for `uri` once opened.
    void start(json::object capabilities = full_capabilities()) {
        request(1000, "initialize", json::object{{"capabilities", std::move(capabilities)}});
        notify("initialized");
    }
    void open(const std::string& uri, std::string_view text, std::int32_t version = 1, bool authorize = true) {
        notify("textDocument/didOpen",
               json::object{{"textDocument",
                             json::object{{"uri", uri}, {"languageId", "sql"}, {"version", version}, {"text", text}}}});
        if (authorize) (void)owner::authorize_document(*owners, uri, owner);
    }
};

// Whether another thread can take the lock now (it is not held anywhere).
inline bool lock_is_free(std::mutex& m) {
    return std::async(std::launch::async, [&m] {
               if (!m.try_lock()) return false;
               m.unlock();
               return true;
           })
        .get();
}

inline std::optional<std::int64_t> error_code(const std::optional<json::value>& response) {
    if (!response || !response->is_object()) return std::nullopt;
    const auto& o = response->as_object();
    const auto it = o.find("error");
    if (it == o.end()) return std::nullopt;
    return it->value().as_object().at("code").to_number<std::int64_t>();
}

inline const json::value* result_of(const std::optional<json::value>& response) {
    if (!response || !response->is_object()) return nullptr;
    const auto it = response->as_object().find("result");
    return it == response->as_object().end() ? nullptr : &it->value();
}

}  // namespace devoro::lsp::testing
