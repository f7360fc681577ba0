/*
 * Runs one editor session as a single task that takes queued work from the shared state, serves it
 * and closes the database session at the end. submit_lsp_request puts a language server request
 * into the guarded slot and wakes the task; run_controller takes catalog requests first, then
 * editor requests, and otherwise waits until woken or idle too long. Each served request
 * republishes the session's context, against which the next request is admitted. The generation
 * number and the completion flags, both under the shared lock, decide whether a finished answer
 * still counts or is replaced by "superseded". When closing is set the loop ends, shut_down
 * reports the cleanup, and watch_owner publishes the outcome.
 */
#include "DEVORO/editor/src/editor/controller/controller.hpp"

#include "DEVORO/editor/src/editor/session/answers.hpp"
#include "DEVORO/editor/src/editor/session/close_report.hpp"
#include "DEVORO/editor/src/editor/session/context.hpp"
#include "DEVORO/editor/src/editor/session/mode.hpp"
#include "DEVORO/editor/src/editor/session/operations.hpp"
#include "DEVORO/editor/src/editor/session/refusals.hpp"

#include "DEVORO/database/src/sql/environment/environment.hpp"

#include "DEVORO/src/text/text.hpp"

#include "base/async/deadline.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

namespace devoro::editor::controller {

namespace {

using Lock = std::unique_lock<std::mutex>;
using boost::json::object;
using boost::json::value;

// Bounds three things: the raw snapshot text before it is parsed, the snapshot as it would be
// written back, and the text total that within_value_budget adds up.
constexpr std::size_t kMaxSnapshotText = 1'048'576;
// Applies to the document text alone, for editor and language server requests alike. The open
// answer reports it as maxDocumentBytes, so the editor learns the same bound that is enforced
// here.
constexpr std::size_t kMaxDocumentBytes = 262'144;
constexpr auto kOpenTimeout = std::chrono::seconds(10);

// The character of `line` counted in UTF-16 units falls on a character
// boundary of that line, no further than its end.
bool cursor_in_text(std::string_view text, std::uint32_t line, std::uint32_t character) {
    std::size_t pos = 0;
    for (std::uint32_t l = 0; l < line; ++l) {
        const auto end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) return false;
        pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    std::uint64_t units = 0;
    // Steps over whole characters until the wanted unit count is reached or passed. Meeting a line
    // break or the end of the text first means the cursor lies beyond its line.
    while (units < character) {
        if (pos >= text.size() || text[pos] == '\r' || text[pos] == '\n') return false;
        const auto lead = static_cast<unsigned char>(text[pos]);
        // The lead byte gives the UTF-8 width. A four-byte character takes two UTF-16 units, so a
        // cursor at character 1 of a line that starts with one gives units 2, and the final
        // comparison refuses it as lying inside the pair.
        const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        units += width == 4 ? 2 : 1;
        pos += width;
    }
    return units == character;
}

// Shared last step of both snapshot readers, handing the snapshot back unchanged when it passes.
// The first failed check decides the status, and the size check comes before the text is
// serialized or scanned for the cursor.
std::expected<SnapshotDto, LspStatus> check_snapshot(SnapshotDto dto) {
    if (dto.version < 1 || dto.version > 4) return std::unexpected(LspStatus::unsupportedVersion);
    if (dto.text.size() > kMaxDocumentBytes) return std::unexpected(LspStatus::requestLimit);
    if (!stamp_in_bounds(dto.stamp)) return std::unexpected(LspStatus::invalidRequest);
    // The snapshot record as written must fit the 1 MiB bound (escapes can
    // make a 256 KiB text several times longer).
    std::size_t written = boost::json::serialize(value(dto.text)).size();
    written += boost::json::serialize(stamp_to_json(dto.stamp)).size() + 64;
    // Measured on the escaped form. For example, 200,000 control characters pass the document
    // bound, but each is written as six bytes, so the text alone comes to about 1,200,000 bytes
    // and is refused here.
    if (written > kMaxSnapshotText) return std::unexpected(LspStatus::requestLimit);
    if (!cursor_in_text(dto.text, dto.stamp.cursor.line, dto.stamp.cursor.character))
        return std::unexpected(LspStatus::invalidPosition);
    return dto;
}

// At most 256 values, none deeper than 8, at most 1 MiB of text.
bool within_value_budget(const value& root) {
    // Counts every array element and object member as a value, the root included, so a flat array
    // of 255 elements passes and one of 256 does not.
    std::size_t count = 0;
    std::size_t text = 0;
    struct Item {
        const value* v;
        std::size_t depth;
    };
    // An explicit stack replaces recursion, so the nesting of the input does not use up the call
    // stack. Children are counted before they are pushed, which keeps the stack within the 256
    // values as well.
    std::vector<Item> stack{{&root, 0}};
    count = 1;
    while (!stack.empty()) {
        const auto [v, depth] = stack.back();
        stack.pop_back();
        // The root has depth 0, so a value eight containers down still passes and one nested a
        // level deeper ends the walk.
        if (depth > 8) return false;
        // Strings count by their unescaped bytes, null and booleans as a flat 5, numbers by their
        // written length, and object keys are added below. Escaping is not considered here;
        // check_snapshot measures that for the document text.
        if (v->is_string()) text += v->get_string().size();
        else if (v->is_null() || v->is_bool()) text += 5;
        else if (v->is_number()) text += boost::json::serialize(*v).size();
        else if (v->is_array()) {
            const auto& a = v->get_array();
            if (count + a.size() > 256) return false;
            count += a.size();
            for (const auto& e : a) stack.push_back({&e, depth + 1});
        } else if (v->is_object()) {
            const auto& o = v->get_object();
            if (count + o.size() > 256) return false;
            count += o.size();
            for (const auto& m : o) {
                text += m.key().size();
                stack.push_back({&m.value(), depth + 1});
            }
        }
        if (text > kMaxSnapshotText) return false;
    }
    return true;
}

// Gives the word a snapshot carries for the numeric trigger of a catalog request. 0 and any number
// without a case of its own become "manual".
std::string_view trigger_word(std::uint8_t trigger) {
    switch (trigger) {
        case 1: return "space";
        case 2: return "dot";
        default: return "manual";
    }
}

}  // namespace

}  // namespace devoro::editor::controller

