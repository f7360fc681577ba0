#pragma once
// A JSON object's members read where they stand in its text, without
// building a value: for a relay that routes a message by a few of its
// members and passes the others on as they came. The text is checked as
// strictly as `read` checks it (the same refusals, with the same options);
// then each member of the object gives its name and the text of its value
// as it stands, white space around it aside.
//
//   base::json::ObjectMembers message;
//   if (message.read(line, options) && message.is_object())
//       if (auto target = message.string("target")) route(*target, message.find("payload")->text);
//
// A member's value that is an object is read the same way, without a second
// check (`read_member`), and so is a copy of a checked text kept apart from
// the text it was in (`CheckedJson`). The views stay valid while the text
// does and until the next read.
//
// A relay that must pass a member's value on in canonical form (the text a
// writer of compact JSON with sorted keys gives for the value read) asks the
// same one pass to note which values already are (`read` with a
// `CanonicalForm`), and writes again only the others.

#include "base/json/reader.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::json {

namespace detail {
// Where a member of a checked object stands in its text (for the reader's
// own pass).
struct MemberPlace {
    std::size_t name_at;  // the name's literal, quotes included
    std::size_t name_end;
    std::size_t value_at;
    std::size_t value_end;
    bool name_escaped;
    bool canonical = false;
};
}  // namespace detail

struct MemberText {
    std::string_view name;  // decoded
    std::string_view text;  // the value's JSON text
    // The text is surely the canonical text of its value (see
    // `CanonicalForm`); false when not, or when the read could not tell.
    bool canonical = false;
    bool is_string() const { return !text.empty() && text.front() == '"'; }
    bool is_object() const { return !text.empty() && text.front() == '{'; }
};

// A copy of a JSON text a reader has checked, kept apart from the text it
// was in (a member's value passed on through a queue); read again, it is
// only split. Made by `ObjectMembers::check` and `ObjectMembers::copy`;
// null when made empty.
class CheckedJson {
public:
    CheckedJson() = default;
    const std::string& text() const { return text_; }

private:
    friend class ObjectMembers;
    CheckedJson(std::string text, bool infinite) : text_(std::move(text)), infinite_(infinite) {}
    std::string text_ = "null";
    bool infinite_ = false;
};

// Checked JSON texts in one buffer, in order: the payloads of a run of lines
// passed on together cost one allocation, not one each. Made by
// `ObjectMembers::copy_into`; each text is read again as a CheckedJson is.
class CheckedRun {
public:
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view text(std::size_t i) const {
        const std::size_t start = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(start, ends_[i] - start);
    }
    // Room for `texts` texts of `bytes` in all.
    void reserve(std::size_t bytes, std::size_t texts) {
        text_.reserve(bytes);
        ends_.reserve(texts);
        infinite_.reserve(texts);
    }
    std::size_t bytes() const { return text_.size(); }
    // The texts from `first` to before `last`, as a run of their own.
    CheckedRun slice(std::size_t first, std::size_t last) const;
    // Appends a text that its caller has itself found to be one that
    // `ObjectMembers::read` accepts, with no number beyond the doubles (a
    // text of a fixed layout whose literals `quickly_accepted` took).
    void append_checked(std::string_view text) {
        text_ += text;
        ends_.push_back(text_.size());
        infinite_.push_back(false);
    }
    void clear() {
        text_.clear();
        ends_.clear();
        infinite_.clear();
    }

private:
    friend class ObjectMembers;
    std::string text_;
    std::vector<std::size_t> ends_;
    std::vector<bool> infinite_;
};

// Whether `literal`, a JSON number with a fraction or an exponent that reads
// as `value`, is the text base/json's writer gives for that double.
bool is_written_double(std::string_view literal, double value);

// The canonical text of a JSON value: no white space; object names in
// ascending byte order, each once (a repeated name keeps its last value);
// strings as base/json's writer writes them (only the quote, the backslash
// and control characters escaped: \" \\ \b \f \n \r \t, others as \u00 and
// two lower-case hex digits; everything else as it is); integers without a
// sign on zero; other numbers as `double_as_written` says (the writer's own
// double form by default: a relay with another writer gives its own).
// Asked of a read, it is conservative: a name with an escape, or a text the
// quick pass leaves to the parser (a long number, deep nesting), counts as
// not canonical.
struct CanonicalForm {
    bool (*double_as_written)(std::string_view literal, double value) = &is_written_double;
};

