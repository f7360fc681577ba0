/*
 * Turns admitted editor requests into JSON responses, and pushes a document's diagnostics when no
 * request asked for them. A work object holds a snapshot of the document; its poll computes or
 * awaits a result, converts it, and checks that the session, document and owner still match before
 * the response is released. Local answers are computed inside a single poll, while position
 * answers start an owner operation and may be polled repeatedly. Session documents are read under
 * the session lock, which is not held during computation or while the owners are asked. The text
 * written to measure a response can be collected afterwards through take_written.
 */
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json/writer.hpp"

#include "DEVORO/src/formatting/formatting.hpp"
#include "DEVORO/src/local_diagnostics/local_diagnostics.hpp"
#include "DEVORO/src/local_navigation/lookups.hpp"
#include "DEVORO/src/lsp/convert/completion_json.hpp"
#include "DEVORO/src/lsp/request_checks.hpp"
#include "DEVORO/src/lsp/response/range_json.hpp"
#include "DEVORO/src/lsp/server/work.hpp"
#include "DEVORO/src/lsp/signature_help/signature_help.hpp"

namespace devoro::lsp {

namespace json = boost::json;

namespace {

// These limits count bytes of written JSON, but not of the same thing: the diagnostic limit
// measures the report alone and the code action limit the array alone, while the navigation and
// response limits measure the complete response with its envelope.
constexpr std::size_t kDiagnosticReportLimit = 16'384;
constexpr std::size_t kCodeActionLimit = 16'384;
constexpr std::size_t kNavigationLimit = 65'536;
constexpr std::size_t kResponseLimit = 1'048'576;
// One action more than this fails the whole request with the limit error; the list is not cut
// short.
constexpr std::size_t kMaxCodeActions = 32;

using Result = std::expected<json::value, LspError>;

// A value written as the transport writes a response, or none when it cannot be.
std::optional<std::string> written_text(const json::value& value) {
    // Invalid UTF-8 is replaced instead of failing the write, and replacement can change the
    // length, so a size limit has to be measured on this text and not estimated from the value.
    auto text = base::json::write(value, {.sort_keys = true, .invalid_utf8 = base::json::InvalidUtf8::Replace});
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The written length of a value, or the largest size when it cannot be written.
std::size_t written_size(const json::value& value) {
    const auto text = written_text(value);
    return text ? text->size() : std::numeric_limits<std::size_t>::max();
}

// Called both with the session lock held, through check_answer_currency, and without it, so this
// helper must not take that lock itself.
std::optional<LspError> stale_error(const InFlightLspRequest& record) {
    if (auto stale = stale_request_error(record)) return LspError{stale->code, std::move(stale->message)};
    return std::nullopt;
}

// Asks for admission again and compares the whole ticket with the one the request was admitted
// under. A document that is no longer admitted counts as a mismatch, just like one whose ticket
// has changed.
bool context_matches(const WorkBase& base) {
    const auto now = owner::admit_with_owner(*base.owners, base.uri);
    return now && *now == base.ticket;
}

// The owner and document as admitted, checked just before the answer goes out.
std::optional<LspError> completion_check(const WorkBase& base) {
    // Asked before the session lock is taken, as are the other owner lookups here, so the owner
    // registry is not entered while the session is locked.
    const bool matches = context_matches(base);
    std::lock_guard guard(base.session->lock);
    return check_answer_currency(*base.session, base.uri, base.version, base.generation, *base.guard.record(),
                                 matches);
}

}  // namespace

namespace diagnostics {
namespace {

json::value diagnostic_to_json(const local_diagnostics::LocalDiagnostic& d) {
    json::object out;
    out["code"] = local_diagnostics::diagnostic_code(d.kind);
    out["message"] = d.message;
    out["range"] = range_to_json(d.range);
    out["severity"] = 1;
    out["source"] = "Quovanta SQL";
    return out;
}

// The engine's diagnostics in order, one object each.
json::array diagnostics_to_json(const std::vector<local_diagnostics::LocalDiagnostic>& found) {
    json::array items;
    for (const auto& d : found) items.push_back(diagnostic_to_json(d));
    return items;
}

// The document's diagnostics statement by statement at any size; past the
// most a report holds, the first of them.
Result diagnostic_report(const std::string& text, const tokenizer::DocumentStatements* statements) {
    const auto found = local_diagnostics::collect_document_diagnostics(text, statements);
    // Failure to collect is an error and not an empty report, because an empty list would tell the
    // editor that the document has no problems.
    if (!found) return std::unexpected(error_row(kLimitReached));
    json::object report;
    report["items"] = diagnostics_to_json(found->items);
    report["kind"] = "full";
    json::value out = std::move(report);
    // A report that cannot be written has the largest size, so this one comparison refuses it too.
    // Exactly 16,384 bytes still passes; 16,385 does not.
    if (written_size(out) > kDiagnosticReportLimit) return std::unexpected(error_row(kLimitReached));
    return out;
}

}  // namespace
}  // namespace diagnostics

// Works in three steps: copy the document under the lock, check it with the lock released, then
// lock again to see whether the result still applies. No value means there is nothing to send,
// which covers a session that is not running, a closed document, unknown text, an owner of another
// kind and a document that changed meanwhile.
std::optional<json::value> diagnostics_notification(LspServer& server, const std::string& uri) {
    std::string text;
    std::int32_t version = 0;
    std::uint64_t generation = 0;
    tokenizer::SharedDocumentStatements statements;
    auto& session = *server.session();
    {
        std::lock_guard guard(session.lock);
        const auto it = session.documents.find(uri);
        if (session.state != Lifecycle::Running || it == session.documents.end() || !it->second.text) {
            return std::nullopt;
        }
        // The text is copied because the scan below runs unlocked, when a change notification may
        // replace or drop the session's own string.
        text = *it->second.text;
        version = it->second.version;
        generation = it->second.generation;
        // A change puts a new statements object into the document instead of altering this one, so
        // the pointer copied here still belongs to the text copied above.
        statements = it->second.statements;
    }
    // The documents a pull would be answered for: those of an editor session.
    const auto ticket = owner::admit_with_owner(*server.owners(), uri);
    if (!ticket || ticket->kind != kEditorOwnerKind) return std::nullopt;
    auto report = diagnostics::diagnostic_report(text, statements.get());
    {
        // A document that could not be checked keeps what was shown (an empty
        // list would say it has no problems), and the editor hears why, once
        // until a version of it is checked again.
        std::lock_guard guard(session.lock);
        const auto it = session.documents.find(uri);
        // Generation is compared because an edit, or a close and reopen, gives the document a new
        // one. Without this check, results for the old text could be shown over the new.
        if (it == session.documents.end() || it->second.generation != generation) return std::nullopt;
        // The flag is set to whether this check failed, and its former value is returned. Over the
        // sequence fail, fail, success, fail, told is false, true, true, false, so the message
        // goes out on the first and the last failure.
        const bool told = std::exchange(it->second.toldUnchecked, !report);
        if (!report) {
            if (told) return std::nullopt;
            json::object params;
            params["type"] = 2;
            params["message"] = "SQL language server: " + uri +
                                " was not checked for problems: a statement is over " +
                                std::to_string(tokenizer::kMaxTokens) +
                                " tokens or nests parentheses or comments over " +
                                std::to_string(tokenizer::kMaxNesting) + " deep";
            json::object out;
            out["jsonrpc"] = "2.0";
            out["method"] = "window/showMessage";
            out["params"] = std::move(params);
            return json::value(std::move(out));
        }
    }
    // The pull report and the pushed notification share one builder; the items are lifted out of
    // the report, and its kind field is dropped.
    json::array items = std::move(report->as_object()["items"].as_array());
    json::object params;
    params["diagnostics"] = std::move(items);
    params["uri"] = uri;
    // This is the version copied along with the text. The generation check has shown that the
    // document had not moved on, so it matches the ranges in the items.
    params["version"] = version;
    json::object out;
    out["jsonrpc"] = "2.0";
    out["method"] = "textDocument/publishDiagnostics";
    out["params"] = std::move(params);
    return json::value(std::move(out));
}

namespace code_actions {
namespace {

bool position_before(TextPosition a, TextPosition b) { return a < b; }

// Rescans the whole document, keeps the fixable diagnostics that touch the requested range, and
// builds one quick fix for each. It is all or nothing: a limit reached on any action discards
// those already built.
Result code_actions(const WorkBase& base, const CodeActionWork& work) {
    // A client without both abilities gets an empty list, not an error, and the document is not
    // scanned.
    if (!work.quickFixes || !work.literals) return json::array{};
    const auto found = local_diagnostics::collect_document_diagnostics(base.text, base.statements.get());
    if (!found) return std::unexpected(error_row(kLimitReached));
    const TextPosition s{work.range.start.line, work.range.start.character};
    const TextPosition e{work.range.end.line, work.range.end.character};
    const bool empty = s == e;
    json::array actions;
    // Running size of the written array, starting with its two brackets. Two actions of 200 bytes
    // give 2 + 200 = 202, then 202 + 1 + 200 = 403, the extra byte being the comma between them.
    std::size_t total = 2;
    using K = local_diagnostics::LocalDiagnosticKind;
    for (const auto& d : found->items) {
        // This filter and the switch below must list the same kinds. A kind let through here
        // without its own case would fall into the default branch and be offered the SELECT list
        // insertion.
        if (d.kind != K::UnexpectedClosingParenthesis && d.kind != K::TrailingCommaBeforeFrom &&
            d.kind != K::MissingSelectItem) {
            continue;
        }
        // A bare cursor matches at both ends of the diagnostic, whereas a selection must really
        // overlap it. For a diagnostic over columns 5 to 6, a cursor at 5 or 6 qualifies, but a
        // selection from 6 to 8 does not, since its start is not before the diagnostic's end.
        const bool qualifies = empty ? (!position_before(s, d.range.start) && !position_before(d.range.end, s))
                                     : (position_before(d.range.start, e) && position_before(s, d.range.end));
        if (!qualifies) continue;
        std::string_view title;
        TextRange range = d.range;
        // Left empty for the two removals, so their edit replaces the diagnostic's range with
        // nothing.
        std::string_view new_text;
        switch (d.kind) {
            case K::UnexpectedClosingParenthesis:
                title = "Remove unexpected closing parenthesis";
                break;
            case K::TrailingCommaBeforeFrom:
                title = "Remove trailing comma";
                break;
            default:
                // The insertion adds two bytes, so the text must have room for them under the
                // document limit. Subtracting from the constant avoids adding to the size.
                if (base.text.size() > kMaxDocumentBytes - 2) return std::unexpected(error_row(kLimitReached));
                title = "Insert * into SELECT list";
                // The range is collapsed to its start, which makes the edit a pure insertion that
                // overwrites no existing text.
                range = {d.range.start, d.range.start};
                new_text = "* ";
                break;
        }
        json::object edit;
        edit["newText"] = new_text;
        edit["range"] = range_to_json(range);
        json::object action;
        // The documentChanges form carries the version the edit was computed for, so a client can
        // tell when its document differs. The plain changes form, keyed by URI, has no place for a
        // version.
        if (work.documentChanges) {
            json::object change;
            change["edits"] = json::array{std::move(edit)};
            change["textDocument"] = json::object{{"uri", base.uri}, {"version", base.version}};
            action["edit"] = json::object{{"documentChanges", json::array{std::move(change)}}};
        } else {
            json::object changes;
            changes[base.uri] = json::array{std::move(edit)};
            action["edit"] = json::object{{"changes", std::move(changes)}};
        }
        action["kind"] = "quickfix";
        action["title"] = title;
        json::value value = std::move(action);
        const auto size = written_size(value);
        const auto added = size + (actions.empty() ? 0 : 1);
        // The largest size marks an action that could not be written. It is tested first because
        // adding a comma to it wraps around to zero, which would pass the total check.
        if (size == std::numeric_limits<std::size_t>::max() || actions.size() >= kMaxCodeActions ||
            total + added > kCodeActionLimit) {
            return std::unexpected(error_row(kLimitReached));
        }
        total += added;
        actions.push_back(std::move(value));
    }
    return actions;
}

}  // namespace
}  // namespace code_actions

namespace local_tools {
namespace {

json::value location_to_json(const std::string& uri, const TextRange& range) {
    json::object out;
    out["range"] = range_to_json(range);
    out["uri"] = uri;
    return out;
}

json::array locations_to_json(const std::string& uri, const std::vector<TextRange>& ranges) {
    json::array out;
    for (const auto& range : ranges) out.push_back(location_to_json(uri, range));
    return out;
}

json::value text_edit_to_json(const formatting::TextEdit& edit) {
    json::object out;
    out["newText"] = edit.new_text;
    out["range"] = range_to_json(edit.range);
    return out;
}

json::array text_edits_to_json(const std::vector<formatting::TextEdit>& edits) {
    json::array out;
    for (const auto& edit : edits) out.push_back(text_edit_to_json(edit));
    return out;
}

// A flat list in engine order: kind 19 for a common table expression, else 13.
json::array document_symbols_to_json(const std::vector<local_navigation::NavigationDefinition>& definitions) {
    json::array out;
    for (const auto& d : definitions) {
        json::object symbol;
        symbol["kind"] = d.kind == scope::DefinitionKind::CommonTableExpression ? 19 : 13;
        symbol["name"] = d.name;
        symbol["range"] = range_to_json(d.extent);
        // LSP requires selectionRange to lie inside range, so a definition's extent has to cover
        // its name.
        symbol["selectionRange"] = range_to_json(d.name_range);
        out.push_back(std::move(symbol));
    }
    return out;
}

// Maps failures of a lookup in a finished index. An unsupported document is a backend error at
// this stage, while run_local_tool answers the same failure with an empty result when building the
// index.
LspError navigation_error(local_navigation::NavigationError error) {
    switch (error) {
        case local_navigation::NavigationError::InvalidPosition:
            return error_row(kInvalidParams);
        case local_navigation::NavigationError::UnsupportedDocument:
            return error_row(kBackendInvalid);
        default:
            return error_row(kLimitReached);
    }
}

// Formatting is handled first and returns, since it needs no navigation index. The remaining kinds
// build an index from the snapshot and then read their answer from it.
Result run_local_tool(const WorkBase& base, const LocalToolWork& work) {
    const auto& params = work.params;
    if (work.kind == NavigationKind::Formatting || work.kind == NavigationKind::RangeFormatting) {
        if (!params.options) return std::unexpected(error_row(kInvalidParams));
        std::optional<TextRange> range;
        if (work.kind == NavigationKind::RangeFormatting && params.range) {
            range = TextRange{{params.range->start.line, params.range->start.character},
                              {params.range->end.line, params.range->end.character}};
        }
        // Joined edits: an editor applies each edit and sends each back as a content change.
        const auto edits =
            formatting::format_document(base.text, range, params.options->tabSize, params.options->insertSpaces,
                                        base.statements.get(), formatting::EditShape::Joined);
        if (!edits) {
            return std::unexpected(error_row(edits.error() == formatting::FormatFailure::Limit ? kLimitReached
                                                                                                : kInvalidParams));
        }
        return text_edits_to_json(*edits);
    }
    // The empty answer differs by request: null for a definition, an empty array for references
    // and document symbols.
    const auto empty = [&]() -> json::value {
        if (work.kind == NavigationKind::Definition) return nullptr;
        return json::array{};
    };
    // A missing position becomes a default Point. Document symbols do not read it, as they index
    // the whole document and list every definition found.
    const Point at = params.position.value_or(Point{});
    const auto index = work.kind == NavigationKind::DocumentSymbol
                           ? local_navigation::navigate_document(base.text)
                           : local_navigation::navigate_at(base.text, at.line, at.character);
    if (!index) {
        if (index.error() == local_navigation::NavigationError::UnsupportedDocument) return empty();
        if (index.error() == local_navigation::NavigationError::InvalidPosition) {
            return std::unexpected(error_row(kInvalidParams));
        }
        return std::unexpected(error_row(kLimitReached));
    }
    switch (work.kind) {
        case NavigationKind::Definition: {
            const auto found = local_navigation::definition_at(*index, at.line, at.character);
            if (!found) return std::unexpected(navigation_error(found.error()));
            // There are two layers here: the outer one holds a lookup failure, handled above, and
            // the inner one is empty when the lookup worked but found no definition, which is
            // answered with null.
            if (!*found) return nullptr;
            return location_to_json(base.uri, **found);
        }
        case NavigationKind::References: {
            // References sent without a context are treated as not asking for the declaration.
            const bool declaration = params.context && params.context->includeDeclaration;
            const auto found = local_navigation::references_at(*index, at.line, at.character, declaration);
            if (!found) return std::unexpected(navigation_error(found.error()));
            return locations_to_json(base.uri, *found);
        }
        default:
            return document_symbols_to_json(index->definitions);
    }
}

}  // namespace
}  // namespace local_tools

namespace {

// Runs a compute function over the snapshot and wraps the result as a response. The whole job is
// done in one poll, so the waker is ignored and a value is returned on each path.
class LocalWork final : public LspWork {
public:
    using Compute = std::function<Result(const WorkBase&)>;
    LocalWork(WorkBase base, Compute compute, std::size_t response_limit, bool diagnostics)
        : base_(std::move(base)),
          compute_(std::move(compute)),
          responseLimit_(response_limit),
          diagnostics_(diagnostics) {}