namespace devoro::editor::session {

// Folds the context or the reason there is none into one value, so that a failure is published too
// and owner_context can later hand that same reason to a requester. The cast carries the error
// over by its number.
PublishedContext published_context(const SqlEditorState& state) {
    auto view = context_view(state);
    if (!view) return static_cast<controller::OwnerFailure>(view.error());
    return std::move(*view);
}

}  // namespace devoro::editor::session

namespace devoro::editor {

// Reads the editor's form of a snapshot. The size is checked before the parser sees the text, and
// text that is empty, blank or does not open with a brace is refused as invalidRequest without
// parsing.
std::expected<SnapshotDto, LspStatus> read_completion_snapshot(std::string_view text) {
    if (text.size() > controller::kMaxSnapshotText) return std::unexpected(LspStatus::requestLimit);
    auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos || text[first] != '{') return std::unexpected(LspStatus::invalidRequest);
    auto dto = read_snapshot_dto(text);
    if (!dto) return std::unexpected(LspStatus::invalidRequest);
    return controller::check_snapshot(std::move(*dto));
}

// Asked while a hover is being served, to learn whether its answer is still wanted. The controller
// emptied pending_lsp when it took this request, so anything found there is newer. Queued editor
// work, a requested completion or a changed generation also ends it, as does a receiver that is
// gone.
bool request_still_current(SqlEditorShared& shared, const controller::PendingLspRequest& request) {
    if (request.responder.is_closed()) return false;
    std::unique_lock lock(shared.lock);
    const auto& g = shared.guarded;
    return !g.input_closed && !g.closing && !g.statement_work && !g.pending && !g.pending_lsp &&
           !g.completion_requested && g.lsp_generation == request.generation;
}

// Turns a snapshot already held as a JSON value into a checked one; nothing is written out. The
// budget is checked first, so an oversized value gives requestLimit even when it is not an object.
std::expected<SnapshotDto, LspStatus> write_snapshot_json(const boost::json::value& v) {
    if (!controller::within_value_budget(v)) return std::unexpected(LspStatus::requestLimit);
    if (!v.is_object()) return std::unexpected(LspStatus::invalidRequest);
    auto dto = read_snapshot_dto(v);
    if (!dto) return std::unexpected(LspStatus::invalidRequest);
    return controller::check_snapshot(std::move(*dto));
}

}  // namespace devoro::editor

