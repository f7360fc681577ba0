/*
 * Turns the JSON params of language server messages into typed records, or into nothing when the
 * shape is wrong. Each public reader hands its value and a lambda to read_top, which supplies a
 * fresh record; the lambda builds a table of Field entries whose callbacks write into that record,
 * and read_fields matches the JSON against the table. Nested objects repeat the step with a table
 * of their own. The callbacks hold references to locals, which works because they run before the
 * enclosing function returns. The readers settle types and presence; allowed values are judged
 * afterwards, by functions such as those in validity.cpp.
 */
#include "DEVORO/src/lsp/params/params.hpp"

#include <array>
#include <functional>
#include <limits>
#include <span>

namespace devoro::lsp {

namespace {

namespace json = boost::json;

// One row of a record's table. The row's place in the table is also its place in the array form,
// so reordering rows changes which positional input is accepted. `read` gets a mutable value
// because some readers move out of it.
struct Field {
    std::string_view name;
    bool required;
    std::function<bool(json::value&)> read;
};

// What read_fields does with a key that matches no field. IgnoreScalars skips it when its value is
// a boolean, integer or string; a null, fraction, array or object under an unknown key still fails
// the record.
enum class Extra : std::uint8_t { Refuse, IgnoreScalars };

// One record by key or by position; each field read once.
// A record with a key table of its own names the field of each key (`index_of`,
// nothing for a key it does not know); else keys are matched against the
// fields' names.
using KeyIndex = std::optional<std::uint8_t> (*)(std::string_view key);

// Walks the JSON once and sends each member to its field through `take`, then checks that no
// required field was left out. A failure can leave earlier fields already written, so callers must
// drop the target when this returns false.
bool read_fields(json::value& value, std::span<const Field> fields, Extra extra = Extra::Refuse,
                 KeyIndex index_of = nullptr) {
    // Upper limit on the rows of a table, since `filled` is indexed without a check. The largest
    // table here is that of Params with 7 rows; one with more than 8 needs this raised first.
    constexpr std::size_t kMaxFields = 8;
    std::array<bool, kMaxFields> filled{};
    auto take = [&](std::size_t i, json::value& member) {
        // Object keys are unique in Boost.JSON, so this matters when an `index_of` maps two
        // different keys to one field: the second is refused instead of overwriting the first.
        if (filled[i]) return false;
        filled[i] = true;
        // A null never reaches `read`. For an optional field it counts as given and leaves the
        // target at its default, the same result as a missing key; for a required field it fails
        // the record.
        if (member.is_null()) return !fields[i].required;
        return fields[i].read(member);
    };
    if (auto* object = value.if_object()) {
        for (auto& member : *object) {
            std::size_t i = 0;
            if (index_of) {
                // An unknown key becomes fields.size(), the same mark the name search below ends
                // on, so both ways share the check that follows. The index is used directly as a
                // row number, so the key table must list its keys in the order of the rows.
                i = index_of(member.key()).value_or(fields.size());
            } else {
                while (i < fields.size() && fields[i].name != member.key()) ++i;
            }
            if (i == fields.size()) {
                const auto& v = member.value();
                if (extra == Extra::IgnoreScalars && (v.is_bool() || v.is_int64() || v.is_uint64() || v.is_string())) {
                    continue;
                }
                return false;
            }
            if (!take(i, member.value())) return false;
        }
    } else if (auto* array = value.if_array()) {
        // The array form has no way to leave out a trailing optional field; it must be sent as
        // null. A Point is [3, 7], and a content change with only a text is [null, null, "abc"],
        // while ["abc"] is refused.
        if (array->size() != fields.size()) return false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!take(i, (*array)[i])) return false;
        }
    } else {
        return false;
    }
    // Matters for the object form, where a required key may be absent. In the array form the size
    // check has already made sure that each row was taken.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !filled[i]) return false;
    }
    return true;
}

bool read_text(json::value& v, std::string& out) {
    auto* s = v.if_string();
    if (!s) return false;
    // The length is passed along, so a zero byte inside the text is kept and a later check can
    // still find and refuse it.
    out.assign(s->data(), s->size());
    return true;
}