    std::optional<json::value> poll(const LspWaker&) override {
        const auto& id = base_.guard.id();
        // Checked before computing, so a request already cancelled or superseded costs no scan of
        // the document.
        if (auto stale = stale_error(*base_.guard.record())) return refuse_request(id, *stale);
        auto result = compute_(base_);
        // A diagnostic failure is answered at once; the others wait for the currency check.
        if (diagnostics_ && !result) return refuse_request(id, result.error());
        std::optional<json::value> response;
        std::optional<std::string> text;
        if (result) {
            response = success_response(id, std::move(*result));
            if (responseLimit_ != 0) {
                text = written_text(*response);
                // An exact fit passes. The refusal replaces the response, and its text is cleared
                // so that take_written cannot hand out the oversized answer in place of the error.
                if (!text || text->size() > responseLimit_) {
                    response = refuse_request(id, error_row(kLimitReached));
                    text.reset();
                }
            }
        } else {
            response = refuse_request(id, result.error());
        }
        // The computation ran without the session lock, so the document may have changed or the
        // request been cancelled meanwhile. Such an error replaces the computed result, and
        // written_ stays unset because it is assigned only after this check.
        if (auto current = completion_check(base_)) return refuse_request(id, *current);
        written_ = std::move(text);
        return response;
    }