namespace devoro::editor::controller {

bool same_context(const OwnerContext& a, const OwnerContext& b) {
    return a.ownerId == b.ownerId && a.contextId == b.contextId && a.contextRevision == b.contextRevision &&
           a.versionIndex == b.versionIndex;
}

std::string_view to_string(LspRequestKind kind) {
    switch (kind) {
        case LspRequestKind::completion: return "complete";
        case LspRequestKind::hover: return "hover";
        case LspRequestKind::relationships: return "relationships";
    }
    return "complete";
}

// Used when an operation produced no typed result. Several codes fold into one kind:
// "responseLimit" and "analysisLimit" both give limitReached, and "invalidPosition" gives
// invalidRequest. A missing, non-string or unlisted code gives unavailable.
OwnerFailure failure_kind_for_code(const object& body) {
    const auto* code = body.if_contains("code");
    if (!code || !code->is_string()) return OwnerFailure::unavailable;
    const std::string_view word = code->get_string();
    if (word == "busy") return OwnerFailure::busy;
    if (word == "transactionNeedsRollback") return OwnerFailure::transactionNeedsRollback;
    if (word == "contextChanged") return OwnerFailure::contextChanged;
    if (word == "invalidRequest" || word == "invalidPosition") return OwnerFailure::invalidRequest;
    if (word == "requestLimit" || word == "analysisLimit" || word == "responseLimit") return OwnerFailure::limitReached;
    if (word == "superseded") return OwnerFailure::superseded;
    if (word == "internal") return OwnerFailure::internal;
    return OwnerFailure::unavailable;
}

// Works on the guarded state directly, so the caller must hold the shared lock. The order of the
// checks decides which refusal is seen: a closing session is unavailable even when a statement is
// also running. A queued editor completion does not make the session busy, because a language
// server request may replace it.
std::expected<OwnerContext, OwnerFailure> owner_context(const SqlEditorGuarded& g, std::string_view owner_id) {
    if (g.input_closed || g.closing) return std::unexpected(OwnerFailure::unavailable);
    if (g.statement_work || (g.pending && g.pending->type != RequestType::complete))
        return std::unexpected(OwnerFailure::busy);
    if (!g.published) return std::unexpected(OwnerFailure::unavailable);
    if (const auto* failure = std::get_if<OwnerFailure>(&*g.published)) return std::unexpected(*failure);
    const auto& context = std::get<SqlEditorContext>(*g.published);
    // A context can still be published after its environment has stopped being current. Such a
    // context is refused as contextChanged rather than handed out.
    if (!context.environment || !context.environment->current.load())
        return std::unexpected(OwnerFailure::contextChanged);
    return OwnerContext{.ownerId = std::string(owner_id),
                        .contextId = context.contextId,
                        .contextRevision = context.contextRevision};
}

// Covers the time in which serve_catalog is at work. If the live check reports contextChanged but
// the context held for the running request still matches the published id and revision, the held
// one is returned. Other refusals, such as busy or unavailable, pass through untouched.
std::expected<OwnerContext, OwnerFailure> bridge_owner_context(const SqlEditorGuarded& g, std::string_view owner_id) {
    auto found = owner_context(g, owner_id);
    if (found || found.error() != OwnerFailure::contextChanged || !g.owner_context || !g.published) return found;
    const auto* published = std::get_if<SqlEditorContext>(&*g.published);
    const auto& held = *g.owner_context;
    if (published && held.ownerId == owner_id && held.contextId == published->contextId &&
        held.contextRevision == published->contextRevision)
        return held;
    return found;
}

namespace {

// Empty text fails as well, so each field checked with it must be present.
bool bounded_text(std::string_view text, std::size_t max_bytes) {
    return !text.empty() && text.size() <= max_bytes && text.find('\0') == std::string_view::npos;
}

// 1 to 4 x L bytes without NUL and at most L characters: L is 10 for a system
// name, 128 for an SQL name.
bool bounded_name(const CatalogName& name) {
    // The byte bound allows four bytes per character, the longest UTF-8 form, and the count below
    // skips continuation bytes. A system name of ten two-byte characters is 20 bytes and passes;
    // eleven plain letters fit the 40 bytes but fail the count.
    const std::size_t limit = name.system ? 10 : 128;
    if (!bounded_text(name.text, 4 * limit)) return false;
    const auto characters = std::count_if(name.text.begin(), name.text.end(),
                                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    return static_cast<std::size_t>(characters) <= limit;
}

// The bounds a request must meet before the session's state is looked at.
bool request_in_bounds(const LspCatalogRequest& request, LspRequestKind kind,
                       const std::optional<RelationshipsTarget>& target) {
    // Relationships requests have stricter terms: the manual trigger, the editor's version index,
    // an owner text, and a target with all four names in bounds. The checks after this block apply
    // to them too, including the cursor position.
    if (kind == LspRequestKind::relationships) {
        if (request.trigger != 0 || request.owner.versionIndex != kEditorVersionIndex ||
            !bounded_text(request.owner.owner, 256) || !target)
            return false;
        for (const auto* name : {&target->schema0, &target->table0, &target->schema1, &target->table1})
            if (!bounded_name(*name)) return false;
    }
    if (request.text.size() > kMaxDocumentBytes || !bounded_text(request.uri, 4'096)) return false;
    if (!text::position_to_offset(request.text, request.stamp.line, request.stamp.character)) return false;
    // The stamp's context id and revision are not measured here, because submit_lsp_request
    // compares them with the session's own values.
    return bounded_text(request.stamp.documentId, 256) && bounded_text(request.stamp.documentRevision, 256) &&
           bounded_text(request.stamp.requestId, 256);
}

}  // namespace

// Admits a request and returns the receiver on which its answer will arrive. Bounds are checked
// without the lock; the context check, the busy check and the change of queue then happen under
// one hold of it, so no other submission can slip in between. A refusal leaves the queue as it
// was.
std::expected<base::async::OneshotReceiver<CatalogAnswer>, LspBridgeStatus> submit_lsp_request(
    SqlEditorShared& shared, LspCatalogRequest request, LspRequestKind kind, bool object_hover,
    std::optional<RelationshipsTarget> target) {
    if (!request_in_bounds(request, kind, target)) return std::unexpected(LspBridgeStatus::invalidRequest);
    // Taken before anything is queued, since a displaced editor request must still be answered
    // through it. When the output is gone there is no session left to serve the request.
    auto output = shared.output.lock();
    if (!output) return std::unexpected(LspBridgeStatus::unavailable);
    auto [tx, rx] = base::async::oneshot<CatalogAnswer>();
    std::optional<PendingLspRequest> taken_lsp;
    std::optional<Request> taken;
    {
        Lock lock(shared.lock);
        auto& g = shared.guarded;
        auto context = bridge_owner_context(g, shared.route.ownerId);
        if (!context) return std::unexpected(context.error());
        // serve_catalog sets owner_context when it starts and clears it when it is done, so a held
        // value means a catalog request is being served right now.
        const bool serving = g.owner_context.has_value();
        // A completion is not held back by other completions, hovers or relationships requests; it
        // replaces them. A hover waits for nothing and displaces nothing, so anything queued or
        // running makes it busy. A relationships request may replace a queued one of its own kind,
        // but not a running request or a queued hover.
        const bool busy =
            kind == LspRequestKind::hover
                ? serving || g.pending_lsp || g.pending || g.completion_requested
            : kind == LspRequestKind::relationships
                ? serving || g.pending || g.completion_requested ||
                      (g.pending_lsp && g.pending_lsp->kind != LspRequestKind::relationships)
                : false;
        if (busy) return std::unexpected(LspBridgeStatus::busy);
        // Both the owner and the stamp name a context, and both must match the current one. A
        // request prepared before the context moved on is refused here instead of being answered
        // against different catalog settings.
        if (!same_context(request.owner, *context) || request.stamp.contextId != context->contextId ||
            request.stamp.contextRevision != context->contextRevision)
            return std::unexpected(LspBridgeStatus::contextChanged);
        // Refusing at the largest value keeps the counter from wrapping to numbers already given
        // out, since equal generations are taken to mean the same request.
        if (g.lsp_generation == std::numeric_limits<std::uint64_t>::max())
            return std::unexpected(LspBridgeStatus::limitReached);
        taken_lsp = std::move(g.pending_lsp);
        g.pending_lsp.reset();
        // Can hold nothing but an editor completion at this point, because the context check has
        // already refused any other queued type as busy. The reset is needed since moving from an
        // optional leaves it engaged.
        taken = std::move(g.pending);
        g.pending.reset();
        PendingLspRequest pending;
        pending.request = std::move(request);
        pending.kind = kind;
        pending.object_hover = object_hover;
        pending.target = std::move(target);
        // Raising the generation also retires the request being served. If number 7 is running
        // when this one becomes 8, serve_catalog finds 8 against its own 7 and answers 7 as
        // superseded.
        pending.generation = ++g.lsp_generation;
        pending.responder = std::move(tx);
        g.pending_lsp = std::move(pending);
        // An editor completion already being served loses its claim here; answer() then finds the
        // flag cleared and sends "superseded" in place of the result.
        g.completion_requested = false;
    }
    // Displaced requests are answered after the lock is released, so waking their receivers and
    // sending output does not hold up the session's shared state.
    if (taken_lsp) taken_lsp->responder.send(std::unexpected(OwnerFailure::superseded));
    if (taken)
        send_response(*output, shared,
                      response_envelope(shared.route, taken->seq, taken->type,
                                        reject_request(*taken, LspStatus::superseded)));
    shared.wake.notify_all();
    return std::move(rx);
}

// The waiter comes in already registered, so a notification sent before this coroutine starts
// still counts. It is held by value for the whole wait, while the clock is a reference and must
// outlive it.
base::async::Awaitable<WorkWait> wait_for_work(base::async::Clock& clock, base::async::Duration idle,
                                               base::async::NotifyWaiter wake) {
    auto woken = wake.wait();
    auto waited = co_await base::async::timeout(clock, idle, std::move(woken));
    co_return waited ? WorkWait::woken : WorkWait::idle_elapsed;
}

// Holds when the report proves that nothing was left behind on the server. A cursor close need
// only have been transmitted, while statement and parameter releases must be acknowledged if they
// were required.
bool cleanup_verified(const sql::SqlCloseReport& r) {
    using sql::SqlCleanupState;
    using sql::SqlTransactionState;
    if (!r.socket_shutdown) return false;
    if (r.cursor_close != SqlCleanupState::NotRequired && r.cursor_close != SqlCleanupState::Transmitted) return false;
    if (r.statement_release != SqlCleanupState::NotRequired && r.statement_release != SqlCleanupState::Acknowledged)
        return false;
    if (r.parameter_release != SqlCleanupState::NotRequired && r.parameter_release != SqlCleanupState::Acknowledged)
        return false;
    // Without a rollback, the connection must have run without commitment, since otherwise work
    // could still be open. With one, the server must have acknowledged it without an error, and
    // both recorded states must be idle.
    if (!r.rollback) return r.transaction_state == SqlTransactionState::NoCommitment;
    return r.rollback->outcome == sql::SqlRequestOutcome::ServerAcknowledged && !r.rollback->error_category &&
           r.rollback->state == SqlTransactionState::Idle && r.transaction_state == SqlTransactionState::Idle;
}

namespace {

// What the controller task carries beside the state.
struct Controller {
    SqlEditorState state;
    base::async::Duration idle;
    SqlEditorRoute route;
    std::shared_ptr<SqlEditorShared> shared;
    // The session's own hold on the output. submit_lsp_request borrows it through the shared state
    // and answers unavailable once it can no longer be obtained; shut_down lets go of it last.
    std::shared_ptr<OutputSender> output;
    // The last operation that returned native detail, or the last commit or rollback. It goes into
    // the cleanup report, where it shows what the session was doing before it ended.
    std::optional<object> last_operation;

    const sql::SqlSession* database() const { return state.database ? &*state.database : nullptr; }

    // The context is worked out before the lock is taken, so the lock covers just the exchange of
    // the published value.
    void publish_context() {
        PublishedContext published = session::published_context(state);
        Lock lock(shared->lock);
        shared->guarded.published = std::move(published);
    }

    void record_native(value seq, std::string_view type, const object& body) {
        const auto* native = body.if_contains("native");
        // An answer without native detail leaves the earlier record in place, so a completion with
        // an empty list does not wipe out what the last run reported.
        if (!native || native->is_null() || (native->is_array() && native->get_array().empty())) return;
        last_operation = object{{"seq", std::move(seq)}, {"type", type}, {"native", *native}};
    }

    // Finishes every editor request. The new context is published before the session is marked
    // free and before the answer is sent, so a request that follows the answer is checked against
    // the state this one left behind.
    void answer(const Request& request, object body) {
        publish_context();
        body["transaction"] = session::mode_to_json(state.manual_mode, database());
        record_native(request.seq, to_string(request.type), body);
        // Commit and rollback are recorded even without a "native" member. Five keys are copied,
        // with null for those the body lacks, so the record has the same shape after success and
        // failure.
        if (request.type == RequestType::commit || request.type == RequestType::rollback) {
            object native;
            for (const char* key : {"outcome", "transaction", "diagnostic", "error", "category"}) {
                const auto* member = body.if_contains(key);
                native[key] = member ? *member : value(nullptr);
            }
            last_operation =
                object{{"seq", request.seq}, {"type", to_string(request.type)}, {"native", std::move(native)}};
        }
        if (request.type == RequestType::complete) {
            bool stands;
            {
                Lock lock(shared->lock);
                auto& g = shared->guarded;
                // The sequence number is compared as well as the flag, because a newer editor
                // completion may have raised the flag again while this one was running.
                stands = !g.closing && g.completion_requested && g.completion_seq == request.seq;
                // Answered, the editor's completion no longer holds the
                // session's completion against the language server's requests.
                if (stands) g.completion_requested = false;
            }
            if (!stands) {
                // The native detail is carried over into the refusal, because the server work took
                // place even though its result is no longer wanted.
                const auto* native = body.if_contains("native");
                value old_native = native ? *native : value(nullptr);
                body = reject_request(request, LspStatus::superseded);
                body["native"] = std::move(old_native);
                body["transaction"] = session::mode_to_json(state.manual_mode, database());
            }
        }
        // The session is free before the answer leaves: an editor that sends
        // its next run as soon as it reads this answer is never told "busy".
        if (request.type == RequestType::run || request.type == RequestType::commit ||
            request.type == RequestType::rollback) {
            {
                Lock lock(shared->lock);
                shared->guarded.statement_work = false;
            }
            if (request.type == RequestType::run) execution::reset_slot(*state.slot);
        }
        send_response(*output, *shared, response_envelope(route, request.seq, request.type, std::move(body)));
    }

    // Works once per session: opened is set before the first wait and stays set after a failure,
    // so a second attempt gets "alreadyOpened" instead of a new connection.
    base::async::Awaitable<object> open(const Request& request) {
        if (state.opened) co_return session::error_answer("alreadyOpened");
        state.value_profile = request.valueProfile.has_value();
        state.manual_mode = request.mode == Mode::manual;
        state.opened = true;

        // Builds the answer for each setup failure. A close report is passed when a connection was
        // made and closed again; it is kept in startup_close, because state.database was not
        // filled and shut_down would otherwise have nothing to report.
        auto setup_failed = [this](const zezuz::ZezuzError& error, const sql::SqlEnvironmentFailure* failure,
                                   const std::optional<sql::SqlCloseReport>& close) {
            state.failed = true;
            auto body = session::error_answer("setupFailed");
            body["category"] = zezuz::error::to_string(error.category());
            if (failure) body["native"] = sql::environment::report_to_json(failure->report());
            if (close) {
                auto cleanup = session::close_report_to_json(*close);
                body["cleanup"] = cleanup;
                state.startup_close = CloseRecord{std::move(cleanup), cleanup_verified(*close)};
            }
            return body;
        };

        // The settings are prepared before connecting, so a mistake in them is reported without a
        // connection having been opened.
        auto settings = session::environment_settings(state.settings);
        if (!settings) co_return setup_failed(settings.error(), nullptr, std::nullopt);
        const auto& cs = state.settings;
        sql::SqlConnectRequest connect{
            .host = cs.host,
            .port = cs.database_port,
            .timeout = std::chrono::duration_cast<base::async::Duration>(kOpenTimeout),
            .target = cs.target,
            .context = cs.context,
            // (manual units of work read committed rows: level 1, *CS)
            .commitment = static_cast<std::uint16_t>(state.manual_mode ? 1 : 0),
            .naming = 1,
            .structured_metadata = state.value_profile,
            .clock = &state.clock()};
        auto connecting = sql::connect_session(std::move(connect));
        auto connected = co_await std::move(connecting);
        if (!connected) co_return setup_failed(connected.error(), nullptr, std::nullopt);
        sql::SqlSession database = std::move(*connected);
        database.mode_declared = state.manual_mode;
        auto applying = sql::environment::apply_environment(database, std::move(*settings));
        auto applied = co_await std::move(applying);
        if (!applied) {
            const auto* found = sql::environment_failure_of(applied.error());
            sql::SqlEnvironmentFailure failure =
                found ? sql::SqlEnvironmentFailure(found->stage(), found->report(), applied.error())
                      : sql::SqlEnvironmentFailure("startup", sql::SqlEnvironmentReport{.steps = {}, .close_required = true},
                                                   applied.error());
            // The session is still a local here and not yet in the state, so it must be closed on
            // the spot. A failure without environment detail was given a "startup" report above,
            // so the answer has a native part either way.
            auto closing = sql::close_session(std::move(database));
            const auto close = co_await std::move(closing);
            co_return setup_failed(applied.error(), &failure, close);
        }
        // Stored before the context is derived. If that step fails, the open is answered as an
        // error, but the connection belongs to the state and shut_down closes it.
        state.database = std::move(database);
        auto context = session::environment_key(*state.database);
        if (!context) {
            state.failed = true;
            co_return session::error_answer("contextUnavailable");
        }
        state.context = std::move(*context);
        const auto& db = *state.database;
        object body{{"ok", true},
                    {"contextId", state.context->contextId},
                    {"contextRevision", state.context->contextRevision},
                    {"transactionModes", boost::json::array{"normal", "manual"}},
                    {"transaction", session::mode_to_json(state.manual_mode, &db)},
                    {"naming", db.naming == 0 ? "sql" : "system"},
                    {"maxDocumentBytes", kMaxDocumentBytes},
                    {"completionOnly", false},
                    {"execution", true},
                    {"completionVersions", boost::json::array{1, 2, 3, 4}},
                    {"executionVersions", boost::json::array{1, 2, 3, 4, 5}}};
        // serverJob and native are written in either case, as null when there is nothing to show,
        // whereas the two value profile members appear just when a profile was requested.
        if (auto job = session::server_job_text(db.attributes.job_identifier)) body["serverJob"] = *job;
        else body["serverJob"] = nullptr;
        if (db.environment_report) body["native"] = sql::environment::report_to_json(*db.environment_report);
        else body["native"] = nullptr;
        if (state.value_profile) {
            body["valueProfile"] = kValueProfile;
            body["parameterVersion"] = 2;
        }
        co_return body;
    }

    base::async::Awaitable<object> complete(const Request& request) {
        auto snapshot = read_completion_snapshot(*request.snapshot);
        if (snapshot) {
            auto completing = session::complete(std::move(*snapshot), state);
            auto answered = co_await std::move(completing);
            co_return std::move(answered.body);
        }
        // A refused snapshot has no parsed version, so the version is probed from the raw text to
        // shape the error answer. Version 3 gives index 2; an unreadable or out-of-range version
        // gives index 0.
        std::uint8_t index = 0;
        if (auto v = probe_version(*request.snapshot); v && *v >= 1 && *v <= 4) index = static_cast<std::uint8_t>(*v - 1);
        co_return session::completion_answer(std::nullopt, snapshot.error(), nullptr, index);
    }

    base::async::Awaitable<object> run(const Request& request) {
        // Copied before the statement runs, because the run may replace or clear the context.
        auto saved = state.context;
        auto running = session::run::run_statement(*request.snapshot, state);
        auto body = co_await std::move(running);
        if (state.database) {
            const auto& db = *state.database;
            // On a manual connection the transaction state is relied on just while the connection
            // is not retired and no exchange is left half done. If it then needs a rollback, the
            // context from before the run is restored and reported in the body.
            const bool known = !db.manual_commitment || (!db.retired && !db.incomplete_exchange());
            if (known && db.transaction_state == sql::SqlTransactionState::NeedsRollback) {
                state.context = saved;
                body["context"] = saved ? value(object{{"contextId", saved->contextId},
                                                       {"contextRevision", saved->contextRevision}})
                                        : value(nullptr);
            }
        }
        body["transaction"] = session::mode_to_json(state.manual_mode, database());
        const auto version = probe_version(*request.snapshot);
        // The version named in the request is echoed when it is 1 to 5; a missing version or one
        // such as 9 is answered as 1.
        body["executionVersion"] = version && *version >= 1 && *version <= 5 ? *version : 1u;
        co_return body;
    }

    base::async::Awaitable<void> serve(Request request) {
        object body;
        switch (request.type) {
            case RequestType::open: body = co_await open(request); break;
            case RequestType::complete: body = co_await complete(request); break;
            case RequestType::run: body = co_await run(request); break;
            case RequestType::commit:
            case RequestType::rollback:
                body = co_await session::end_transaction(state, request.type == RequestType::rollback);
                break;
            // The body needs no more than "ok", since answer() adds the transaction state to each
            // body.
            case RequestType::transaction_state: body = object{{"ok", true}}; break;
            default: throw std::logic_error("controls are handled by the reader");
        }
        answer(request, std::move(body));
    }

    // Serves one language server request in three steps: hold the owner context, run the
    // operation, then decide under the lock whether the result still counts. If the requester has
    // already gone, it returns before touching the session.
    base::async::Awaitable<void> serve_catalog(PendingLspRequest pending) {
        if (pending.responder.is_closed()) co_return;
        {
            Lock lock(shared->lock);
            auto found = owner_context(shared->guarded, route.ownerId);
            // Holding the context marks the session as serving, which submit_lsp_request reads as
            // busy for hovers and relationships, and lets bridge_owner_context keep admitting
            // completions meanwhile.
            if (found) shared->guarded.owner_context = std::move(*found);
            else shared->guarded.owner_context.reset();
        }
        const auto generation = pending.generation;
        const OwnerContext expected = pending.request.owner;
        OperationAnswer answered;
        switch (pending.kind) {
            case LspRequestKind::completion: {
                const auto& r = pending.request;
                // The request is put into the same snapshot form the editor sends, so both kinds
                // of completion pass the same checks. The version index counts from zero: index 3
                // is written as version 4.
                value snapshot = object{
                    {"version", std::int64_t(r.owner.versionIndex) + 1},
                    {"stamp", object{{"documentId", r.stamp.documentId},
                                     {"documentRevision", r.stamp.documentRevision},
                                     {"requestId", r.stamp.requestId},
                                     {"contextId", r.stamp.contextId},
                                     {"contextRevision", r.stamp.contextRevision},
                                     {"cursor", object{{"line", std::int64_t(r.stamp.line)}, {"character", std::int64_t(r.stamp.character)}}}}},
                    {"text", r.text},
                    {"trigger", trigger_word(r.trigger)}};
                auto dto = write_snapshot_json(snapshot);
                if (dto) {
                    auto completing = session::complete(std::move(*dto), state, r.statements);
                    answered = co_await std::move(completing);
                }
                else answered.body = session::error_answer(to_string(dto.error()));
                break;
            }
            case LspRequestKind::hover:
            {
                auto still_current = [this, &pending] { return request_still_current(*shared, pending); };
                auto hovering = session::hover::hover(pending.request, state, pending.object_hover, still_current);
                answered = co_await std::move(hovering);
            }
                break;
            case LspRequestKind::relationships:
                if (pending.target) {
                    auto relating = session::relationships::relationships(pending.request, *pending.target, state);
                    answered = co_await std::move(relating);
                } else answered.body = session::error_answer("invalidRequest");
                break;
        }
        // Language server requests have no editor sequence number, so the record carries null in
        // its place.
        record_native(nullptr, to_string(pending.kind), answered.body);
        PublishedContext published = session::published_context(state);
        std::optional<OwnerFailure> failure;
        bool current;
        {
            Lock lock(shared->lock);
            auto& g = shared->guarded;
            // Clearing the held context, publishing the new one and judging currency share one
            // hold of the lock. Another thread therefore sees the session either still serving or
            // fully done with its new context.
            g.owner_context.reset();
            g.published = std::move(published);
            current = !g.closing && !g.statement_work && !g.completion_requested && g.lsp_generation == generation;
            if (pending.kind == LspRequestKind::relationships) {
                // Relationships answers must also match the context as it stands after the work.
                // This has to follow the publishing above, because owner_context reads the
                // published value.
                auto now = owner_context(g, route.ownerId);
                if (!now) failure = now.error();
                else if (!same_context(*now, expected)) failure = OwnerFailure::contextChanged;
            }
        }
        CatalogAnswer result;
        // Being superseded outranks a context failure, which outranks the result. A hover that
        // found no target is still a success, with hover_found false; other bodies without a typed
        // result become a failure kind.
        if (!current) result = std::unexpected(OwnerFailure::superseded);
        else if (failure) result = std::unexpected(*failure);
        else if (answered.typed || (pending.kind == LspRequestKind::hover && answered.no_target))
            result = CatalogResult{.kind = pending.kind,
                                   .body = std::move(answered.body),
                                   .hover_found = answered.typed,
                                   .completion = std::move(answered.completion),
                                   .hover = std::move(answered.hover)};
        else result = std::unexpected(failure_kind_for_code(answered.body));
        pending.responder.send(std::move(result));
    }

    // Runs once, after the loop has ended. It closes what is still open, tells the editor, and
    // returns the report that watch_owner passes on.
    base::async::Awaitable<SqlEditorCleanupReport> shut_down() {
        session::take_for_shutdown(*shared, session::kInputClosed);
        state.context.reset();
        value cleanup;
        bool verified = false;
        // The first matching case decides the cleanup. With ownership lost the outcome is unknown
        // and stays unverified; a live session is closed now; a close made earlier, at startup or
        // during a run, is reported as recorded. If there was no connection at all, nothing needed
        // closing and the cleanup counts as verified.
        if (state.ownership_lost) {
            cleanup = object{{"sessionEstablished", true}, {"ownershipLost", true}, {"cleanupUnknown", true}};
        } else if (state.database) {
            sql::SqlSession database = std::move(*state.database);
            state.database.reset();
            auto closing = sql::close_session(std::move(database));
            const auto report = co_await std::move(closing);
            cleanup = object{{"sessionEstablished", true}, {"report", session::close_report_to_json(report)}};
            verified = cleanup_verified(report);
        } else if (state.startup_close) {
            cleanup = object{{"sessionEstablished", false}, {"startupClose", state.startup_close->cleanup}};
            verified = state.startup_close->verified;
            state.startup_close.reset();
        } else if (state.run_close) {
            cleanup = state.run_close->cleanup;
            verified = state.run_close->verified;
            state.run_close.reset();
        } else {
            cleanup = object{{"sessionEstablished", false}, {"report", nullptr}};
            verified = true;
        }
        bool close_requested;
        std::int32_t close_seq;
        std::string_view reason;
        {
            Lock lock(shared->lock);
            close_requested = shared->guarded.close_requested;
            close_seq = shared->guarded.close_seq;
            reason = shared->guarded.disconnect_reason.value_or(session::kInputClosed);
        }
        // An explicit close request gets a response under its own sequence number. Any other
        // ending has no request to answer, so the editor is sent a connectionState message with
        // the reason.
        if (close_requested) {
            send_response(*output, *shared,
                          response_envelope(route, close_seq, RequestType::close,
                                            object{{"ok", verified}, {"cleanup", cleanup}}));
        } else {
            send_response(*output, *shared,
                          object{{"version", 1},
                                 {"zizirUr", route.zizirUr},
                                 {"instanceId", route.instanceId},
                                 {"ownerId", route.ownerId},
                                 {"type", "connectionState"},
                                 {"state", "disconnected"},
                                 {"reason", reason},
                                 {"cleanupVerified", verified}});
        }
        {
            // Read again because the lock was free while the message was sent, and a reason may
            // have been recorded since the first reading.
            Lock lock(shared->lock);
            reason = shared->guarded.disconnect_reason.value_or(session::kInputClosed);
        }
        SqlEditorCleanupReport report{
            route, object{{"ownerId", route.ownerId},
                          {"verified", verified},
                          {"cleanup", std::move(cleanup)},
                          {"lastOperation", last_operation ? value(*last_operation) : value(nullptr)},
                          {"disconnectReason", reason}}};
        // The slot is detached and the holds on output and shared state are dropped after the last
        // message is sent and the report is built, since both steps use them.
        execution::detach_and_stop(*state.slot);
        output.reset();
        shared.reset();
        co_return report;
    }
};

}  // namespace

base::async::Awaitable<SqlEditorCleanupReport> run_controller(SqlEditorState state, base::async::Duration idle,
                                                              SqlEditorRoute route,
                                                              std::shared_ptr<SqlEditorShared> shared,
                                                              std::shared_ptr<OutputSender> output) {
    Controller c{std::move(state), idle, std::move(route), std::move(shared), std::move(output), std::nullopt};
    auto& shared_state = *c.shared;
    for (;;) {
        // Registered before the queues are looked at. A request submitted after the look but
        // before the wait still reaches this waiter, so its wake-up is not lost.
        auto waiter = shared_state.wake.register_waiter();
        std::optional<PendingLspRequest> lsp;
        {
            Lock lock(shared_state.lock);
            if (shared_state.guarded.closing) break;
            // The slot is emptied explicitly, because a moved-from optional still counts as filled
            // and the next pass would serve a hollow request.
            lsp = std::move(shared_state.guarded.pending_lsp);
            shared_state.guarded.pending_lsp.reset();
        }
        if (lsp) {
            auto serving = c.serve_catalog(std::move(*lsp));
            co_await std::move(serving);
            // Starting over gives waiting catalog requests precedence over the editor's queued
            // request and registers a fresh waiter.
            continue;
        }
        std::optional<Request> request;
        {
            Lock lock(shared_state.lock);
            // Closing is tested again because the lock was released after the first look.
            if (shared_state.guarded.closing) break;
            request = std::move(shared_state.guarded.pending);
            shared_state.guarded.pending.reset();
        }
        if (request) {
            auto serving = c.serve(std::move(*request));
            co_await std::move(serving);
            continue;
        }
        auto waiting = wait_for_work(c.state.clock(), c.idle, std::move(waiter));
        // The idle time starts anew with each wait, so it measures time since the last wake-up or
        // served request. After the shutdown call the loop goes round once more and leaves through
        // the closing test.
        if (co_await std::move(waiting) == WorkWait::idle_elapsed)
            session::take_for_shutdown(shared_state, session::kIdleTimeout);
    }
    auto ending = c.shut_down();
    co_return co_await std::move(ending);
}

// Waits for the controller task and publishes how it ended. If the task gave no report, abandon()
// supplies one from the shared state and the flag beside it is set to true.
base::async::Awaitable<void> watch_owner(base::async::JoinHandle<SqlEditorCleanupReport> controller,
                                         std::shared_ptr<SqlEditorShared> shared,
                                         base::async::WatchSender<std::optional<SqlEditorOutcome>> outcome,
                                         std::shared_ptr<SqlEditorReportView::Cache> cache) {
    // Marks the watcher's end also when the runtime tears it down unpublished.
    struct Ended {
        std::shared_ptr<SqlEditorReportView::Cache> cache;
        // Runs when the coroutine's locals are destroyed, after outcome.send on the normal path.
        // Whoever sees watcher_ended set can thus tell that no further outcome will come, even if
        // none was published.
        ~Ended() {
            std::lock_guard lock(cache->lock);
            cache->watcher_ended = true;
        }
    } ended{std::move(cache)};
    auto joining = controller.join();
    auto joined = co_await std::move(joining);
    SqlEditorOutcome published;
    if (joined) published = {std::move(*joined), false};
    else published = {session::abandon(*shared), true};
    outcome.send(std::move(published));
    shared.reset();
}

}  // namespace devoro::editor::controller