// Reads into a local first, so `out` stays empty unless the value really is a string. An empty
// string gives an engaged optional, which differs from a missing one.
bool read_text(json::value& v, std::optional<std::string>& out) {
    std::string text;
    if (!read_text(v, text)) return false;
    out = std::move(text);
    return true;
}

// Accepts a number only if it is stored as an integer and fits T. Boost.JSON parses 3.0 and 3e0 as
// doubles, so both are refused although their value is whole. For uint32_t, 4294967295 is read,
// while 4294967296 and -1 fail.
template <class T>
bool read_integer(const json::value& v, T& out) {
    if (const auto* i = v.if_int64()) {
        // The upper limit is cast to int64_t, which is exact for the 32-bit types read here. With
        // uint64_t as T the limit would become -1 and every value from 0 up would be refused.
        if (*i < std::numeric_limits<T>::min() || *i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
            return false;
        }
        out = static_cast<T>(*i);
        return true;
    }
    // The parser picks uint64 for numbers above the int64 range, but a value built in code may
    // hold a small number this way, so the range is checked here as well instead of refusing
    // outright.
    if (const auto* u = v.if_uint64()) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(*u);
        return true;
    }
    return false;
}

// Chosen over the plain T& version for optional targets because it is the more specialised
// template. The target is engaged only after the number has passed the range check.
template <class T>
bool read_integer(const json::value& v, std::optional<T>& out) {
    T value{};
    if (!read_integer(v, value)) return false;
    out = value;
    return true;
}

bool read_bool(const json::value& v, bool& out) {
    if (!v.is_bool()) return false;
    out = v.get_bool();
    return true;
}

bool read_bool(const json::value& v, std::optional<bool>& out) {
    bool value = false;
    if (!read_bool(v, value)) return false;
    out = value;
    return true;
}

// Keeps the value as raw JSON of whatever type, moved out of the input tree. Callers that care
// about the type check it later, as progress_token_is_valid does for tokens. Null does not arrive
// here, because read_fields handles it before calling a field's reader.
bool read_any(json::value& v, std::optional<json::value>& out) {
    out = std::move(v);
    return true;
}

bool read_point(json::value& v, Point& out) {
    const Field fields[] = {
        {"line", true, [&](json::value& x) { return read_integer(x, out.line); }},
        {"character", true, [&](json::value& x) { return read_integer(x, out.character); }},
    };
    return read_fields(v, fields);
}

// Checks the form of both points but not their order: a span whose end lies before its start is
// read like any other.
bool read_span(json::value& v, Span& out) {
    const Field fields[] = {
        {"start", true, [&](json::value& x) { return read_point(x, out.start); }},
        {"end", true, [&](json::value& x) { return read_point(x, out.end); }},
    };
    return read_fields(v, fields);
}

// Fills a temporary T and moves it into `out` only on success, so a half-read nested record never
// shows up as present. `read` must be a single function or a lambda; an overloaded name such as
// read_text cannot be deduced here.
template <class T, class F>
bool read_optional(json::value& v, std::optional<T>& out, F read) {
    T value{};
    if (!read(v, value)) return false;
    out = std::move(value);
    return true;
}

bool read_document_id(json::value& v, DocumentId& out) {
    const Field fields[] = {{"uri", true, [&](json::value& x) { return read_text(x, out.uri); }}};
    return read_fields(v, fields);
}

// The one table that uses IgnoreScalars. {"tabSize": 4, "insertSpaces": true, "x": 1} is read and
// x dropped, but the same object with "x": 1.5 fails. The array form has no such allowance and
// needs exactly five elements.
bool read_options(json::value& v, Options& out) {
    const Field fields[] = {
        {"tabSize", true, [&](json::value& x) { return read_integer(x, out.tabSize); }},
        {"insertSpaces", true, [&](json::value& x) { return read_bool(x, out.insertSpaces); }},
        {"trimTrailingWhitespace", false, [&](json::value& x) { return read_bool(x, out.trimTrailingWhitespace); }},
        {"insertFinalNewline", false, [&](json::value& x) { return read_bool(x, out.insertFinalNewline); }},
        {"trimFinalNewlines", false, [&](json::value& x) { return read_bool(x, out.trimFinalNewlines); }},
    };
    return read_fields(v, fields, Extra::IgnoreScalars);
}