    // Hands over the text kept by poll and leaves none behind, so a second call returns nothing.
    // With no response limit, no text is kept at all.
    std::optional<std::string> take_written() override { return std::exchange(written_, std::nullopt); }

private:
    WorkBase base_;
    Compute compute_;
    // Zero turns off the check of the complete response, for computations that limit their own
    // output.
    std::size_t responseLimit_;
    bool diagnostics_;
    std::optional<std::string> written_;
};

}  // namespace

// The caller must hold the session lock, since the document table and the session state are read
// here. A stale mark is reported before any mismatch, so a cancelled request keeps its own reason
// even when its document has changed too.
std::optional<LspError> check_answer_currency(const LspSessionState& session, const std::string& uri,
                                              std::int32_t version, std::uint64_t generation,
                                              const InFlightLspRequest& record, bool context_matches) {
    if (auto stale = stale_error(record)) return stale;
    const auto it = session.documents.find(uri);
    // Version alone is not enough: a document opened at version 1, closed and opened again at
    // version 1 has the same version but a new generation, and an answer for the first text must
    // not reach the second.
    if (it == session.documents.end() || it->second.version != version || it->second.generation != generation ||
        !it->second.text || !context_matches || session.state != Lifecycle::Running) {
        return error_row(kContentModified);
    }
    return std::nullopt;
}

// A request that carried no stamp matches no answer, so an absent target leads to refusal and not
// to acceptance.
bool same_context_stamp(const std::optional<TargetStamp>& request, const TargetStamp& answer) {
    return request && *request == answer;
}

// Accepts targets on a single line, with the end column excluded. For a name over columns 4 to 10,
// a cursor at 4 or 9 is inside and one at 10 is not.
bool position_in_hover_target(const std::optional<TargetStamp>& request, const TargetStamp& answer, std::uint32_t line,
                              std::uint32_t character) {
    const auto& range = answer.range;
    return same_context_stamp(request, answer) && range.start.line == range.end.line && range.start.line == line &&
           range.start.character <= character && character < range.end.character;
}

// Text that could not be written counts as too large, so a caller that gets false may read the
// optional without another test.
bool answer_text_too_large(const std::optional<std::string>& text) { return !text || text->size() > kResponseLimit; }

// The limit of zero is deliberate: diagnostic_report measures the report itself. The last argument
// lets a failed check be answered without the final currency check.
std::unique_ptr<LspWork> make_local_work(WorkBase base, DiagnosticWork) {
    return std::make_unique<LocalWork>(
        std::move(base), [](const WorkBase& b) { return diagnostics::diagnostic_report(b.text, b.statements.get()); },
        0, true);
}

std::unique_ptr<LspWork> make_local_work(WorkBase base, CodeActionWork work) {
    return std::make_unique<LocalWork>(
        std::move(base), [work](const WorkBase& b) { return code_actions::code_actions(b, work); }, 0, false);
}

std::unique_ptr<LspWork> make_local_work(WorkBase base, LocalToolWork work) {
    const bool formatting = work.kind == NavigationKind::Formatting || work.kind == NavigationKind::RangeFormatting;
    // A std::function needs a copyable callable. Holding the work through a shared pointer meets
    // that whatever the work contains, and copies of the function share one object.
    auto shared = std::make_shared<LocalToolWork>(std::move(work));
    return std::make_unique<LocalWork>(
        std::move(base), [shared](const WorkBase& b) { return local_tools::run_local_tool(b, *shared); },
        formatting ? kResponseLimit : kNavigationLimit, false);
}

namespace {

// Completion, hover and signature help through the document's SQL owner.
class PositionAnswer final : public LspWork {
public:
    PositionAnswer(WorkBase base, PositionWork work) : base_(std::move(base)), work_(std::move(work)) {}

