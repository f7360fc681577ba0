/*
 * Splits a SQL text into tokens and a list of segments (statements, blocks, branches, handlers) in
 * one forward pass, with segments linked to their parents by index. run reads the tokens and
 * passes the significant ones to process, which settles what earlier tokens left pending, tests
 * for the terminator, extends the open segments and reads the statement header. Body tokens go on
 * to block_structure and ordinary, which open and close segments using the stacks of blocks,
 * parentheses and CASEs. Input that cannot be followed is not an error: its segments are marked to
 * be kept from some token on. Only exhausted limits or work budget return a failure.
 */
#include "DEVORO/src/formatting/segments/segments.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <utility>

#include "DEVORO/src/formatting/context.hpp"
#include "DEVORO/src/statements/script/script.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::formatting::segments {

namespace {

using Words = std::span<const std::string_view>;
using Step = Status;

constexpr std::string_view kQueryWords[] = {"SELECT", "WITH", "VALUES"};
constexpr std::string_view kBlockWords[] = {"BEGIN", "IF", "WHILE", "LOOP", "REPEAT", "FOR", "CASE"};
// Words that mark a statement of unknown kind as kept when they turn up in it: they may bring a
// body with inner ";" tokens, so the next ";" can no longer be taken as the statement's end.
constexpr std::string_view kRefusedInKept[] = {"BEGIN", "DECLARE", "PROCEDURE", "FUNCTION", "TRIGGER"};
constexpr std::string_view kRoutineBodyWords[] = {"RETURN", "SELECT", "BEGIN",  "CALL",    "INSERT", "UPDATE",
                                                  "DELETE", "MERGE",  "VALUES", "IF",      "WHILE",  "LOOP",
                                                  "REPEAT", "FOR",    "SIGNAL", "RESIGNAL"};
// Words that begin a new child statement inside CREATE SCHEMA, which has no separators between its
// elements.
constexpr std::string_view kSchemaSubStatementWords[] = {"CREATE", "COMMENT", "LABEL", "GRANT"};
constexpr std::string_view kRoutineObjectWords[] = {"PROCEDURE", "FUNCTION", "TRIGGER"};
// Statements that can be a handler's whole body without a surrounding block. Block words are
// handled separately, in block_structure.
constexpr std::string_view kHandlerStatementWords[] = {"SET",    "CALL",   "INSERT",  "UPDATE",
                                                       "DELETE", "SIGNAL", "RESIGNAL"};
constexpr std::string_view kStatementWords[] = {
    "SELECT", "WITH",   "VALUES",   "INSERT",    "UPDATE", "DELETE", "MERGE",   "SET",   "CREATE", "ALTER",
    "DROP",   "COMMIT", "ROLLBACK", "SAVEPOINT", "GRANT",  "REVOKE", "COMMENT", "LABEL", "CALL"};

constexpr std::size_t kMaxTokens = tokenizer::kMaxTokens;
constexpr std::size_t kMaxOpen = 32;  // parentheses, CASEs, and all three together

// OpenParen means that only "(" tokens have been seen so far, so it is still unknown whether the
// statement is a parenthesised query.
enum class StatementState : std::uint8_t { None, Open, OpenParen };

// An open block. It names its segment by index, and stays on the stack until close_block accepts
// the matching END phrase or the whole statement ends.
struct BlockFrame {
    bool labelled = false;
    // The first token of the block: its label, or the block word itself when labelled is false.
    std::size_t label_token = 0;
    bool handler_body = false;
    // Meaningful only when handler_body is set: the handler segment that this block is the body
    // of.
    std::size_t handler_segment = 0;
    std::size_t segment = 0;
    std::uint8_t body_open = 0;  // 0 waiting for THEN/DO/WHEN, 1 open, 2 after UNTIL
    SegmentKind kind = SegmentKind::Compound;
};

// A loop whose END phrase has just been read. The token after it may still be the repeated label,
// as in "END LOOP name", which then has to be added to the loop's segment.
struct ClosedLoop {
    std::size_t segment = 0;
    std::size_t label_token = 0;
};

// Holds the state for one text. run moves the finished document out, so a builder serves for a
// single run.
class SegmentBuilder {
public:
    SegmentBuilder(std::string_view text, WorkCounter& counter) : text_(text), counter_(counter) {}

    std::expected<SegmentedDocument, FormatFailure> run();

private:
    // --- small helpers ---
    Step charge(std::uint64_t units) {
        if (!counter_.charge(units)) return std::unexpected(FormatFailure::Limit);
        return {};
    }
    const SqlToken& tok(std::size_t i) const { return doc_.tokens[i]; }
    // The reference lasts only until the next push_segment, which may move the vector. Keep the
    // index across a push and call seg again.
    FormattingSegment& seg(std::size_t i) { return doc_.segments[i]; }
    bool kw(std::size_t i, std::string_view k) const { return tokenizer::is_keyword(tok(i), text_, k); }
    bool any_keyword(std::size_t i, std::initializer_list<std::string_view> list) const {
        return any_keyword(i, Words(list.begin(), list.size()));
    }
    bool any_keyword(std::size_t i, Words list) const {
        if (!tok(i).is_word()) return false;
        for (auto k : list) {
            if (tokenizer::is_keyword(tok(i), text_, k)) return true;
        }
        return false;
    }
    bool is_identifier(std::size_t i) const {
        return tok(i).is(SqlTokenKind::Word) || tok(i).is(SqlTokenKind::DelimitedIdentifier);
    }
    bool is_closed_identifier(std::size_t i) const { return is_identifier(i) && tok(i).closed; }
    bool no_paren_or_case() const { return parens_.empty() && cases_.empty(); }
    // Both stacks are in token order, so their front entries are the outermost ones. With "(" at
    // token 12 and CASE at token 9 the result is 9; with both stacks empty there is no result.
    std::optional<std::size_t> earliest_open() const {
        std::optional<std::size_t> e;
        if (!parens_.empty()) e = parens_.front();
        if (!cases_.empty() && (!e || cases_.front() < *e)) e = cases_.front();
        return e;
    }
    // The first mark wins: a segment kept from token 30 stays at 30 whatever is marked later.
    void set_keep(std::size_t s, std::size_t t) {
        if (!seg(s).keep_from) seg(s).keep_from = t;
    }
    // Ends a segment just before token t (t = token count: at the text's end).
    void end_segment_before(std::size_t s, std::size_t t) {
        seg(s).end_token = t;
        std::uint64_t at = t < doc_.tokens.size() ? tok(t).start : text_.size();
        seg(s).content_end = at;
        seg(s).end_byte = at;
    }
    // The terminator counts towards the segment's bytes but not its content or tokens. For "SELECT
    // 1;" at byte 0, end_token is 2 (the index of ";"), content_end is 8 and end_byte is 9.
    void end_segment_at_terminator(std::size_t s, std::size_t t) {
        seg(s).end_token = t;
        seg(s).content_end = tok(t).start;
        seg(s).end_byte = tok(t).end;
    }

