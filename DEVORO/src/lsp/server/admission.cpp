/*
 * Turns language-server requests into work or an immediate answer. A path decodes and checks the
 * parameters, passes the gate, copies the document, registers the request, gets an owner ticket
 * and builds work on that copy. Session state is used under session.lock; wakers run and the owner
 * is asked after its release. Diagnostic and position requests do their session steps under one
 * lock, while navigation and code actions use admit_two_step, which checks positions between two
 * locks. After registration an InFlightGuard accompanies the request, first in the function and
 * then in the work.
 */
#include <limits>

#include "DEVORO/src/lsp/keyword_hover/function_documentation.hpp"
#include "DEVORO/src/lsp/keyword_hover/keyword_hover.hpp"
#include "DEVORO/src/lsp/server/internal.hpp"
#include "DEVORO/src/lsp/server/work.hpp"

namespace devoro::lsp {

namespace json = boost::json;

namespace {

// These numbers are stored as the kind of an in-flight request and switched on in flag_of.
// Definition is the base to which a NavigationKind is added, so RangeFormatting (4) becomes 9.
// admit_position_request casts its PositionMethod directly to this numbering, so the two enums
// must agree.
enum class Kind : std::uint8_t {
    Completion = 0,
    Hover = 1,
    SignatureHelp = 2,
    Diagnostic = 3,
    CodeAction = 4,
    Definition = 5,
};

// Completion needs no client flag. Signature help needs Usable, so Invalid and NotUsable are both
// refused by the gate as an unknown method, as is a kind outside 0 to 9.
bool flag_of(const ClientFlags& flags, std::uint8_t kind) {
    switch (kind) {
        case 0:
            return true;
        case 1:
            return flags.hover;
        case 2:
            return flags.signature.support == SignatureHelpCapabilities::Support::Usable;
        case 3:
            return flags.diagnostics;
        case 4:
            return flags.codeActions;
        case 5:
            return flags.definition;
        case 6:
            return flags.references;
        case 7:
            return flags.documentSymbols;
        case 8:
            return flags.formatting;
        case 9:
            return flags.rangeFormatting;
        default:
            return false;
    }
}

// Lifecycle, repeated id, capability and the in-flight bound, in this order.
std::optional<std::int32_t> gate(const LspSessionState& session, const LspRequestId& id, std::uint8_t kind) {
    switch (session.state) {
        case Lifecycle::Running:
            break;
        case Lifecycle::Uninitialized:
        case Lifecycle::Initializing:
            return kServerNotInitialized;
        default:
            return kInvalidRequest;
    }
    // The id is the key of the in-flight table, so a second request may not reuse it while the
    // first is still listed. register_request relies on this check when it inserts.
    if (session.inFlight.contains(id)) return kInvalidRequest;
    if (!flag_of(session.flags, kind)) return kMethodNotFound;
    // Tested before the new record is added, so a table that already holds kMaxInFlight entries
    // refuses. Superseded requests still count while they are listed, because marking them stale
    // does not remove them.
    if (session.inFlight.size() >= kMaxInFlight) return kLimitReached;
    return std::nullopt;
}

// A copy of the document taken under the session lock, so the work keeps one consistent text while
// the session moves on. Version and generation travel with it to identify the state it came from.
struct Snapshot {
    std::string documentId;
    std::string text;
    std::int32_t version = 0;
    std::uint64_t generation = 0;
    tokenizer::SharedDocumentStatements statements;
};

// The caller must hold the session lock. An unknown URI and a document without text both give no
// snapshot, which callers answer as invalid parameters.
std::optional<Snapshot> snapshot_of(const LspSessionState& session, const std::string& uri) {
    const auto it = session.documents.find(uri);
    if (it == session.documents.end() || !it->second.text) return std::nullopt;
    return Snapshot{it->second.id, *it->second.text, it->second.version, it->second.generation,
                    it->second.statements};
}

bool snapshot_matches(const LspSessionState& session, const std::string& uri, const Snapshot& snapshot) {
    const auto it = session.documents.find(uri);
    // The full text is compared last, so that cost is paid only when version and generation
    // already agree.
    return it != session.documents.end() && it->second.version == snapshot.version &&
           it->second.generation == snapshot.generation && it->second.text && *it->second.text == snapshot.text;
}

// Request number, superseding and registration, under the session lock.
struct Registered {
    std::uint64_t number = 0;
    std::shared_ptr<InFlightLspRequest> record;
};
std::expected<Registered, std::int32_t> register_request(LspSessionState& session, const LspRequestId& id,
                                                         const std::string& uri, std::uint8_t kind,
                                                         std::vector<LspWaker>& wakers) {
    // Refusing at the maximum keeps the counter from wrapping to 0. It also comes before the loop,
    // so a refused request does not supersede an older one.
    if (session.counter == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(kLimitReached);
    const auto n = ++session.counter;
    // Runs before the new record is inserted, otherwise the request would mark itself stale. A
    // second hover on one URI supersedes the first, while a completion on that URI or a hover on
    // another is left alone.
    for (auto& [other, record] : session.inFlight) {
        if (record->kind == kind && record->documentUri == uri) {
            mark_request_stale(wakers, *record, StaleReason::Superseded);
        }
    }
    auto record = std::make_shared<InFlightLspRequest>();
    record->documentUri = uri;
    record->kind = kind;
    // An existing key would make emplace keep the old record, so gate must have refused a repeated
    // id under this same lock.
    session.inFlight.emplace(id, record);
    return Registered{n, std::move(record)};
}

// Owner admission after the session lock is released; a refusal drops the guard.
std::expected<OwnerTicket, LspError> owner_ticket(const LspServer& server, const std::string& uri, bool editor_only) {
    auto ticket = owner::admit_with_owner(*server.owners(), uri);
    if (!ticket) return std::unexpected(owner_refusal_error(ticket.error()));
    // Requests that set editor_only are served just for the editor owner kind;
    // admit_position_request passes false and accepts other kinds too.
    if (editor_only && ticket->kind != kEditorOwnerKind) return std::unexpected(error_row(kMethodNotFound));
    // The ticket's texts go on into the work, so they are checked before the ticket is handed out.
    if (has_invalid_identity_text({ticket->ownerId, ticket->contextId, ticket->contextRevision, ticket->authorization})) {
        return std::unexpected(error_row(kBackendInvalid));
    }
    return std::move(*ticket);
}

LspAnswer refuse(const LspRequestId& id, std::int32_t code) { return {refuse_request(id, error_row(code))}; }

// Whether params is an object whose member (or a member of `options`) is null.
bool has_null_member(const json::value& params, std::initializer_list<std::string_view> keys,
                     std::initializer_list<std::string_view> option_keys = {}) {
    const auto* object = params.if_object();
    // Parameters that are not an object are no null member; they are left to the decoder that
    // follows.
    if (!object) return false;
    for (const auto key : keys) {
        const auto it = object->find(key);
        if (it != object->end() && it->value().is_null()) return true;
    }
    const auto options = object->find("options");
    if (options != object->end() && options->value().is_object()) {
        for (const auto key : option_keys) {
            const auto it = options->value().get_object().find(key);
            if (it != options->value().get_object().end() && it->value().is_null()) return true;
        }
    }
    return false;
}

// Follows the path one member at a time. A missing member or a step that is not an object gives
// false, so only a null that is really written at the end of the path counts.
bool pointer_is_null(const json::value& params, std::initializer_list<std::string_view> path) {
    const json::value* at = &params;
    for (const auto key : path) {
        const auto* object = at->if_object();
        if (!object) return false;
        const auto it = object->find(key);
        if (it == object->end()) return false;
        at = &it->value();
    }
    return at->is_null();
}

// The two-step admission of codeAction and navigation: positions are checked
// outside the lock against the snapshot, and the document must be unchanged
// at the second step.
template <class CheckPositions, class Recheck, class Build>
LspAnswer admit_two_step(LspServer& server, LspRequestId id, std::string uri, std::uint8_t kind,
                         CheckPositions check_positions, Recheck recheck, Build build) {
    auto& session = *server.session();
    Snapshot snapshot;
    {
        std::lock_guard guard(session.lock);
        // This first gate refuses before the document is copied and its positions are checked. It
        // reserves nothing, which is why the same conditions are tested again under the second
        // lock.
        if (const auto code = gate(session, id, kind)) return refuse(id, *code);
        auto found = snapshot_of(session, uri);
        if (!found) return refuse(id, kInvalidParams);
        snapshot = std::move(*found);
    }
    // Works on the copied text, so scanning a long document does not hold up other users of the
    // session lock.
    if (!check_positions(snapshot.text)) return refuse(id, kInvalidParams);
    std::vector<LspWaker> wakers;
    std::expected<Registered, std::int32_t> registered;
    {
        std::lock_guard guard(session.lock);
        // While the lock was free, the session could have left Running, the id could have been
        // taken or the table filled.
        if (auto refused = recheck(id, session)) return {refuse_request(id, *refused)};
        // The positions were checked against the copy, so a changed document is answered as
        // modified content rather than worked on with positions from another text.
        if (!snapshot_matches(session, uri, snapshot)) return refuse(id, kContentModified);
        // Registration shares the lock with the comparison above, so no edit can come between
        // them.
        registered = register_request(session, id, uri, kind, wakers);
    }
    // Wakers run after the lock is released, as LspWaker requires. A failed registration has
    // collected none, so the order of this call and the next test does not matter.
    detail::wake_all(wakers);
    if (!registered) return refuse(id, registered.error());
    // Created before the owner is asked, so that a refused ticket leaves through the guard's
    // destructor.
    InFlightGuard guard(id, server.session(), registered->record);
    auto ticket = owner_ticket(server, uri, true);
    if (!ticket) return {refuse_request(id, ticket.error())};
    // The URI is moved only now because owner_ticket still reads it. The guard moves into the
    // work, which from here on carries the registration.
    WorkBase base{std::move(guard), std::move(*ticket), server.owners(), server.session(), std::move(uri),
                  std::move(snapshot.documentId), std::move(snapshot.text), snapshot.version, snapshot.generation,
                  std::move(snapshot.statements)};
    return {build(std::move(base))};
}

// The range is in the text once its columns are clamped to their lines
// (which it then holds); its end is not before its start.
bool clamp_range(std::string_view text, Span& range) {
    const auto start = clamp_position(text, range.start);
    const auto end = clamp_position(text, range.end);
    if (!start || !end) return false;
    // The clamped ends are stored first because the next line dereferences the offsets without a
    // test and needs positions that lie in the text.
    range = {*start, *end};
    // Equal offsets pass, so an empty range, such as a bare cursor, is accepted.
    return *position_offset(text, range.end) >= *position_offset(text, range.start);
}

// The refusal row of the gate for a request of `kind`, if any.
std::optional<LspError> gate_refusal(const LspSessionState& session, const LspRequestId& id, std::uint8_t kind) {
    if (const auto code = gate(session, id, kind)) return error_row(*code);
    return std::nullopt;
}

}  // namespace

std::optional<LspError> recheck_navigation_admission(const LspRequestId& id, NavigationKind kind,
                                                     const LspSessionState& session) {
    // The sum selects the client flag: Formatting (3) gives 5 + 3 = 8, for which flag_of reads
    // flags.formatting.
    return gate_refusal(session, id, static_cast<std::uint8_t>(Kind::Definition) + static_cast<std::uint8_t>(kind));
}

namespace code_actions {

std::optional<LspError> recheck_admission(const LspRequestId& id, const LspSessionState& session) {
    return gate_refusal(session, id, static_cast<std::uint8_t>(Kind::CodeAction));
}

}  // namespace code_actions

LspAnswer admit_navigation_request(LspServer& server, LspRequestId id, json::value params, NavigationKind kind) {
    // Null is looked for in the raw JSON because params is moved into the decoder next. Absent
    // members pass this test, while a written null is refused.
    if (has_null_member(params, {"position", "range", "context", "options", "workDoneToken", "partialResultToken"},
                        {"trimTrailingWhitespace", "insertFinalNewline", "trimFinalNewlines"})) {
        return refuse(id, kInvalidParams);
    }
    auto record = params_from_json(std::move(params));
    if (!record || !navigation_params_fit(*record, kind)) return refuse(id, kInvalidParams);
    // Copied rather than moved, since the record is still needed by the callbacks and ends up in
    // the work with its own URI.
    auto uri = record->textDocument.uri;
    const auto request_kind =
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(Kind::Definition) + static_cast<std::uint8_t>(kind));
    return admit_two_step(
        server, std::move(id), std::move(uri), request_kind,
        [&](std::string_view text) {
            // Checked on the snapshot the work gets, so the clamped positions are the work's.
            if (record->position) {
                const auto clamped = clamp_position(text, *record->position);
                if (!clamped) return false;
                *record->position = *clamped;
            }
            // A request without a range passes. Otherwise clamp_range rewrites the range inside
            // the record, so the work receives the clamped one.
            return !record->range || clamp_range(text, *record->range);
        },
        [&](const LspRequestId& admitted, const LspSessionState& session) {
            return recheck_navigation_admission(admitted, kind, session);
        },
        [&](WorkBase base) {
            // Runs after the position check and before admit_two_step returns, so the record
            // already holds clamped positions and the captured references are still alive.
            return make_local_work(std::move(base), LocalToolWork{kind, std::move(*record)});
        });
}

namespace code_actions {

LspAnswer admit_code_action_request(LspServer& server, LspRequestId id, json::value params) {
    if (pointer_is_null(params, {"workDoneToken"}) || pointer_is_null(params, {"partialResultToken"}) ||
        pointer_is_null(params, {"context", "only"}) || pointer_is_null(params, {"context", "triggerKind"})) {
        return refuse(id, kInvalidParams);
    }
    auto record = code_action_params_from_json(std::move(params));
    if (!record || !code_action_params_are_valid(*record)) return refuse(id, kInvalidParams);
    bool quick_fixes = true;
    // Without a list, quick fixes are offered. With one, some entry must be "quickfix" or empty:
    // "refactor" alone turns them off, "refactor" with "quickfix" keeps them on, and an empty list
    // turns them off.
    if (record->context.only) {
        quick_fixes = false;
        for (const auto& kind : *record->context.only) quick_fixes = quick_fixes || kind == "quickfix" || kind.empty();
    }
    auto uri = record->textDocument.uri;
    // A local copy that the position check clamps in place and the build step then puts into the
    // work.
    auto range = record->range;
    bool literals = true;
    bool document_changes = true;
    {
        auto& session = *server.session();
        // The flags are copied in a block of their own, so the lock is free again before
        // admit_two_step takes it.
        std::lock_guard guard(session.lock);
        literals = session.flags.codeActionLiterals;
        document_changes = session.flags.documentChanges;
    }
    return admit_two_step(
        server, std::move(id), std::move(uri), static_cast<std::uint8_t>(Kind::CodeAction),
        [&](std::string_view text) { return clamp_range(text, range); },
        [](const LspRequestId& admitted, const LspSessionState& session) {
            return recheck_admission(admitted, session);
        },
        [&](WorkBase base) {
            return make_local_work(std::move(base), CodeActionWork{range, quick_fixes, literals, document_changes});
        });
}

}  // namespace code_actions

namespace diagnostics {

// There are no positions to check, so gate, snapshot and registration fit under one lock and no
// comparison with a later document state is needed. As in admit_two_step, wakers run and the owner
// is asked afterwards.
LspAnswer admit_diagnostic_request(LspServer& server, LspRequestId id, json::value params) {
    if (has_null_member(params, {"identifier", "previousResultId", "workDoneToken", "partialResultToken"})) {
        return refuse(id, kInvalidParams);
    }
    auto record = diagnostic_params_from_json(std::move(params));
    if (!record || !diagnostic_params_are_valid(*record)) return refuse(id, kInvalidParams);
    auto uri = std::move(record->textDocument.uri);
    auto& session = *server.session();
    constexpr auto kind = static_cast<std::uint8_t>(Kind::Diagnostic);
    Snapshot snapshot;
    std::vector<LspWaker> wakers;
    std::expected<Registered, std::int32_t> registered;
    {
        std::lock_guard guard(session.lock);
        if (const auto code = gate(session, id, kind)) return refuse(id, *code);
        auto found = snapshot_of(session, uri);
        if (!found) return refuse(id, kInvalidParams);
        snapshot = std::move(*found);
        registered = register_request(session, id, uri, kind, wakers);
    }
    detail::wake_all(wakers);
    if (!registered) return refuse(id, registered.error());
    InFlightGuard guard(id, server.session(), registered->record);
    auto ticket = owner_ticket(server, uri, true);
    if (!ticket) return {refuse_request(id, ticket.error())};
    WorkBase base{std::move(guard), std::move(*ticket), server.owners(), server.session(), std::move(uri),
                  std::move(snapshot.documentId), std::move(snapshot.text), snapshot.version, snapshot.generation,
                  std::move(snapshot.statements)};
    return {make_local_work(std::move(base), DiagnosticWork{})};
}

}  // namespace diagnostics

// Decodes the parameters by method, then clamps the position and looks up documentation under the
// same lock as the snapshot and registration. Everything the work receives therefore describes one
// document state.
LspAnswer admit_position_request(LspServer& server, LspRequestId id, json::value params, PositionMethod method) {
    std::string uri;
    PositionWork work;
    work.method = method;
    switch (method) {
        case PositionMethod::Completion: {
            auto record = completion_from_json(std::move(params));
            if (!record) return refuse(id, kInvalidParams);
            // An absent context still has a class (invoked), so an empty result means that the
            // context broke a rule.
            const auto trigger = completion_trigger_class(record->context);
            if (!trigger) return refuse(id, kInvalidParams);
            work.trigger = *trigger;
            work.position = record->position;
            uri = std::move(record->textDocument.uri);
            break;
        }
        case PositionMethod::Hover: {
            auto record = hover_from_json(std::move(params));
            if (!record) return refuse(id, kInvalidParams);
            work.position = record->position;
            uri = std::move(record->textDocument.uri);
            break;
        }
        case PositionMethod::SignatureHelp: {
            auto record = signature_help_from_json(std::move(params));
            if (!record || (record->context && !signature_context_is_valid(*record->context))) {
                return refuse(id, kInvalidParams);
            }
            work.position = record->position;
            uri = std::move(record->textDocument.uri);
            break;
        }
    }
    auto& session = *server.session();
    const auto kind = static_cast<std::uint8_t>(method);
    Snapshot snapshot;
    std::vector<LspWaker> wakers;
    std::expected<Registered, std::int32_t> registered;
    {
        std::lock_guard guard(session.lock);
        if (const auto code = gate(session, id, kind)) return refuse(id, *code);
        auto found = snapshot_of(session, uri);
        if (!found) return refuse(id, kInvalidParams);
        snapshot = std::move(*found);
        // Clamped against the snapshot before any lookup, so the lookups and the work use the same
        // line and character.
        const auto clamped = clamp_position(snapshot.text, work.position);
        if (!clamped) return refuse(id, kInvalidParams);
        work.position = *clamped;
        const auto line = work.position.line;
        const auto character = work.position.character;
        if (method == PositionMethod::Hover) {
            auto entry = keyword_hover::keyword_hover(snapshot.text, line, character, snapshot.statements.get());
            // The result has two layers: an empty outer one refuses the request, while an empty
            // inner one only means that no keyword was found and leads to the catalog lookup.
            if (!entry) return refuse(id, kInvalidParams);
            if (*entry) {
                work.keyword = **entry;
            } else {
                // Without a keyword entry, a name under the cursor may be a catalog schema, object or column.
                auto target = hover_target_at(snapshot.text, line, character, snapshot.statements.get());
                if (!target) return refuse(id, kInvalidParams);
                // Nothing is under the cursor, so null is answered at once. This comes before
                // registration: no number is used, no older hover is superseded and the owner is
                // not asked.
                if (!*target) return {success_response(id, nullptr)};
                work.hoverTarget = std::move(**target);
            }
        } else if (method == PositionMethod::SignatureHelp) {
            auto entry = keyword_hover::function_documentation(snapshot.text, line, character,
                                                                 snapshot.statements.get());
            if (!entry) return refuse(id, kInvalidParams);
            work.function = *entry;
            // Copied while the lock is held, so the work has the client's signature options
            // without reading the session flags.
            work.signature = session.flags.signature;
        }
        registered = register_request(session, id, uri, kind, wakers);
    }
    detail::wake_all(wakers);
    if (!registered) return refuse(id, registered.error());
    // The number comes from the session counter, which only grows, so labels do not repeat within
    // a session: number 7 gives "lsp-request-7".
    work.label = "lsp-request-" + std::to_string(registered->number);
    InFlightGuard guard(id, server.session(), registered->record);
    auto ticket = owner_ticket(server, uri, false);
    if (!ticket) return {refuse_request(id, ticket.error())};
    WorkBase base{std::move(guard), std::move(*ticket), server.owners(), server.session(), std::move(uri),
                  std::move(snapshot.documentId), std::move(snapshot.text), snapshot.version, snapshot.generation,
                  std::move(snapshot.statements)};
    return {make_position_work(std::move(base), std::move(work))};
}

}  // namespace devoro::lsp