// Reads an array element by element and stops at the first one that fails. An empty array succeeds
// with an empty list. Elements do not pass through read_fields' null handling, so whether a null
// element is accepted depends on `read`.
template <class T, class F>
bool read_list(json::value& v, std::vector<T>& out, F read) {
    auto* array = v.if_array();
    if (!array) return false;
    out.clear();
    out.reserve(array->size());
    for (auto& element : *array) {
        T item{};
        if (!read(element, item)) return false;
        out.push_back(std::move(item));
    }
    return true;
}

// Only the text is required. Without a range the optional stays empty, which keeps a change that
// names no range apart from one whose range is 0:0 to 0:0.
bool read_content_change(json::value& v, ContentChange& out) {
    const Field fields[] = {
        {"range", false, [&](json::value& x) { return read_optional(x, out.range, read_span); }},
        {"rangeLength", false, [&](json::value& x) { return read_integer(x, out.rangeLength); }},
        {"text", true, [&](json::value& x) { return read_text(x, out.text); }},
    };
    return read_fields(v, fields);
}

// The record lives here until `fill` succeeds, so a partly filled one is dropped on failure and
// never reaches the caller.
template <class T, class F>
ReadOutcome<T> read_top(json::value& value, F fill) {
    T record{};
    if (!fill(value, record)) return std::nullopt;
    return record;
}

}  // namespace

// One record serves several methods, so everything but the document is optional at this stage.
// Which of the fields a given method needs or forbids is decided later by navigation_params_fit.
ReadOutcome<Params> params_from_json(json::value value) {
    return read_top<Params>(value, [](json::value& v, Params& out) {
        const Field fields[] = {
            {"textDocument", true, [&](json::value& x) { return read_document_id(x, out.textDocument); }},
            {"position", false, [&](json::value& x) { return read_optional(x, out.position, read_point); }},
            {"range", false, [&](json::value& x) { return read_optional(x, out.range, read_span); }},
            {"context", false,
             [&](json::value& x) {
                 // A context that is present must carry includeDeclaration; an empty object fails
                 // the whole message instead of falling back to false.
                 return read_optional(x, out.context, [](json::value& c, ReferencesContext& r) {
                     const Field inner[] = {{"includeDeclaration", true,
                                             [&](json::value& b) { return read_bool(b, r.includeDeclaration); }}};
                     return read_fields(c, inner);
                 });
             }},
            {"options", false, [&](json::value& x) { return read_optional(x, out.options, read_options); }},
            {"workDoneToken", false, [&](json::value& x) { return read_any(x, out.workDoneToken); }},
            {"partialResultToken", false, [&](json::value& x) { return read_any(x, out.partialResultToken); }},
        };
        // With a key table given, the names in `fields` are not consulted for objects. Adding or
        // moving a field therefore means changing both this table and the one in field_for_key in
        // the same way.
        return read_fields(v, fields, Extra::Refuse, &Params::field_for_key);
    });
}

std::optional<std::uint8_t> Params::field_for_key(std::string_view key) {
    // Same order as the rows in params_from_json. "context" gives 3 and lands on the fourth row;
    // "Context" matches nothing, and read_fields then refuses the object.
    static constexpr std::string_view kKeys[] = {"textDocument", "position",      "range",
                                                 "context",      "options",       "workDoneToken",
                                                 "partialResultToken"};
    for (std::uint8_t i = 0; i < std::size(kKeys); ++i) {
        if (kKeys[i] == key) return i;
    }
    return std::nullopt;
}

// All four document fields are required, so a null version fails here, and an empty text is
// accepted as a real value.
ReadOutcome<Open> open_from_json(json::value value) {
    return read_top<Open>(value, [](json::value& v, Open& out) {
        const Field fields[] = {{"textDocument", true, [&](json::value& x) {
                                     auto& d = out.textDocument;
                                     const Field inner[] = {
                                         {"uri", true, [&](json::value& y) { return read_text(y, d.uri); }},
                                         {"languageId", true, [&](json::value& y) { return read_text(y, d.languageId); }},
                                         {"version", true, [&](json::value& y) { return read_integer(y, d.version); }},
                                         {"text", true, [&](json::value& y) { return read_text(y, d.text); }},
                                     };
                                     return read_fields(x, inner);
                                 }}};
        return read_fields(v, fields);
    });
}