    // --- operations ---
    Step append_token(const SqlToken& token);
    Step process(std::size_t t);
    Step start_statement(std::size_t t);
    std::expected<std::size_t, FormatFailure> push_segment(std::size_t t, SegmentKind kind,
                                                           std::optional<std::size_t> parent);
    Step open_block(std::size_t t, SegmentKind kind, bool handler_body, std::size_t handler_segment);
    // True when the following token was consumed as part of the END phrase.
    std::expected<bool, FormatFailure> close_block(std::optional<std::size_t> following);
    void end_statement(std::size_t end_token);
    void end_at_terminator(std::size_t t);
    void mark_kept(std::size_t t);
    void mark_external(std::size_t t);
    Step track_nesting(std::size_t t);
    void classify_header(std::size_t t);
    void step_routine_name(std::size_t t);
    std::expected<std::optional<std::size_t>, FormatFailure> recognise_handler(std::size_t t);
    bool prev_takes_operand() const;
    std::expected<bool, FormatFailure> same_identifier(std::size_t a, std::size_t b);
    bool starts_with_declare(std::size_t s) const { return kw(doc_.segments[s].first_token, "DECLARE"); }
    bool header_token_is_any(std::initializer_list<std::string_view> list, std::size_t position) const {
        return header_token_is_any(Words(list.begin(), list.size()), position);
    }
    // False for a position not yet collected, so callers that need a definite answer must check
    // header_count_ first.
    bool header_token_is_any(Words list, std::size_t position) const {
        return position < header_count_ && any_keyword(header_[position], list);
    }
    void end_processing(std::size_t t) { previous_ = t; }
    Step block_structure(std::size_t t);
    Step ordinary(std::size_t t);
    Step end_steps();

    std::string_view text_;
    WorkCounter& counter_;
    SegmentedDocument doc_;
    std::size_t token_capacity_ = 0;
    std::size_t segment_capacity_ = 0;
    std::size_t block_capacity_ = 0;
    char32_t terminator_ = U';';

    // Index of the current top-level segment. It keeps its old value after the statement ends, so
    // it counts only while state_ is not None.
    std::optional<std::size_t> top_;
    StatementState state_ = StatementState::None;
    // The plain statement now being read. At the start of a top-level statement it equals top_; it
    // is empty between statements of a block and in a PROCEDURE or FUNCTION header.
    std::optional<std::size_t> inner_;
    // True where the next token may begin a statement. It decides whether IF, CASE or END is block
    // structure or just part of an expression.
    bool at_statement_start_ = false;
    std::vector<BlockFrame> blocks_;
    std::vector<std::size_t> parens_;
    std::vector<std::size_t> cases_;
    // The last significant token handled, terminators included; comments never land here.
    std::optional<std::size_t> previous_;

    std::optional<std::size_t> pending_label_;
    std::optional<std::size_t> pending_end_;
    std::optional<ClosedLoop> closed_loop_;
    std::optional<std::size_t> pending_atomic_;
    std::optional<std::size_t> pending_header_set_;
    std::optional<std::size_t> pending_external_;
    std::optional<std::size_t> pending_external_name_;
    std::optional<std::size_t> awaiting_then_;
    // The handler whose single-statement body is open. Like saved_handler_, which is set once a
    // handler's block body has closed, it makes the next ";" end the handler as well.
    std::optional<std::size_t> handler_statement_;
    std::optional<std::size_t> saved_handler_;
    std::optional<std::pair<std::size_t, std::size_t>> handler_word_;  // (inner statement, HANDLER token)

