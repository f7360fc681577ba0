#include "base/json/members.hpp"

#include "base/json/detail.hpp"
#include "base/json/writer.hpp"
#include "base/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <set>

namespace base::json {

namespace bj = boost::json;

namespace {

// Checks a text as the reader's builder does, building nothing: the parser
// checks syntax, UTF-8 and depth; this refuses what the builder refuses on
// top of it (integers beyond 64 bits, with numbers read as values; repeated
// names, when they are refused) and notes numbers beyond the doubles.
class Checker {
public:
    explicit Checker(const ReadOptions& options) : options_(options) {}

    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    bool refused = false;
    bool complete = false;
    bool infinite = false;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_array_begin(bj::error_code&) {
        ++depth_;
        if (tracks_keys()) keys_.emplace_back();
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) { return closed(); }
    bool on_object_begin(bj::error_code&) {
        ++depth_;
        if (tracks_keys()) keys_.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) { return closed(); }
    bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_string(bj::string_view, std::size_t, bj::error_code&) { return added(); }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (tracks_keys()) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
        if (!tracks_keys()) return true;
        key_.append(s.data(), s.size());
        const bool fresh = keys_.back().insert(key_).second;
        key_.clear();
        return fresh || refuse(ec);
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, bj::string_view, bj::error_code&) {
        number_.clear();
        return added();
    }
    bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) {
        number_.clear();
        return added();
    }
    bool on_double(double d, bj::string_view s, bj::error_code& ec) {
        number_.append(s.data(), s.size());
        if (options_.numbers == Numbers::Values && number_.find_first_of(".eE") == std::string::npos) return refuse(ec);
        // Beyond the doubles, as an exact conversion finds (a literal too
        // small for them reads as zero).
        double exact = 0;
        const auto converted = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
        if (converted.ec == std::errc::result_out_of_range ? !(std::abs(d) < 1.0) : !std::isfinite(exact)) infinite = true;
        number_.clear();
        return added();
    }
    bool on_bool(bool, bj::error_code&) { return added(); }
    bool on_null(bj::error_code&) { return added(); }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    bool tracks_keys() const { return options_.duplicate_keys == DuplicateKeys::Reject; }
    bool closed() {
        --depth_;
        if (tracks_keys()) keys_.pop_back();
        return added();
    }
    bool added() {
        if (depth_ == 0) complete = true;
        return true;
    }
    bool refuse(bj::error_code& ec) {
        refused = true;
        ec = bj::error::extra_data;  // any code stops the parser
        return false;
    }

    const ReadOptions& options_;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string, std::less<>>> keys_;  // of each open container, with repeats refused
    std::string key_;
    std::string number_;
};

// Steps over checked text: white space, one string literal, one value.
// Each stops at the end of the text, whatever it holds.
std::size_t skip_blank(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
}

// `i` at the opening quote; gives the place after the closing one.
std::size_t skip_string(std::string_view t, std::size_t i) {
    ++i;
    while (i < t.size()) {
        i += plain_run_length(t.substr(i));
        if (i >= t.size()) break;
        if (t[i] == '"') return i + 1;
        i += t[i] == '\\' ? 2 : 1;
    }
    return t.size();
}

std::size_t skip_value(std::string_view t, std::size_t i) {
    if (i >= t.size()) return i;
    if (t[i] == '"') return skip_string(t, i);
    if (t[i] == '{' || t[i] == '[') {
        std::size_t depth = 0;
        while (i < t.size()) {
            const char c = t[i];
            if (c == '"') {
                i = skip_string(t, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return i;
    }
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
           t[i] != '\r')
        ++i;
    return i;
}

}  // namespace

std::string string_literal_text(std::string_view literal) {
    // Checked text: every escape is whole and a \u pair is a surrogate pair.
    const std::string_view body = literal.size() >= 2 ? literal.substr(1, literal.size() - 2) : std::string_view();
    std::string out;
    out.reserve(body.size());
    const auto hex = [&](std::size_t at) {
        unsigned v = 0;
        for (std::size_t k = at; k < at + 4 && k < body.size(); ++k) {
            const char c = body[k];
            v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return v;
    };
    std::size_t i = 0;
    while (i < body.size()) {
        const std::size_t slash = body.find('\\', i);
        out.append(body.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
        if (slash == std::string_view::npos || slash + 1 >= body.size()) break;
        i = slash + 2;
        switch (body[slash + 1]) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                unsigned code = hex(i);
                i += 4;
                if (code >= 0xD800 && code < 0xDC00 && i + 6 <= body.size()) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (hex(i + 2) - 0xDC00);
                    i += 6;
                }
                base::append_utf8(out, code);
                break;
            }
            default: out.push_back(body[slash + 1]); break;  // " \ /
        }
    }
    return out;
}