    // The first poll asks the owner and later ones continue that operation; no value means it is
    // still pending and the waker will be used. Once a value is returned, poll must not be called
    // again: operation_ is then empty, and the text may already have moved to the owner.
    std::optional<json::value> poll(const LspWaker& waker) override {
        const auto& id = base_.guard.id();
        auto& record = *base_.guard.record();
        if (!operation_) {
            if (auto stale = stale_error(record)) return refuse_request(id, *stale);
            auto entry = owner::owner_for_document(*base_.owners, base_.uri);
            // The entry holds a weak reference, so an owner that has gone away since admission is
            // noticed here and answered as unavailable.
            auto owner = entry ? entry->owner.lock() : nullptr;
            if (!owner) return refuse_request(id, owner_refusal_error(LspBridgeStatus::unavailable));
            // A catalog hover: which answer it can take, decided before the owner is asked.
            if (work_.method == PositionMethod::Hover && !work_.keyword && work_.hoverTarget) {
                // Must run before request(), which moves the text away. The result is kept because
                // convert uses it later to decide whether the returned target is acceptable.
                auto need = hover_catalog_need(stamp(), base_.text, base_.ticket.kind, base_.statements);
                if (!need) return refuse_request(id, owner_refusal_error(need.error()));
                need_ = std::move(*need);
            }
            operation_ = owner->complete(request(), base_.guard.record());
        }
        // The waker goes in before the stale check, so a marking in between is never missed.
        {
            std::lock_guard guard(record.waiter_lock);
            record.waiter = waker;
        }
        // Catches a mark made before the waker was stored, which would have had nobody to wake.
        // From here on the exits with a value go through finish, so the stored waker is removed.
        if (auto stale = stale_error(record)) return finish(refuse_request(id, *stale));
        auto outcome = operation_->poll(waker);
        if (!outcome) return std::nullopt;
        return finish(answer(std::move(*outcome)));
    }

private:
    // Made once, when the owner is asked: the snapshot's text moves to the owner
    // (the answer checks the document through the session, not this copy).
    PositionRequest request() {
        PositionRequest r;
        r.method = work_.method;
        r.stamp = stamp();
        r.text = std::move(base_.text);
        r.statements = base_.statements;
        r.ownerKind = base_.ticket.kind;
        r.trigger = work_.trigger;
        r.keyword = work_.keyword;
        if (work_.hoverTarget) r.hoverName = work_.hoverTarget->range;
        r.hoverNeed = need_;
        r.function = work_.function;
        return r;
    }