    // Six entries hold the longest prefix classify_header looks at: "x : CREATE OR REPLACE
    // PROCEDURE" puts the object word at index 5.
    std::array<std::size_t, 6> header_{};
    std::size_t header_count_ = 0;
    std::optional<std::size_t> routine_keyword_;
    bool routine_ = false;
    bool language_sql_ = false;
    bool external_ = false;
    bool wrapped_ = false;
    bool body_started_ = false;
    // Once set, process only extends the open segments for the rest of the statement; nesting and
    // structure are no longer tracked.
    bool kept_marked_ = false;
    bool header_done_ = false;
    // Progress through a routine's name: 0 expects the name, 1 has its first part, 2 has seen "."
    // or "/", 3 has the second part, 4 is inside the parameter list, 5 is past it, 6 has failed.
    std::uint8_t name_state_ = 0;
};

// Returns the document, or Limit when the text, token count, segments, nesting or work budget runs
// out. A malformed statement does not fail; it ends up kept or incomplete.
std::expected<SegmentedDocument, FormatFailure> SegmentBuilder::run() {
    if (text_.size() > kMaxDocumentBytes) return std::unexpected(FormatFailure::Limit);
    if (auto s = charge(4ull * text_.size()); !s) return std::unexpected(s.error());
    // The token list gets room for as many tokens as the text can hold (each
    // takes a byte at least), up to the limit, at once: a long document's
    // list passes 128 KiB, and growing it by doubling maps, fills and unmaps
    // a larger block each time. Only the pages written are ever touched. The
    // work counter is still charged as the list fills.
    doc_.tokens.reserve(std::min(kMaxTokens, text_.size()));
    std::uint64_t position = 0;
    for (;;) {
        // terminator_ is passed on each call, so a terminator changed by a directive holds from
        // the very next token.
        auto next = tokenizer::next_token(text_, position, true, terminator_);
        if (!next) return std::unexpected(FormatFailure::Limit);
        if (!next->has_value()) break;
        if (auto s = charge(96); !s) return std::unexpected(s.error());
        if (doc_.tokens.size() >= kMaxTokens) return std::unexpected(FormatFailure::Limit);
        if (auto s = append_token(**next); !s) return std::unexpected(s.error());
        const std::size_t t = doc_.tokens.size() - 1;
        const SqlToken& token = tok(t);

        // Terminator directives.
        auto directive = statements::script::parse_terminator_directive(text_, token, {});
        if (!directive) {
            if (auto s = start_statement(t); !s) return std::unexpected(s.error());
            mark_kept(t);
            continue;
        }
        if (directive->has_value()) {
            if (state_ != StatementState::None) mark_kept(t);
            else terminator_ = **directive;
            continue;
        }
        // An unclosed token runs to the end of the text.
        const bool unclosed_block_comment = token.is_comment() && token.text(text_).starts_with("/*") && !token.closed;
        if (((token.is(SqlTokenKind::StringLiteral) || token.is(SqlTokenKind::DelimitedIdentifier)) && !token.closed) ||
            unclosed_block_comment) {
            // Nothing can follow a token that runs to the end of the text, so the loop stops here
            // and end_steps gives the open segments their ends.
            if (auto s = start_statement(t); !s) return std::unexpected(s.error());
            mark_kept(t);
            break;
        }
        if (token.is_comment()) continue;
        // A terminator with no statement open belongs to no segment: in ";;SELECT 1" the first
        // segment starts at SELECT.
        if (state_ == StatementState::None && token.is_character(terminator_)) {
            previous_ = t;
            continue;
        }
        if (auto s = process(t); !s) return std::unexpected(s.error());
    }
    if (auto s = end_steps(); !s) return std::unexpected(s.error());
    return std::move(doc_);
}

// Charges for growth by doubling as counted in token_capacity_, not for the vector's real
// capacity, so the cost does not depend on the reserve in run. The first token costs 4 * 24 = 96
// units here, the fifth (4 + 8) * 24 = 288, and those in between nothing.
Step SegmentBuilder::append_token(const SqlToken& token) {
    if (doc_.tokens.size() == token_capacity_) {
        std::size_t grown = token_capacity_ == 0 ? 4 : std::min(token_capacity_ * 2, kMaxTokens);
        if (auto s = charge((doc_.tokens.size() + grown) * 24ull); !s) return s;
        doc_.tokens.reserve(grown);
        token_capacity_ = grown;
    }
    doc_.tokens.push_back(token);
    return {};
}

// Handles one significant token. The order of the steps matters: earlier tokens are settled first,
// then the terminator is tested, then the segments are extended, and only then does the token get
// its own meaning. Each early return must leave previous_ at t, since later steps look back at it.
Step SegmentBuilder::process(std::size_t t) {
    if (auto s = start_statement(t); !s) return s;

    // Items the next significant token consumes.
    if (pending_external_name_) {
        std::size_t e = *pending_external_name_;
        pending_external_name_.reset();
        if (tok(t).is(SqlTokenKind::StringLiteral) && tok(t).closed) {
            external_ = true;
            seg(*top_).layout = SegmentLayout::Kept;
            set_keep(*top_, e);
        } else {
            mark_kept(e);
        }
    }
    if (pending_external_) {
        std::size_t e = *pending_external_;
        pending_external_.reset();
        if (kw(t, "NAME")) {
            pending_external_name_ = e;
        } else if (!kw(t, "ACTION")) {
            // EXTERNAL must be followed by NAME and a closed string, which makes the routine
            // external, or by ACTION, which is just another header clause. After anything else the
            // statement is kept from EXTERNAL on.
            mark_kept(e);
        }
    }
    // An END is settled here, before the terminator test, because popping the block may empty
    // blocks_. That is what lets the ";" in "BEGIN ... END;" end the whole statement.
    if (pending_end_) {
        auto consumed = close_block(t);
        if (!consumed) return std::unexpected(consumed.error());
        if (*consumed) {
            previous_ = t;
            return {};
        }
    }
    if (closed_loop_) {
        ClosedLoop loop = *closed_loop_;
        closed_loop_.reset();
        if (is_identifier(t)) {
            auto same = same_identifier(loop.label_token, t);
            if (!same) return std::unexpected(same.error());
            if (*same) {
                FormattingSegment& s = seg(loop.segment);
                s.closing_end = t + 1;
                s.end_token = t + 1;
                s.content_end = tok(t).end;
                s.end_byte = tok(t).end;
                previous_ = t;
                return {};
            }
            // A word right after "END LOOP" or the like that is not the loop's label cannot be
            // placed, so the statement is kept from there.
            mark_kept(t);
        }
    }

    // Terminator.
    if (tok(t).is_character(terminator_)) {
        bool ends = true;
        if (terminator_ == U';') {
            // With ";" as terminator, one inside a block or in a routine header without a body
            // does not end the statement. Nor does one after a kept mark, so such a statement runs
            // on to the end of the text. Any other terminator character ends the statement
            // wherever it stands.
            ends = blocks_.empty() && state_ != StatementState::None && !kept_marked_ &&
                   (!routine_ || body_started_ || external_);
        }
        if (ends) {
            end_statement(t);
            previous_ = t;
            return {};
        }
    }

    // Extend the open segments to this token.
    if (auto s = charge(4ull * blocks_.size() + 12); !s) return s;
    auto extend = [&](std::size_t i) {
        seg(i).end_token = t + 1;
        seg(i).content_end = tok(t).end;
        seg(i).end_byte = tok(t).end;
    };
    for (const BlockFrame& f : blocks_) extend(f.segment);
    if (top_) extend(*top_);
    if (inner_) extend(*inner_);
    if (kept_marked_) {
        end_processing(t);
        return {};
    }

    // Header steps.
    if (state_ == StatementState::OpenParen && !tok(t).is_character(U'(')) {
        // For "((SELECT" the statement began as Verbatim, because "(" is no statement word. The
        // first token that is not "(" decides: a query word turns it into a normal statement,
        // anything else leaves it verbatim.
        if (!parens_.empty() && any_keyword(t, kQueryWords)) {
            FormattingSegment& s = seg(*top_);
            s.kind = SegmentKind::Statement;
            s.layout = SegmentLayout::Normal;
            s.keep_from.reset();
        }
        state_ = StatementState::Open;
    }
    classify_header(t);
    step_routine_name(t);
    // Block words in an external routine mean a body that was not expected, so it is kept. A
    // WRAPPED routine is exempt.
    if (external_ && !wrapped_ && no_paren_or_case() && any_keyword(t, kBlockWords)) mark_kept(t);
    if (kept_marked_) {
        end_processing(t);
        return {};
    }

    // BEGIN at a statement start is let through: the segment is Verbatim only because BEGIN is not
    // in kStatementWords, and open_block will turn it into a Compound.
    if (!routine_ && seg(*top_).kind == SegmentKind::Verbatim && any_keyword(t, kRefusedInKept) &&
        !(kw(t, "BEGIN") && at_statement_start_)) {
        mark_kept(t);
        end_processing(t);
        return {};
    }
    if (no_paren_or_case() && routine_ && name_state_ == 5 && !prev_takes_operand() && !body_started_) {
        if (kw(t, "EXTERNAL")) {
            pending_external_ = t;
        } else if (kw(t, "WRAPPED")) {
            wrapped_ = true;
            mark_external(t);
        }
    }
    if (previous_ && kw(*previous_, "LANGUAGE") && kw(t, "SQL")) language_sql_ = true;
    // Settles the token after BEGIN. An empty body_start doubles as the sign that NOT has been
    // seen. With BEGIN at token 5, NOT at 6 and ATOMIC at 7, body_start goes from 6 to empty to 8.
    // NOT without ATOMIC marks the statement as kept; other tokens fall through as the first of
    // the body.
    if (pending_atomic_) {
        FormattingSegment& compound = seg(*pending_atomic_);
        if (kw(t, "ATOMIC")) {
            compound.body_start = t + 1;
            pending_atomic_.reset();
            end_processing(t);
            return {};
        }
        if (kw(t, "NOT") && compound.body_start) {
            compound.body_start.reset();
            end_processing(t);
            return {};
        }
        if (!compound.body_start) {
            pending_atomic_.reset();
            mark_kept(t);
            end_processing(t);
            return {};
        }
        pending_atomic_.reset();
    }
    if (seg(*top_).kind == SegmentKind::SchemaDefinition && no_paren_or_case()) {
        const std::size_t schema = *top_;
        // In "CREATE SCHEMA s CREATE TABLE t (a INT) GRANT ..." the second CREATE and the GRANT
        // each end the statement before them and open a child of the schema. The test for open
        // parentheses keeps column names such as LABEL from splitting a statement.
        if (any_keyword(t, kSchemaSubStatementWords) && seg(schema).first_token != t) {
            if (!seg(schema).body_start) seg(schema).body_start = t;
            if (inner_) end_segment_before(*inner_, t);
            auto pushed = push_segment(t, SegmentKind::Statement, schema);
            if (!pushed) return std::unexpected(pushed.error());
            inner_ = *pushed;
        } else if (any_keyword(t, kRoutineObjectWords) && previous_ && kw(*previous_, "CREATE") &&
                   *previous_ != seg(schema).first_token) {
            mark_kept(t);
            end_processing(t);
            return {};
        }
    }
    // SET in a LANGUAGE SQL header is ambiguous until the next token: "SET OPTION" is a header
    // clause, while any other SET is the body. In the second case the body segment is opened one
    // token late, starting at SET.
    if (pending_header_set_) {
        std::size_t set = *pending_header_set_;
        pending_header_set_.reset();
        if (!kw(t, "OPTION")) {
            body_started_ = true;
            seg(*top_).body_start = set;
            auto pushed = push_segment(set, SegmentKind::Statement, *top_);
            if (!pushed) return std::unexpected(pushed.error());
            inner_ = *pushed;
        }
    }
    // Looks for the start of the routine's body. BEGIN always qualifies here, the other body words
    // only after LANGUAGE SQL. A label before the body is included, so for "lab : BEGIN"
    // body_start is the token of lab. The token then goes on to block_structure, which opens the
    // segment.
    if (routine_ && !body_started_ && name_state_ == 5 && !external_ && parens_.empty()) {
        if (tok(t).is_character(U':') && previous_ && is_identifier(*previous_)) {
            pending_label_ = *previous_;
        } else if (kw(t, "SET") && cases_.empty() && !prev_takes_operand()) {
            if (language_sql_) pending_header_set_ = t;
        } else if (any_keyword(t, kRoutineBodyWords) && cases_.empty() && !prev_takes_operand() &&
                   (kw(t, "BEGIN") || language_sql_)) {
            body_started_ = true;
            seg(*top_).body_start = pending_label_ ? *pending_label_ : t;
            at_statement_start_ = true;
            inner_.reset();
        }
    }

    // In a header or an external routine only parentheses and CASEs are tracked; no child segments
    // are opened.
    if ((routine_ && !body_started_) || external_) {
        if (auto s = track_nesting(t); !s) return s;
        end_processing(t);
        return {};
    }

    if (tok(t).is_character(U';')) {
        // A ";" that did not end the whole statement ends an inner one if the innermost block's
        // body is open. Elsewhere, as between IF and its THEN or in a plain statement under
        // another terminator, it is unexpected and the statement is kept.
        if (!blocks_.empty() && blocks_.back().body_open == 1) end_at_terminator(t);
        else mark_kept(t);
        end_processing(t);
        return {};
    }

    if (auto s = block_structure(t); !s) return s;
    return {};
}

// Decides whether a token is block structure: an END, a branch word such as THEN or ELSE, a block
// opener, or the start of a handler's body. Everything else falls to ordinary. Words inside an
// open CASE expression or parentheses must not be taken for branches, hence the nesting tests.
Step SegmentBuilder::block_structure(std::size_t t) {
    // The first HANDLER word of the open inner statement, so that later block words
    // need not scan the statement again.
    if (inner_ && kw(t, "HANDLER") && !(handler_word_ && handler_word_->first == *inner_))
        handler_word_ = std::pair<std::size_t, std::size_t>(*inner_, t);
    // END of a block.
    if (kw(t, "END") && cases_.empty() &&
        (at_statement_start_ || (!blocks_.empty() && blocks_.back().body_open == 2))) {
        if (awaiting_then_ && seg(*awaiting_then_).kind == SegmentKind::Until) {
            FormattingSegment& u = seg(*awaiting_then_);
            u.end_token = t;
            u.body_start = t;
            u.content_end = tok(t).start;
            u.end_byte = tok(t).start;
            awaiting_then_.reset();
        }
        // The block is not closed yet: whether this END fits depends on the next token, such as IF
        // in "END IF" or the label of a compound.
        pending_end_ = t;
        end_processing(t);
        return {};
    }

    // Branch words of the innermost block.
    if (no_paren_or_case() && !blocks_.empty()) {
        BlockFrame& frame = blocks_.back();
        auto open_body = [&] {
            seg(frame.segment).body_start = t + 1;
            frame.body_open = 1;
            at_statement_start_ = true;
        };
        // The branch becomes a child of the block. Statements that follow also get the block as
        // parent, not the branch, so a branch and its statements are siblings in list order. ELSE
        // allows a statement at once; the other kinds first read a condition.
        auto push_branch = [&](SegmentKind kind) -> Step {
            auto pushed = push_segment(t, kind, frame.segment);
            if (!pushed) return std::unexpected(pushed.error());
            if (kind == SegmentKind::Else) {
                at_statement_start_ = true;
            } else {
                seg(*pushed).body_start.reset();
                awaiting_then_ = *pushed;
                at_statement_start_ = false;
            }
            inner_.reset();
            end_processing(t);
            return {};
        };
        if (frame.kind == SegmentKind::If && frame.body_open == 0 && kw(t, "THEN")) {
            open_body();
            end_processing(t);
            return {};
        }
        if ((frame.kind == SegmentKind::While || frame.kind == SegmentKind::For) && frame.body_open == 0 &&
            kw(t, "DO")) {
            open_body();
            end_processing(t);
            return {};
        }
        if (frame.kind == SegmentKind::If && at_statement_start_ && kw(t, "ELSEIF"))
            return push_branch(SegmentKind::ElseIf);
        if ((frame.kind == SegmentKind::If || frame.kind == SegmentKind::Case) && at_statement_start_ && kw(t, "ELSE"))
            return push_branch(SegmentKind::Else);
        if (frame.kind == SegmentKind::Case && kw(t, "WHEN")) {
            if (!seg(frame.segment).body_start) seg(frame.segment).body_start = t;
            return push_branch(SegmentKind::When);
        }
        if (frame.kind == SegmentKind::Repeat && at_statement_start_ && kw(t, "UNTIL")) {
            frame.body_open = 2;
            return push_branch(SegmentKind::Until);
        }
        // THEN closes an ELSEIF or WHEN segment, which covers just the branch word, its condition
        // and THEN. The IF's own THEN was taken above while body_open was still 0.
        if (awaiting_then_ && seg(*awaiting_then_).kind != SegmentKind::Until && kw(t, "THEN")) {
            FormattingSegment& branch = seg(*awaiting_then_);
            branch.end_token = t + 1;
            branch.body_start = t + 1;
            branch.content_end = tok(t).end;
            branch.end_byte = tok(t).end;
            awaiting_then_.reset();
            at_statement_start_ = true;
            frame.body_open = 1;
            end_processing(t);
            return {};
        }
    }

    // Block words.
    if (any_keyword(t, kBlockWords)) {
        SegmentKind kind = kw(t, "BEGIN")    ? SegmentKind::Compound
                           : kw(t, "IF")     ? SegmentKind::If
                           : kw(t, "WHILE")  ? SegmentKind::While
                           : kw(t, "LOOP")   ? SegmentKind::Loop
                           : kw(t, "REPEAT") ? SegmentKind::Repeat
                           : kw(t, "FOR")    ? SegmentKind::For
                                             : SegmentKind::Case;
        if (at_statement_start_) {
            if (auto s = open_block(t, kind, false, 0); !s) return s;
            end_processing(t);
            return {};
        }
        if (no_paren_or_case()) {
            auto handler = recognise_handler(t);
            if (!handler) return std::unexpected(handler.error());
            if (handler->has_value()) {
                if (auto s = open_block(t, kind, true, **handler); !s) return s;
                end_processing(t);
                return {};
            }
        }
        // The DECLARE has a HANDLER word but recognise_handler did not accept what stands before
        // this block word, so the rest is kept. FOR is left out because it is itself part of
        // "HANDLER FOR".
        if (!kw(t, "FOR") && inner_ && starts_with_declare(*inner_)) {
            const bool has_handler = handler_word_ && handler_word_->first == *inner_ && handler_word_->second < t;
            if (has_handler) {
                mark_kept(t);
                end_processing(t);
                return {};
            }
        }
        return ordinary(t);
    }

    // A single-statement handler body.
    if (any_keyword(t, kHandlerStatementWords) && !at_statement_start_ && no_paren_or_case()) {
        auto handler = recognise_handler(t);
        if (!handler) return std::unexpected(handler.error());
        // recognise_handler has cleared inner_, so the body statement is pushed as the handler's
        // child and becomes the new inner_ before ordinary sees the token.
        if (handler->has_value()) {
            auto pushed = push_segment(t, SegmentKind::Statement, **handler);
            if (!pushed) return std::unexpected(pushed.error());
            inner_ = *pushed;
            handler_statement_ = **handler;
        }
    }
    return ordinary(t);
}

// Handles a token that is no block structure: completes a label, opens a statement segment if one
// is due, and tracks nesting.
Step SegmentBuilder::ordinary(std::size_t t) {
    if (tok(t).is_character(U':') && inner_ && previous_ && seg(*inner_).first_token == *previous_ &&
        is_identifier(*previous_)) {
        pending_label_ = *previous_;
        at_statement_start_ = true;
        kept_marked_ = false;
        const std::size_t label_segment = *inner_;
        inner_.reset();
        // The label was first taken for a statement and got a segment. That one is dropped, since
        // the labelled block will start its own at the label. A top-level segment has no parent
        // and stays, for open_block to reuse.
        if (seg(label_segment).parent && label_segment + 1 == doc_.segments.size()) {
            doc_.segments.pop_back();
            // The popped index will be given to the next segment, so a remembered HANDLER word
            // must not carry over to it.
            handler_word_.reset();
        }
        end_processing(t);
        return {};
    }
    if (at_statement_start_ && !inner_) {
        std::optional<std::size_t> parent;
        if (!blocks_.empty()) parent = blocks_.back().segment;
        else if (state_ != StatementState::None) parent = top_;
        const bool at_label = pending_label_.has_value();
        const std::size_t first = at_label ? *pending_label_ : t;
        pending_label_.reset();
        auto pushed = push_segment(first, SegmentKind::Statement, parent);
        if (!pushed) return std::unexpected(pushed.error());
        inner_ = *pushed;
        if (first != t) {
            // The label was pushed before this token: cover it.
            seg(*pushed).end_token = t + 1;
            seg(*pushed).content_end = tok(t).end;
            seg(*pushed).end_byte = tok(t).end;
        }
        // Labels are followed only on blocks. Any other labelled statement is kept as written.
        if (at_label) mark_kept(t);
    }
    at_statement_start_ = false;
    if (auto s = track_nesting(t); !s) return s;
    end_processing(t);
    return {};
}

// Does nothing while a statement is open, so callers may call it for each token. The flags of the
// previous statement are cleared here; terminator_, previous_ and the segment list carry over.
Step SegmentBuilder::start_statement(std::size_t t) {
    if (state_ != StatementState::None) return {};
    const SegmentKind kind = any_keyword(t, kStatementWords) ? SegmentKind::Statement : SegmentKind::Verbatim;
    auto pushed = push_segment(t, kind, std::nullopt);
    if (!pushed) return std::unexpected(pushed.error());
    top_ = *pushed;
    inner_ = *pushed;
    header_count_ = 0;
    routine_keyword_.reset();
    routine_ = language_sql_ = external_ = wrapped_ = body_started_ = kept_marked_ = header_done_ = false;
    name_state_ = 0;
    state_ = tok(t).is_character(U'(') ? StatementState::OpenParen : StatementState::Open;
    at_statement_start_ = true;
    return {};
}

// Appends a segment covering just token t and returns its index. Growth is charged by the capacity
// counted here: the fifth segment costs (4 + 8) * 120 = 1440 units. Verbatim segments start out
// kept from t; for the others keep_from stays empty until something goes wrong.
std::expected<std::size_t, FormatFailure> SegmentBuilder::push_segment(std::size_t t, SegmentKind kind,
                                                                       std::optional<std::size_t> parent) {
    if (doc_.segments.size() >= kMaxSegments) return std::unexpected(FormatFailure::Limit);
    if (doc_.segments.size() == segment_capacity_) {
        std::size_t grown = segment_capacity_ == 0 ? 4 : std::min(segment_capacity_ * 2, kMaxSegments);
        if (auto s = charge((doc_.segments.size() + grown) * 120ull); !s) return std::unexpected(s.error());
        doc_.segments.reserve(grown);
        segment_capacity_ = grown;
    }
    FormattingSegment s;
    s.parent = parent;
    s.body_start = t + 1;
    s.keep_from = kind == SegmentKind::Verbatim ? std::optional<std::size_t>(t) : std::nullopt;
    s.first_token = t;
    s.end_token = t + 1;
    s.start_byte = tok(t).start;
    s.content_end = tok(t).end;
    s.end_byte = tok(t).end;
    s.layout = kind == SegmentKind::Verbatim ? SegmentLayout::Kept : SegmentLayout::Normal;
    s.kind = kind;
    doc_.segments.push_back(s);
    return doc_.segments.size() - 1;
}

// Opens a block at its label, if one is pending, or at the block word. The caller must have
// established that t may start a block or a handler's body.
Step SegmentBuilder::open_block(std::size_t t, SegmentKind kind, bool handler_body, std::size_t handler_segment) {
    const std::size_t first = pending_label_ ? *pending_label_ : t;
    pending_label_.reset();
    std::size_t segment = 0;
    // A block that is itself the top-level statement takes over the segment start_statement made,
    // so there is no wrapper around it. In a routine, another block or a handler it gets a segment
    // of its own.
    if (!handler_body && blocks_.empty() && !routine_ && top_ && seg(*top_).first_token == first) {
        segment = *top_;
        seg(segment).kind = kind;
        seg(segment).layout = SegmentLayout::Normal;
        seg(segment).keep_from.reset();
    } else {
        std::optional<std::size_t> parent = handler_body       ? std::optional<std::size_t>(handler_segment)
                                            : !blocks_.empty() ? std::optional<std::size_t>(blocks_.back().segment)
                                                               : top_;
        auto pushed = push_segment(first, kind, parent);
        if (!pushed) return std::unexpected(pushed.error());
        segment = *pushed;
        if (first != t) {
            // push_segment covered only the label, and the extension step for this token ran
            // before the segment existed.
            seg(segment).end_token = t + 1;
            seg(segment).content_end = tok(t).end;
            seg(segment).end_byte = tok(t).end;
        }
    }
    if (blocks_.size() >= kMaxBlocks) return std::unexpected(FormatFailure::Limit);
    if (blocks_.size() == block_capacity_) {
        std::size_t grown = block_capacity_ == 0 ? 4 : std::min(block_capacity_ * 2, kMaxBlocks);
        if (auto s = charge((blocks_.size() + grown) * 48ull); !s) return s;
        blocks_.reserve(grown);
        block_capacity_ = grown;
    }
    const bool opens_at_once =
        kind == SegmentKind::Compound || kind == SegmentKind::Loop || kind == SegmentKind::Repeat;
    blocks_.push_back(BlockFrame{first != t, first, handler_body, handler_segment, segment,
                                 static_cast<std::uint8_t>(opens_at_once ? 1 : 0), kind});
    // The limit is on the sum: 20 blocks, 8 parentheses and 4 CASEs make 32 and pass, one more of
    // any of them fails.
    if (blocks_.size() + parens_.size() + cases_.size() > kMaxOpen) return std::unexpected(FormatFailure::Limit);
    if (opens_at_once) seg(segment).body_start = t + 1;
    else seg(segment).body_start.reset();
    at_statement_start_ = opens_at_once;
    inner_.reset();
    header_done_ = true;
    if (kind == SegmentKind::Compound) pending_atomic_ = segment;
    return {};
}

// Settles a pending END against the innermost block. A compound accepts a bare END or its own
// label; the other kinds need their word, as in "END IF". On a mismatch the statement is kept from
// the END and the block stays on the stack. Without a following token, at the end of the text,
// only a compound can close.
std::expected<bool, FormatFailure> SegmentBuilder::close_block(std::optional<std::size_t> following) {
    const std::size_t end = *pending_end_;
    pending_end_.reset();
    if (blocks_.empty()) {
        mark_kept(end);
        return false;
    }
    const BlockFrame frame = blocks_.back();
    std::size_t last = end;
    bool consumed = false;
    if (frame.kind == SegmentKind::Compound) {
        if (following && is_identifier(*following)) {
            if (!frame.labelled) {
                mark_kept(end);
                return false;
            }
            auto same = same_identifier(frame.label_token, *following);
            if (!same) return std::unexpected(same.error());
            if (!*same) {
                mark_kept(end);
                return false;
            }
            consumed = true;
            last = *following;
        }
    } else {
        std::string_view word = frame.kind == SegmentKind::If       ? "IF"
                                : frame.kind == SegmentKind::While  ? "WHILE"
                                : frame.kind == SegmentKind::Loop   ? "LOOP"
                                : frame.kind == SegmentKind::Repeat ? "REPEAT"
                                : frame.kind == SegmentKind::For    ? "FOR"
                                                                    : "CASE";
        if (!following || !kw(*following, word)) {
            mark_kept(end);
            return false;
        }
        consumed = true;
        last = *following;
    }
    blocks_.pop_back();
    FormattingSegment& s = seg(frame.segment);
    // For END at token 20 and IF at 21, closed_by is 20 while closing_end and end_token are 22.
    s.closed_by = end;
    s.closing_end = last + 1;
    s.end_token = last + 1;
    s.content_end = tok(last).end;
    s.end_byte = tok(last).end;
    if (frame.kind == SegmentKind::While || frame.kind == SegmentKind::Loop || frame.kind == SegmentKind::Repeat ||
        frame.kind == SegmentKind::For)
        closed_loop_ = ClosedLoop{frame.segment, frame.label_token};
    if (frame.handler_body) saved_handler_ = frame.handler_segment;
    at_statement_start_ = true;
    return consumed;
}

// Ends an inner statement at ";" while its block stays open. A parenthesis or CASE left open makes
// the statement incomplete from the outermost one on; both stacks are then cleared so that the
// next statement is read afresh.
void SegmentBuilder::end_at_terminator(std::size_t t) {
    auto end_one = [&](std::size_t s) {
        end_segment_at_terminator(s, t);
        if (auto open = earliest_open()) {
            seg(s).layout = SegmentLayout::Incomplete;
            set_keep(s, *open);
        }
    };
    if (inner_) end_one(*inner_);
    inner_.reset();
    if (handler_statement_) end_one(*handler_statement_);
    else if (saved_handler_) end_one(*saved_handler_);
    handler_statement_.reset();
    saved_handler_.reset();
    parens_.clear();
    cases_.clear();
    at_statement_start_ = true;
}

// Ends the top-level statement and all that is open in it, either at the terminator token or, when
// end_token equals the token count, at the end of the text. A segment already Kept stays Kept;
// only others become Incomplete.
void SegmentBuilder::end_statement(std::size_t end_token) {
    if (state_ == StatementState::None) return;
    state_ = StatementState::None;
    const bool at_text_end = end_token >= doc_.tokens.size();
    auto end_here = [&](std::size_t s) {
        if (at_text_end) end_segment_before(s, doc_.tokens.size());
        else end_segment_at_terminator(s, end_token);
    };
    auto end_incomplete = [&](std::size_t s) {
        end_here(s);
        if (seg(s).layout != SegmentLayout::Kept) seg(s).layout = SegmentLayout::Incomplete;
        set_keep(s, end_token);
    };
    const bool blocks_were_open = !blocks_.empty();
    // Blocks still on the stack never met their END. A handler whose body is such a block is not
    // on the stack itself, so it is ended along with it.
    for (const BlockFrame& f : blocks_) {
        end_incomplete(f.segment);
        if (f.handler_body) end_incomplete(f.handler_segment);
    }
    blocks_.clear();
    if (awaiting_then_) end_incomplete(*awaiting_then_);
    else if (handler_statement_) end_incomplete(*handler_statement_);
    else if (saved_handler_) end_incomplete(*saved_handler_);
    if (inner_) end_here(*inner_);
    FormattingSegment& top = seg(*top_);
    end_here(*top_);
    if (top.kind == SegmentKind::SchemaDefinition && !top.body_start) top.body_start = end_token;
    const bool paren_or_case_open = !no_paren_or_case();
    // A routine that is not external and never reached a body counts as incomplete too. If nothing
    // is left open to point at, keep_from becomes the end token, so the tokens before it are not
    // marked, unless an earlier mark exists.
    if (blocks_were_open || kept_marked_ || paren_or_case_open || (routine_ && !body_started_ && !external_)) {
        if (top.layout != SegmentLayout::Kept) top.layout = SegmentLayout::Incomplete;
        if (auto open = earliest_open()) set_keep(*top_, *open);
        else set_keep(*top_, end_token);
    }
    // Nothing pending may leak into the next statement, where these token and segment indexes
    // would mean something else.
    pending_label_.reset();
    pending_end_.reset();
    closed_loop_.reset();
    pending_atomic_.reset();
    pending_header_set_.reset();
    pending_external_.reset();
    pending_external_name_.reset();
    awaiting_then_.reset();
    handler_statement_.reset();
    saved_handler_.reset();
    parens_.clear();
    cases_.clear();
    inner_.reset();
    at_statement_start_ = true;
}

// Gives up on following the statement from token t: the top and the inner statement become Kept,
// while open blocks just get keep_from. t may lie before the current token, as with a pending
// EXTERNAL or END.
void SegmentBuilder::mark_kept(std::size_t t) {
    if (inner_) {
        seg(*inner_).layout = SegmentLayout::Kept;
        set_keep(*inner_, t);
    }
    for (const BlockFrame& f : blocks_) set_keep(f.segment, t);
    if (state_ != StatementState::None && top_) {
        kept_marked_ = true;
        seg(*top_).layout = SegmentLayout::Kept;
        set_keep(*top_, t);
    }
}

// Unlike mark_kept this leaves kept_marked_ alone, so the routine is still followed and a ";" can
// still end it.
void SegmentBuilder::mark_external(std::size_t t) {
    external_ = true;
    seg(*top_).layout = SegmentLayout::Kept;
    set_keep(*top_, t);
}

Step SegmentBuilder::track_nesting(std::size_t t) {
    if (tok(t).is_character(U'(')) {
        if (parens_.size() >= kMaxOpen) return std::unexpected(FormatFailure::Limit);
        parens_.push_back(t);
    } else if (tok(t).is_character(U')')) {
        // A ")" without a "(" marks the inner statement as incomplete from there, but reading goes
        // on, so its neighbours are not affected.
        if (!parens_.empty()) {
            parens_.pop_back();
        } else if (inner_) {
            seg(*inner_).layout = SegmentLayout::Incomplete;
            set_keep(*inner_, t);
        }
    } else if (kw(t, "CASE")) {
        if (cases_.size() >= kMaxOpen) return std::unexpected(FormatFailure::Limit);
        cases_.push_back(t);
    } else if (kw(t, "END")) {
        if (!cases_.empty()) cases_.pop_back();
    }
    if (blocks_.size() + parens_.size() + cases_.size() > kMaxOpen) return std::unexpected(FormatFailure::Limit);
    return {};
}

// Collects the first tokens of a statement until they show whether it defines a schema, routine or
// trigger. It returns without setting header_done_ while more tokens are needed, and open_block
// sets that flag when the statement turns out to be a block.
void SegmentBuilder::classify_header(std::size_t t) {
    if (header_done_) return;
    if (header_count_ < header_.size()) header_[header_count_++] = t;
    if (header_count_ < 2) return;
    std::size_t hw = 0;
    if (tok(header_[1]).is_character(U':')) {
        // After a label the words start at index 2, so the object word is at index 3 at the
        // earliest and four tokens are needed.
        if (header_count_ < 4) return;
        hw = 2;
    }
    if (header_token_is_any({"CREATE", "ALTER"}, hw)) {
        std::size_t object = hw + 1;
        if (header_token_is_any({"OR"}, hw + 1)) {
            if (header_count_ < hw + 3) return;
            if (header_token_is_any({"REPLACE"}, hw + 2)) {
                object = hw + 3;
            } else {
                if (header_count_ < hw + 4) return;
                // With "CREATE OR" followed by something other than REPLACE, a routine may follow
                // whose body cannot be told apart, so the statement is kept.
                if (header_token_is_any(kRoutineObjectWords, hw + 3)) mark_kept(t);
                header_done_ = true;
                return;
            }
        }
        if (object >= header_.size()) {
            header_done_ = true;
            return;
        }
        if (header_count_ <= object) return;
        FormattingSegment& top = seg(*top_);
        if (header_token_is_any({"SCHEMA"}, object)) {
            top.kind = SegmentKind::SchemaDefinition;
            top.body_start.reset();
        } else if (header_token_is_any({"PROCEDURE", "FUNCTION"}, object)) {
            top.kind = SegmentKind::RoutineDefinition;
            top.body_start.reset();
            routine_ = true;
            routine_keyword_ = header_[object];
            // The header is not a statement of its own; the body opens a new inner segment later.
            inner_.reset();
        } else if (header_token_is_any({"TRIGGER"}, object)) {
            top.kind = SegmentKind::Verbatim;
            // A trigger is kept from its first token but still counts as a routine, so ";" does
            // not end it before its body has started.
            top.layout = SegmentLayout::Kept;
            set_keep(*top_, top.first_token);
            routine_ = true;
            routine_keyword_ = header_[object];
        }
    }
    header_done_ = true;
}

void SegmentBuilder::step_routine_name(std::size_t t) {
    if (!routine_ || body_started_ || !routine_keyword_ || t <= *routine_keyword_) return;
    const SqlToken& token = tok(t);
    auto fail = [&] {
        name_state_ = 6;
        mark_kept(t);
    };
    switch (name_state_) {
        case 0:
            if (is_closed_identifier(t)) name_state_ = 1;
            else fail();
            break;
        case 1:
            if (token.is_character(U'.') || token.is_character(U'/')) name_state_ = 2;
            else if (token.is_character(U'(')) name_state_ = 4;
            else fail();
            break;
        case 2:
            if (is_closed_identifier(t)) name_state_ = 3;
            else fail();
            break;
        case 3:
            if (token.is_character(U'(')) name_state_ = 4;
            else fail();
            break;
        case 4:
            // This runs before track_nesting, so at the closing ")" of the parameter list its "("
            // is still on the stack. For "(a DECIMAL(5, 2))" the first ")" sees a depth of 2 and
            // the second a depth of 1, which ends the list.
            if (token.is_character(U')') && parens_.size() == 1) name_state_ = 5;
            break;
        default:
            break;
    }
}

// Tests whether the tokens from the start of the inner statement up to t are exactly a handler
// declaration, such as "DECLARE EXIT HANDLER FOR SQLSTATE '23505', NOT FOUND". If so, it turns
// that statement into a Handler with its body at t, clears inner_ and returns its index; the
// caller must then open the body. Otherwise it changes nothing but the work charged.
std::expected<std::optional<std::size_t>, FormatFailure> SegmentBuilder::recognise_handler(std::size_t t) {
    if (!inner_ || !starts_with_declare(*inner_)) return std::optional<std::size_t>{};
    const std::size_t first = seg(*inner_).first_token;
    if (auto s = charge(32ull * (t - first + 1)); !s) return std::unexpected(s.error());
    std::vector<std::size_t> sig;
    for (std::size_t i = first; i < t; ++i) {
        if (!tok(i).is_comment()) sig.push_back(i);
    }
    std::size_t p = 0;
    auto at = [&](std::string_view k) { return p < sig.size() && kw(sig[p], k); };
    if (!at("DECLARE")) return std::optional<std::size_t>{};
    ++p;
    if (!(at("CONTINUE") || at("EXIT") || at("UNDO"))) return std::optional<std::size_t>{};
    ++p;
    if (!at("HANDLER")) return std::optional<std::size_t>{};
    ++p;
    if (!at("FOR")) return std::optional<std::size_t>{};
    ++p;
    for (;;) {
        if (p >= sig.size()) return std::optional<std::size_t>{};
        // SQLSTATE and NOT are words as well, so they must be tested before the general identifier
        // case, which would accept them without what has to follow.
        if (at("SQLSTATE")) {
            ++p;
            if (at("VALUE")) ++p;
            if (p >= sig.size() || !tok(sig[p]).is(SqlTokenKind::StringLiteral) || !tok(sig[p]).closed)
                return std::optional<std::size_t>{};
            ++p;
        } else if (at("NOT")) {
            ++p;
            if (!at("FOUND")) return std::optional<std::size_t>{};
            ++p;
        } else if (is_identifier(sig[p])) {
            ++p;
        } else {
            return std::optional<std::size_t>{};
        }
        // The list must end exactly at t. A comma just before t leads back to the top of the loop,
        // where the missing condition is refused.
        if (p == sig.size()) break;
        if (!tok(sig[p]).is_character(U',')) return std::optional<std::size_t>{};
        ++p;
    }
    const std::size_t handler = *inner_;
    seg(handler).kind = SegmentKind::Handler;
    seg(handler).body_start = t;
    inner_.reset();
    return std::optional<std::size_t>(handler);
}

// Tells whether the current word is a name because of what stands before it: in "SPECIFIC BEGIN"
// or "s.EXTERNAL" the second word must not be read as a header or body keyword.
bool SegmentBuilder::prev_takes_operand() const {
    if (!previous_) return false;
    const std::size_t p = *previous_;
    return kw(p, "NAME") || kw(p, "SPECIFIC") || kw(p, "LANGUAGE") || tok(p).is_character(U'.') ||
           tok(p).is_character(U'/');
}

// Compares the names the tokenizer derives from both tokens, not their raw text. If either has no
// name they do not match. The charge is 3 per byte of both, so 30 for two labels of five bytes.
std::expected<bool, FormatFailure> SegmentBuilder::same_identifier(std::size_t a, std::size_t b) {
    if (auto s = charge(3ull * (tok(a).length() + tok(b).length())); !s) return std::unexpected(s.error());
    auto na = tokenizer::identifier_name(tok(a), text_);
    auto nb = tokenizer::identifier_name(tok(b), text_);
    return na && nb && *na == *nb;
}

// Settles what still waited for a next token when the text ran out. The pending END must come
// before end_statement, which would otherwise find the block open and mark it as incomplete.
Step SegmentBuilder::end_steps() {
    if (pending_external_) mark_kept(*pending_external_);
    if (pending_external_name_) mark_kept(*pending_external_name_);
    pending_external_.reset();
    pending_external_name_.reset();
    if (pending_end_) {
        auto closed = close_block(std::nullopt);
        if (!closed) return std::unexpected(closed.error());
    }
    end_statement(doc_.tokens.size());
    return {};
}

}  // namespace

std::expected<SegmentedDocument, FormatFailure> build_segments(std::string_view text, WorkCounter& counter) {
    SegmentBuilder builder(text, counter);
    return builder.run();
}

}  // namespace devoro::formatting::segments
