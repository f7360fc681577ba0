#pragma once
// The four kinds of admitted work and what each carries from admission.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "DEVORO/src/lsp/owner/owner.hpp"
#include "DEVORO/src/lsp/params/params.hpp"
#include "DEVORO/src/lsp/server/server.hpp"

namespace devoro::lsp {

// What every admitted request carries.
struct WorkBase {
    InFlightGuard guard;
    OwnerTicket ticket;
    std::shared_ptr<DocumentOwnerTable> owners;
    std::shared_ptr<LspSessionState> session;
    std::string uri;
    std::string documentId;
    std::string text;
    std::int32_t version = 0;
    std::uint64_t generation = 0;
    tokenizer::SharedDocumentStatements statements;
};

struct DiagnosticWork {};
struct CodeActionWork {
    Span range;
    bool quickFixes = true;
    // The answer's form, as the client declared it at initialize.
    bool literals = true;
    bool documentChanges = true;
};
struct LocalToolWork {
    NavigationKind kind = NavigationKind::Definition;
    Params params;
};
struct PositionWork {
    PositionMethod method = PositionMethod::Completion;
    Point position;
    std::string label;
    TriggerClass trigger = TriggerClass::Invoked;
    std::optional<keyword_hover::KeywordHover> keyword;
    // Without a keyword entry: the catalog hover target under the cursor.
    std::optional<HoverTarget> hoverTarget;
    std::optional<signature_help::SignatureAtPosition> function;
    SignatureHelpCapabilities signature;
};

std::unique_ptr<LspWork> make_local_work(WorkBase base, DiagnosticWork work);
std::unique_ptr<LspWork> make_local_work(WorkBase base, CodeActionWork work);
std::unique_ptr<LspWork> make_local_work(WorkBase base, LocalToolWork work);
std::unique_ptr<LspWork> make_position_work(WorkBase base, PositionWork work);

// -32800 for a cancelled or closing request, -32801 for a superseded one,
// else -32801 unless the document (URI, version, generation, known text),
// the owner context and the running state are all as admitted. The caller
// holds the session lock.
// A range and the text it names: what a hover or signature-help request was
// admitted for, and what the owner's answer says it was computed for.
struct TargetStamp {
    TextRange range;
    std::string_view text;
    friend bool operator==(const TargetStamp&, const TargetStamp&) = default;
};

// The request has a stamp and it is the answer's (signature help).
bool same_context_stamp(const std::optional<TargetStamp>& request, const TargetStamp& answer);

// The stamps are the same and their range lies on the request's line around
// its character: start <= character < end (keyword hover).
bool position_in_hover_target(const std::optional<TargetStamp>& request, const TargetStamp& answer, std::uint32_t line,
                              std::uint32_t character);

// An answer written as JSON text may not be sent: it could not be written, or
// it is longer than 1 MiB.
bool answer_text_too_large(const std::optional<std::string>& text);

std::optional<LspError> check_answer_currency(const LspSessionState& session, const std::string& uri,
                                              std::int32_t version, std::uint64_t generation,
                                              const InFlightLspRequest& record, bool context_matches);

}  // namespace devoro::lsp