    // Built from members that stay unchanged after construction, so the stamp sent to the owner
    // and the one later compared with its result are equal. The version travels as decimal text,
    // 12 becoming "12".
    RequestStamp stamp() const {
        return {base_.documentId,       std::to_string(base_.version),
                work_.label,            base_.ticket.contextId,
                base_.ticket.contextRevision, {work_.position.line, work_.position.character}};
    }

    // Drops the operation and takes the waker out of the record, so marking the request afterwards
    // no longer wakes work that is done. The waiter lock guards that slot against a marking in
    // progress.
    json::value finish(json::value response) {
        operation_.reset();
        auto& record = *base_.guard.record();
        std::lock_guard guard(record.waiter_lock);
        record.waiter.reset();
        return response;
    }

    // Currency is checked twice. The checks before conversion avoid work on an outdated outcome;
    // completion_check at the end catches a change made while the response was being converted and
    // written, when no lock was held.
    json::value answer(OwnerOutcome outcome) {
        const auto& id = base_.guard.id();
        if (auto stale = stale_error(*base_.guard.record())) return refuse_request(id, *stale);
        {
            std::lock_guard guard(base_.session->lock);
            const auto it = base_.session->documents.find(base_.uri);
            if (base_.session->state != Lifecycle::Running || it == base_.session->documents.end() ||
                it->second.version != base_.version || it->second.generation != base_.generation ||
                !it->second.text) {
                return refuse_request(id, error_row(kContentModified));
            }
        }
        if (!context_matches(base_)) return refuse_request(id, error_row(kContentModified));
        auto result = convert(std::move(outcome));
        if (!result) return refuse_request(id, result.error());
        auto response = success_response(id, std::move(*result));
        auto text = written_text(response);
        if (answer_text_too_large(text)) return refuse_request(id, error_row(kLimitReached));
        if (auto current = completion_check(base_)) return refuse_request(id, *current);
        written_ = std::move(*text);
        return response;
    }