std::expected<void, JsonError> ObjectMembers::read(std::string_view text, const ReadOptions& options) {
    checked_ = {};
    object_ = false;
    infinite_ = false;
    members_.clear();
    names_.clear();
    if (text.size() > options.max_bytes) return std::unexpected(detail::too_large(text.size(), options));
    bj::basic_parser<Checker> parser(detail::parse_options_of(options), options);
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    const Checker& c = parser.handler();
    if (c.refused || ec || used < text.size() || !c.complete) {
        // The reader's own refusal, word for word.
        auto value = base::json::read(text, options);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::unexpected(detail::refusal(std::nullopt, ec, used, text.size(), c.complete, options)
                                   .value_or(JsonError(JsonError::Kind::Syntax, "invalid JSON", used)));
    }
    checked_ = text;
    infinite_ = c.infinite;
    split(text);
    return {};
}

std::expected<CheckedJson, JsonError> ObjectMembers::check(std::string text, const ReadOptions& options) {
    ObjectMembers members;
    if (auto checked = members.read(text, options); !checked) return std::unexpected(std::move(checked.error()));
    const bool infinite = members.infinite_;
    return CheckedJson(std::move(text), infinite);
}

bool ObjectMembers::read(const CheckedJson& text) {
    members_.clear();
    names_.clear();
    object_ = false;
    checked_ = text.text_;
    infinite_ = text.infinite_;
    split(checked_);
    return object_;
}

CheckedJson ObjectMembers::copy(std::string_view name) const {
    const MemberText* member = find(name);
    if (!member) return CheckedJson();
    return CheckedJson(std::string(member->text), infinite_);
}

bool ObjectMembers::read_member(const ObjectMembers& outer, std::string_view name) {
    const MemberText* member = outer.find(name);
    const std::string_view text = member ? member->text : std::string_view();
    const bool infinite = outer.infinite_;
    members_.clear();
    names_.clear();
    object_ = false;
    checked_ = text;
    infinite_ = infinite;
    if (!member) return false;
    split(text);
    return object_;
}

void ObjectMembers::split(std::string_view t) {
    std::size_t i = skip_blank(t, 0);
    if (i >= t.size() || t[i] != '{') return;
    object_ = true;
    // Names that held escapes are decoded into `names_` and viewed once all
    // are there (the list may move while it grows).
    std::vector<std::pair<std::size_t, std::size_t>> decoded;  // member, name
    i = skip_blank(t, i + 1);
    while (i < t.size() && t[i] == '"') {
        const std::size_t name_at = i;
        i = skip_string(t, i);
        const std::string_view literal = t.substr(name_at, i - name_at);
        i = skip_blank(t, i);
        if (i >= t.size() || t[i] != ':') break;
        i = skip_blank(t, i + 1);
        const std::size_t value_at = i;
        i = skip_value(t, i);
        MemberText member{literal.substr(1, literal.size() - 2), t.substr(value_at, i - value_at)};
        if (member.name.find('\\') != std::string_view::npos) {
            decoded.emplace_back(members_.size(), names_.size());
            names_.push_back(string_literal_text(literal));
        }
        members_.push_back(member);
        i = skip_blank(t, i);
        if (i >= t.size() || t[i] != ',') break;
        i = skip_blank(t, i + 1);
    }
    for (const auto& [member, name] : decoded) members_[member].name = names_[name];
}

const MemberText* ObjectMembers::find(std::string_view name) const {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->name == name) return &*it;
    return nullptr;
}

bool ObjectMembers::has_repeated_names() const {
    for (std::size_t i = 1; i < members_.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (members_[i].name == members_[j].name) return true;
    return false;
}

std::optional<std::string> ObjectMembers::string(std::string_view name) const {
    const MemberText* member = find(name);
    if (!member || !member->is_string()) return std::nullopt;
    return string_literal_text(member->text);
}

}  // namespace base::json