// The document of a change carries a version as well as a uri, hence its own inner table instead
// of read_document_id. An empty contentChanges array is accepted, and the order of the changes is
// kept.
ReadOutcome<Change> change_from_json(json::value value) {
    return read_top<Change>(value, [](json::value& v, Change& out) {
        const Field fields[] = {
            {"textDocument", true,
             [&](json::value& x) {
                 auto& d = out.textDocument;
                 const Field inner[] = {
                     {"uri", true, [&](json::value& y) { return read_text(y, d.uri); }},
                     {"version", true, [&](json::value& y) { return read_integer(y, d.version); }},
                 };
                 return read_fields(x, inner);
             }},
            {"contentChanges", true,
             [&](json::value& x) { return read_list(x, out.contentChanges, read_content_change); }},
        };
        return read_fields(v, fields);
    });
}

ReadOutcome<Close> close_from_json(json::value value) {
    return read_top<Close>(value, [](json::value& v, Close& out) {
        const Field fields[] = {
            {"textDocument", true, [&](json::value& x) { return read_document_id(x, out.textDocument); }}};
        return read_fields(v, fields);
    });
}

// Diagnostics are carried as raw JSON, while the rest of the context is typed. The result still
// has to pass code_action_params_are_valid, which limits the number, depth and size of those raw
// values.
ReadOutcome<CodeActionParams> code_action_params_from_json(json::value value) {
    return read_top<CodeActionParams>(value, [](json::value& v, CodeActionParams& out) {
        const Field fields[] = {
            {"textDocument", true, [&](json::value& x) { return read_document_id(x, out.textDocument); }},
            {"range", true, [&](json::value& x) { return read_span(x, out.range); }},
            {"context", true,
             [&](json::value& x) {
                 auto& c = out.context;
                 const Field inner[] = {
                     {"diagnostics", true,
                      [&](json::value& y) {
                          // Takes over any element, even null or a number;
                          // code_action_params_are_valid later refuses entries that are not
                          // objects.
                          return read_list(y, c.diagnostics, [](json::value& e, json::value& item) {
                              item = std::move(e);
                              return true;
                          });
                      }},
                     {"only", false,
                      [&](json::value& y) {
                          // The lambdas are needed because read_list is a template and read_text
                          // is overloaded, so neither can be passed by name alone. An empty list
                          // gives an engaged optional holding no texts, distinct from a missing
                          // `only`.
                          return read_optional(y, c.only, [](json::value& list, std::vector<std::string>& texts) {
                              return read_list(list, texts,
                                               [](json::value& e, std::string& t) { return read_text(e, t); });
                          });
                      }},
                     {"triggerKind", false, [&](json::value& y) { return read_integer(y, c.triggerKind); }},
                 };
                 return read_fields(x, inner);
             }},
            {"workDoneToken", false, [&](json::value& x) { return read_any(x, out.workDoneToken); }},
            {"partialResultToken", false, [&](json::value& x) { return read_any(x, out.partialResultToken); }},
        };
        return read_fields(v, fields);
    });
}

// Only the document is required. Both ids are read as plain texts without a length or content
// check at this point.
ReadOutcome<DiagnosticParams> diagnostic_params_from_json(json::value value) {
    return read_top<DiagnosticParams>(value, [](json::value& v, DiagnosticParams& out) {
        const Field fields[] = {
            {"textDocument", true, [&](json::value& x) { return read_document_id(x, out.textDocument); }},
            {"identifier", false, [&](json::value& x) { return read_text(x, out.identifier); }},
            {"previousResultId", false, [&](json::value& x) { return read_text(x, out.previousResultId); }},
            {"workDoneToken", false, [&](json::value& x) { return read_any(x, out.workDoneToken); }},
            {"partialResultToken", false, [&](json::value& x) { return read_any(x, out.partialResultToken); }},
        };
        return read_fields(v, fields);
    });
}