class ObjectMembers {
public:
    // Checks `text` and keeps it as a checked copy, or gives the refusal.
    static std::expected<CheckedJson, JsonError> check(std::string text, const ReadOptions& options);

    // Checks `text`; when it holds an object, takes its members. Success when
    // `read(text, options)` succeeds; else its refusal.
    std::expected<void, JsonError> read(std::string_view text, const ReadOptions& options);
    // The same, noting on the way (in the same pass) whether each member's
    // value is in canonical form (`MemberText::canonical`).
    std::expected<void, JsonError> read(std::string_view text, const ReadOptions& options, const CanonicalForm& form);
    // Takes the members of `outer`'s member `name` (its last), a text `outer`
    // has checked. False, with no members, when there is no such member or
    // it is no object.
    bool read_member(const ObjectMembers& outer, std::string_view name);
    // Takes the members of a checked copy (no check); false when it holds no
    // object.
    bool read(const CheckedJson& text);
    // A checked copy of member `name`'s value (its last); null when there is
    // no such member.
    CheckedJson copy(std::string_view name) const;
    // The same appended to `run`.
    void copy_into(std::string_view name, CheckedRun& run) const;
    // Takes the members of text `i` of `run` (no check), as read(CheckedJson).
    bool read(const CheckedRun& run, std::size_t i);

    // Whether the text read holds an object (else it holds another value).
    bool is_object() const { return object_; }
    // Whether a number in the text is beyond the doubles (`read` gives it as
    // an infinity), for readers whose values hold none.
    bool has_infinite_number() const { return infinite_; }
    // In text order, repeated names included.
    std::span<const MemberText> members() const { return members_; }
    // The last member of that name.
    const MemberText* find(std::string_view name) const;
    // Whether a name appears more than once.
    bool has_repeated_names() const;
    // The decoded text of member `name` (its last) when it is a string.
    std::optional<std::string> string(std::string_view name) const;

private:
    std::expected<void, JsonError> read_text(std::string_view text, const ReadOptions& options, const CanonicalForm* form);
    void split(std::string_view text);
    // Takes the members the quick pass placed.
    void take(std::string_view text);

    std::string_view checked_;  // the text this reader's members lie in
    bool object_ = false;
    bool infinite_ = false;
    std::vector<MemberText> members_;
    std::vector<std::string> names_;  // names that held escapes, decoded
    // The quick pass's own, kept from line to line.
    std::vector<detail::MemberPlace> places_;
    std::vector<std::string_view> keys_;
};

// Whether the one quick pass `ObjectMembers::read` tries first accepts
// `text`: then `read(text, options)` surely does, with no number beyond the
// doubles. False when the pass cannot tell, and the strict parser decides.
bool quickly_accepted(std::string_view text, const ReadOptions& options);

// The same for one string literal (from its opening to its closing quote),
// telling on the way whether the literal is the canonical text of the
// string it holds (see `CanonicalForm`): none when the pass cannot tell
// that `read` accepts it (the strict parser decides then), else whether it
// is canonical. For a relay that takes a line of a fixed layout around a
// literal without reading the rest.
std::optional<bool> quickly_accepted_literal(std::string_view literal, const ReadOptions& options, const CanonicalForm& form = {});

// The same quick pass on one string literal and its decoding, in one pass
// over it: when quickly_accepted_literal would take `literal` (its
// canonical form aside), appends the text it holds to `out` (what
// string_literal_text gives) and gives true; else false, `out` as it was
// (the strict parser decides then). For a relay that checks a literal of a
// fixed layout and passes on only the text it holds.
bool append_quickly_accepted_literal_text(std::string& out, std::string_view literal, const ReadOptions& options);

// The decoded text of a string literal that a reader has checked (a
// member's text).
std::string string_literal_text(std::string_view literal);

// The same into `out` (its room kept) for a piece of a checked text that
// runs from a literal's opening quote to a quote, when the piece is that one
// literal: false, `out` unspecified, when a quote in it that no backslash
// escapes ends the literal before the piece's last byte, or a backslash
// escapes that byte (so a reader that knows where a literal starts and
// where it should end need not step over it first).
bool string_literal_text_into(std::string& out, std::string_view literal);

}  // namespace base::json
