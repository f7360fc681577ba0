// The strict JSON reader (base/json): any text is refused with a JsonError or
// read into a value that the writer writes back and the reader reads again to
// the same value and the same text (values holding a number too large for a
// double aside: they read as an infinity, which JSON cannot carry). With each
// choice of repeated names and numbers, the one-pass rewriter, given the text
// whole or cut in three, comes to what reading and writing sorted give, and
// the length and depth the reader measures are those of the text written and
// of a walk. An object's members read where they stand are refused or taken
// as the reader decides, each member's text reading again as the value the
// reader keeps for its name. The quick pass takes only texts the reader
// reads.

#include "base/json/detail.hpp"
#include "base/json/members.hpp"
#include "base/json/reader.hpp"
#include "base/json/rewrite.hpp"
#include "base/json/writer.hpp"
#include "fuzz/support/check.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>

namespace {

bool finite(const boost::json::value& value) {
    if (value.is_double()) return std::isfinite(value.get_double());
    if (const auto* array = value.if_array()) return std::all_of(array->begin(), array->end(), finite);
    if (const auto* object = value.if_object()) {
        return std::all_of(object->begin(), object->end(), [](const auto& item) { return finite(item.value()); });
    }
    return true;
}

// The rewriter against `read` and `write_sorted`, its pieces copied or
// staying in place.
std::size_t deepest(const boost::json::value& value, std::size_t depth) {
    std::size_t most = depth;
    if (const auto* array = value.if_array()) {
        for (const auto& item : *array) most = std::max(most, deepest(item, depth + 1));
    } else if (const auto* object = value.if_object()) {
        for (const auto& member : *object) most = std::max(most, deepest(member.value(), depth + 1));
    }
    return most;
}

void check_pieces(std::string_view text, const base::json::ReadOptions& options) {
    base::json::ReadFacts facts;
    auto value = base::json::read(text, options, facts);
    std::string expected;
    if (value) {
        auto written = base::json::write_sorted(*value);
        FUZZ_CHECK(written.has_value(), "a value the reader accepted cannot be written");
        expected = std::move(*written);
        FUZZ_CHECK(facts.written_size == expected.size(),
                   "the reader counts " + std::to_string(facts.written_size) + " bytes for " + expected);
        FUZZ_CHECK(facts.depth == deepest(*value, 0), "the reader's depth is " + std::to_string(facts.depth));
    }
    const std::size_t first = text.size() / 3, second = text.size() * 2 / 3;
    const std::string_view cuts[][3] = {
        {text, {}, {}},
        {text.substr(0, first), text.substr(first, second - first), text.substr(second)},
    };
    using Piece = base::json::SortedRewriter::Piece;
    base::json::SortedRewriter rewriter(options);
    for (const auto kind : {Piece::Copied, Piece::StaysInPlace}) {
        for (const auto& pieces : cuts) {
            rewriter.reset();
            for (const auto piece : pieces) rewriter.feed(piece, kind);
            auto rewritten = rewriter.finish();
            FUZZ_CHECK(rewritten.has_value() == value.has_value(), "the rewriter decides otherwise");
            if (value) {
                std::string joined;
                for (const auto span : rewriter.spans()) joined += span;
                FUZZ_CHECK(joined == expected, "the rewriter writes " + joined + " for " + expected);
                FUZZ_CHECK(rewriter.text() == expected, "the rewriter's text is " + rewriter.text());
                continue;
            }
            FUZZ_CHECK(rewritten.error().kind() == value.error().kind(), rewritten.error().debug());
            if (pieces[1].empty() && pieces[2].empty()) {
                FUZZ_CHECK(rewritten.error().display() == value.error().display() &&
                               rewritten.error().offset() == value.error().offset(),
                           rewritten.error().debug() + " for " + value.error().debug());
            }
        }
    }
}

void check_members(std::string_view text, const base::json::ReadOptions& options) {
    auto value = base::json::read(text, options);
    // The quick pass the members' read tries first takes only what the
    // strict reader reads, with no number beyond the doubles.
    if (base::json::quickly_accepted(text, options))
        FUZZ_CHECK(value.has_value() && finite(*value), "the quick pass takes a text the reader refuses or reads as an infinity");
    base::json::ObjectMembers members;
    auto taken = members.read(text, options);
    FUZZ_CHECK(taken.has_value() == value.has_value(), "the members' reader decides otherwise");
    if (!value) {
        FUZZ_CHECK(taken.error().display() == value.error().display() && taken.error().offset() == value.error().offset(),
                   taken.error().debug() + " for " + value.error().debug());
        return;
    }
    FUZZ_CHECK(members.is_object() == value->is_object(), "an object taken for another value or the reverse");
    if (!value->is_object()) return;
    base::json::ReadOptions again_options = options;
    again_options.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    std::size_t names = 0;
    for (const auto& m : members.members()) {
        const auto* kept = value->as_object().if_contains(boost::json::string_view(m.name.data(), m.name.size()));
        FUZZ_CHECK(kept != nullptr, "a member the reader does not have: " + std::string(m.name));
        auto again = base::json::read(m.text, again_options);
        FUZZ_CHECK(again.has_value(), "a member's text is refused: " + std::string(m.text));
        if (members.find(m.name) != &m) continue;
        ++names;
        FUZZ_CHECK(finite(*kept) ? *again == *kept : !finite(*again), "a member's text reads as another value: " + std::string(m.text));
        if (again->is_string() && !base::json::number_text(*again)) {
            FUZZ_CHECK(base::json::string_literal_text(m.text) == std::string_view(again->get_string()),
                       "a string decodes otherwise: " + std::string(m.text));
            std::string whole;
            FUZZ_CHECK(base::json::string_literal_text_into(whole, m.text) && whole == again->get_string(),
                       "a string decodes otherwise into kept room: " + std::string(m.text));
            // From this literal's opening quote to the end of the object's
            // last quote: one literal only when the literal ends there.
            const std::string_view rest(m.text.data(), static_cast<std::size_t>(text.data() + text.rfind('"') + 1 - m.text.data()));
            FUZZ_CHECK(base::json::string_literal_text_into(whole, rest) == (rest.size() == m.text.size()),
                       "a piece past a literal's end taken for one: " + std::string(rest));
            // Checked and decoded in one pass: taken as the quick pass takes
            // it, as the text it holds, after what was there.
            std::string appended = "kept";
            const bool taken = base::json::append_quickly_accepted_literal_text(appended, m.text, options);
            FUZZ_CHECK(taken == base::json::quickly_accepted_literal(m.text, options).has_value(),
                       "the one-pass check takes a literal otherwise: " + std::string(m.text));
            FUZZ_CHECK(appended == (taken ? "kept" + std::string(again->get_string()) : std::string("kept")),
                       "the one-pass check decodes otherwise: " + std::string(m.text));
        }
        base::json::ObjectMembers inner, copied;
        const bool object = inner.read_member(members, m.name);
        FUZZ_CHECK(object == again->is_object(), "a member's object taken otherwise");
        FUZZ_CHECK(copied.read(members.copy(m.name)) == object, "a checked copy reads otherwise");
        FUZZ_CHECK(copied.members().size() == inner.members().size(), "a checked copy has other members");
    }
    FUZZ_CHECK(names == value->as_object().size(), "the members' names are not the reader's");
    if (options.numbers != base::json::Numbers::Values) return;
    // The same pass noting which values are in canonical form: the same
    // members, and a value noted so is the writer's text of it.
    base::json::ObjectMembers noted;
    FUZZ_CHECK(noted.read(text, options, base::json::CanonicalForm{}).has_value(), "noting the form refuses the text");
    FUZZ_CHECK(noted.members().size() == members.members().size(), "noting the form takes other members");
    for (const auto& m : noted.members()) {
        if (!m.canonical) continue;
        auto again = base::json::read(m.text, again_options);
        FUZZ_CHECK(again && base::json::write_sorted(*again).value_or("") == m.text,
                   "a value noted canonical is not the writer's text: " + std::string(m.text));
    }
}

// The input as a string literal's body: the one scan a literal alone gets
// first decides it alike at either width, and only as the reader and the
// writer do (taken only when the reader reads the literal, noted canonical
// exactly when the writer writes it so), as quickly_accepted_literal gives.
void check_literal_scan(std::string_view body, const base::json::ReadLimits& limits) {
    const auto narrow = base::json::detail::ascii_literal_body(body, false);
    FUZZ_CHECK(narrow == base::json::detail::ascii_literal_body(body, true), "the literal scan decides otherwise at another width");
    if (!narrow) return;
    const std::string literal = "\"" + std::string(body) + "\"";
    FUZZ_CHECK(base::json::quickly_accepted_literal(literal, limits) == narrow, "a literal alone is noted otherwise than scanned");
    const auto read = base::json::read(literal, limits);
    FUZZ_CHECK(read.has_value(), "the literal scan takes a literal the reader refuses: " + literal);
    FUZZ_CHECK(*narrow == (base::json::write_sorted(*read).value() == literal), "the literal scan notes canonical otherwise: " + literal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::json::ReadLimits limits{.max_bytes = 1 << 20, .max_depth = 64};
    if (size + 2 <= limits.max_bytes) check_literal_scan(fuzz::as_text(data, size), limits);
    for (const auto repeats : {base::json::DuplicateKeys::Reject, base::json::DuplicateKeys::KeepLast}) {
        for (const auto numbers : {base::json::Numbers::Values, base::json::Numbers::ExactText}) {
            const base::json::ReadOptions options{.max_bytes = limits.max_bytes, .max_depth = 64, .duplicate_keys = repeats, .numbers = numbers};
            check_pieces(fuzz::as_text(data, size), options);
            check_members(fuzz::as_text(data, size), options);
        }
    }
    auto value = base::json::read(fuzz::as_text(data, size), limits);
    if (!value) {
        FUZZ_CHECK(value.error().offset() <= size, value.error().debug());
        return 0;
    }
    if (!finite(*value)) return 0;
    auto written = base::json::write_sorted(*value);
    FUZZ_CHECK(written.has_value(), "a value the reader accepted cannot be written");
    auto again = base::json::read(*written, {.max_bytes = written->size(), .max_depth = 64});
    FUZZ_CHECK(again.has_value(), "written text is refused: " + *written);
    FUZZ_CHECK(*again == *value, *written + " reads back as " + boost::json::serialize(*again));
    auto rewritten = base::json::write_sorted(*again);
    FUZZ_CHECK(rewritten && *rewritten == *written, "writing is not stable: " + *written);
    return 0;
}