// The context may be missing, but one that is present needs a triggerKind. Whether kind and
// character belong together is left to completion_trigger_class, where kind 2 with "." gives Dot.
ReadOutcome<Completion> completion_from_json(json::value value) {
    return read_top<Completion>(value, [](json::value& v, Completion& out) {
        const Field fields[] = {
            {"textDocument", true, [&](json::value& x) { return read_document_id(x, out.textDocument); }},
            {"position", true, [&](json::value& x) { return read_point(x, out.position); }},
            {"context", false,
             [&](json::value& x) {
                 return read_optional(x, out.context, [](json::value& c, Context& ctx) {
                     const Field inner[] = {
                         {"triggerKind", true, [&](json::value& y) { return read_integer(y, ctx.triggerKind); }},
                         {"triggerCharacter", false,
                          [&](json::value& y) { return read_text(y, ctx.triggerCharacter); }},
                     };
                     return read_fields(c, inner);
                 });
             }},
            {"workDoneToken", false, [&](json::value& x) { return read_any(x, out.workDoneToken); }},
            {"partialResultToken", false, [&](json::value& x) { return read_any(x, out.partialResultToken); }},
        };
        return read_fields(v, fields);
    });
}

// There is no row for partialResultToken, so an object carrying that key is refused, and the array
// form has exactly three elements, with null for an absent token.
ReadOutcome<Hover> hover_from_json(json::value value) {
    return read_top<Hover>(value, [](json::value& v, Hover& out) {
        const Field fields[] = {
            {"textDocument", true, [&](json::value& x) { return read_document_id(x, out.textDocument); }},
            {"position", true, [&](json::value& x) { return read_point(x, out.position); }},
            {"workDoneToken", false, [&](json::value& x) { return read_any(x, out.workDoneToken); }},
        };
        return read_fields(v, fields);
    });
}

// Inside a given context, triggerKind and isRetrigger are both required. activeSignatureHelp stays
// raw JSON here; signature_context_is_valid then insists that it is an object.
ReadOutcome<SignatureHelp> signature_help_from_json(json::value value) {
    return read_top<SignatureHelp>(value, [](json::value& v, SignatureHelp& out) {
        const Field fields[] = {
            {"textDocument", true, [&](json::value& x) { return read_document_id(x, out.textDocument); }},
            {"position", true, [&](json::value& x) { return read_point(x, out.position); }},
            {"context", false,
             [&](json::value& x) {
                 return read_optional(x, out.context, [](json::value& c, SignatureContext& ctx) {
                     const Field inner[] = {
                         {"triggerKind", true, [&](json::value& y) { return read_integer(y, ctx.triggerKind); }},
                         {"triggerCharacter", false,
                          [&](json::value& y) { return read_text(y, ctx.triggerCharacter); }},
                         {"isRetrigger", true, [&](json::value& y) { return read_bool(y, ctx.isRetrigger); }},
                         {"activeSignatureHelp", false,
                          [&](json::value& y) { return read_any(y, ctx.activeSignatureHelp); }},
                     };
                     return read_fields(c, inner);
                 });
             }},
            {"workDoneToken", false, [&](json::value& x) { return read_any(x, out.workDoneToken); }},
        };
        return read_fields(v, fields);
    });
}

// The numbers follow the row order of the table in read_options, so "insertFinalNewline" gives 3.
// Both lists have to change together to keep that match.
std::optional<std::uint8_t> formatting_option_field(std::string_view key) {
    static constexpr std::string_view kKeys[] = {"tabSize", "insertSpaces", "trimTrailingWhitespace",
                                                 "insertFinalNewline", "trimFinalNewlines"};
    // The bound is the length of kKeys written out; a key added to the list is not found until
    // this number grows with it.
    for (std::uint8_t i = 0; i < 5; ++i) {
        if (kKeys[i] == key) return i;
    }
    return std::nullopt;
}

// The limit counts bytes, not characters: 100 characters of three UTF-8 bytes each make 300 bytes
// and are refused.
bool identity_text_is_valid(std::string_view text) {
    return !text.empty() && text.size() <= 256 && text.find('\0') == std::string_view::npos;
}

// The sense is the reverse of identity_text_is_valid: true means that something is wrong.
bool has_invalid_identity_text(std::initializer_list<std::string_view> texts) {
    for (const auto text : texts) {
        if (!identity_text_is_valid(text)) return true;
    }
    return false;
}

}  // namespace devoro::lsp