    std::optional<std::string> take_written() override { return std::exchange(written_, std::nullopt); }

    static LspError converter_error(AnswerFailure failure) {
        return error_row(failure == AnswerFailure::ResponseLimit ? kLimitReached : kBackendInvalid);
    }

    // Tries each alternative of the outcome in turn and refuses a result that does not belong to
    // this request. A new alternative needs its own branch above the final std::get, which throws
    // for anything but a signature.
    Result convert(OwnerOutcome outcome) {
        if (auto* failure = std::get_if<LspError>(&outcome)) return std::unexpected(*failure);
        if (std::holds_alternative<OwnerNothing>(outcome)) return nullptr;
        if (auto* completion = std::get_if<OwnerCompletion>(&outcome)) {
            const auto& r = completion->result;
            const auto s = stamp();
            // Each part of the stamp must come back as sent, and the owner kind must match the
            // ticket. A completion for another revision or cursor is reported as modified content,
            // since its items would not fit this position.
            if (r.document_id != s.documentId || r.document_revision != s.documentRevision ||
                r.request_id != s.requestId || r.context_id != s.contextId ||
                r.context_revision != s.contextRevision || r.cursor != s.cursor ||
                completion->ownerKind != base_.ticket.kind) {
                return std::unexpected(error_row(kContentModified));
            }
            auto list = convert::completion_list_to_json(r);
            if (!list) return std::unexpected(converter_error(list.error()));
            return json::value(std::move(*list));
        }
        if (auto* hover = std::get_if<OwnerKeywordHover>(&outcome)) {
            const auto& mine = work_.keyword;
            const auto& entry = hover->entry;
            std::optional<TargetStamp> admitted;
            // The admitted stamp exists only if the request had a keyword with documentation.
            // Otherwise it stays empty and the comparison below refuses the hover.
            if (mine && mine->doc) admitted = TargetStamp{mine->range, mine->doc->name};
            if (!entry.doc || !position_in_hover_target(admitted, TargetStamp{entry.range, entry.doc->name},
                                                        work_.position.line, work_.position.character)) {
                return std::unexpected(error_row(kContentModified));
            }
            auto text = catalog_object_hover(entry);
            if (!text) return std::unexpected(converter_error(text.error()));
            return json::value(std::move(*text));
        }
        if (auto* catalog = std::get_if<OwnerCatalogHover>(&outcome)) {
            // The target must be one the hover's need accepts, describing the
            // name that was under the cursor when the request was admitted.
            if (work_.keyword || !work_.hoverTarget || work_.hoverTarget->range != catalog->range ||
                !accepts_target(need_, catalog->target)) {
                return std::unexpected(error_row(kContentModified));
            }
            return json::value(std::move(catalog->hover));
        }
        auto& signature = std::get<OwnerSignature>(outcome);
        // No entry means the owner has no signature to show, which is a normal null result. An
        // entry is checked against the function recorded at admission, and refused if none was
        // recorded.
        if (!signature.entry) return nullptr;
        const auto& mine = work_.function;
        std::optional<TargetStamp> admitted;
        if (mine) admitted = TargetStamp{mine->name_range, mine->name};
        if (!same_context_stamp(admitted, TargetStamp{signature.entry->name_range, signature.entry->name})) {
            return std::unexpected(error_row(kContentModified));
        }
        auto help = signature_help::signature_help(*signature.entry, work_.signature.label_offset_support,
                                                   work_.signature.active_parameter_support);
        if (!help) return std::unexpected(converter_error(help.error()));
        return json::value(std::move(*help));
    }

    WorkBase base_;
    PositionWork work_;
    // Set for catalog hovers before the owner is asked, and read again when the outcome is
    // converted.
    std::optional<HoverCatalogNeed> need_;
    // Empty until the owner has been asked, which is how poll recognises its first call.
    std::unique_ptr<OwnerOperation> operation_;
    std::optional<std::string> written_;
};

}  // namespace

std::unique_ptr<LspWork> make_position_work(WorkBase base, PositionWork work) {
    return std::make_unique<PositionAnswer>(std::move(base), std::move(work));
}

}  // namespace devoro::lsp
