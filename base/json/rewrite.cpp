#include "base/json/rewrite.hpp"

#include "base/json/detail.hpp"
#include "base/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <optional>
#include <unordered_set>
#include <vector>

namespace base::json {

namespace bj = boost::json;

namespace {

// Writes each token as the parser meets it. Arrays and scalars go out as they
// come; an object's members go out in the order they come, each member's
// place noted, and an object whose names were not already in byte order (or
// repeat) has its members put in order when it closes, which moves text but
// parses nothing again.
class Rewrite {
public:
    explicit Rewrite(const ReadOptions& options) : options_(options) {}

    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    std::string out;
    std::optional<JsonError> failure;  // our own refusal, as the reader's builder gives it

    void clear() {
        out.clear();
        failure.reset();
        levels_.clear();
        members_.clear();
        keys_.clear();
        number_.clear();
        in_string_ = in_key_ = in_number_ = false;
    }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_array_begin(bj::error_code&) {
        begin_value();
        out.push_back('[');
        levels_.push_back(Level{.object = false});
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) {
        levels_.pop_back();
        out.push_back(']');
        return true;
    }
    bool on_object_begin(bj::error_code&) {
        begin_value();
        out.push_back('{');
        levels_.push_back(Level{.object = true, .body = out.size(), .members = members_.size(), .keys = keys_.size()});
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        Level& level = levels_.back();
        if (members_.size() > level.members) members_.back().end = out.size();
        if (!level.in_order) put_in_order(level);
        out.push_back('}');
        members_.resize(level.members);
        keys_.resize(level.keys);
        levels_.pop_back();
        return true;
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        open_string();
        detail::append_escaped(out, std::string_view(s.data(), s.size()));
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        open_string();
        detail::append_escaped(out, std::string_view(s.data(), s.size()));
        out.push_back('"');
        in_string_ = false;
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        open_key();
        keys_.append(s.data(), s.size());
        detail::append_escaped(out, std::string_view(s.data(), s.size()));
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
        open_key();
        keys_.append(s.data(), s.size());
        detail::append_escaped(out, std::string_view(s.data(), s.size()));
        out += "\":";
        in_key_ = false;
        return note_key(ec);
    }

    bool on_number_part(bj::string_view s, bj::error_code&) {
        open_number();
        (options_.numbers == Numbers::ExactText ? out : number_).append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
        open_number();
        in_number_ = false;
        if (options_.numbers == Numbers::ExactText) {
            out.append(s.data(), s.size());
            return true;
        }
        append_integer(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) {
        open_number();
        in_number_ = false;
        if (options_.numbers == Numbers::ExactText) {
            out.append(s.data(), s.size());
            return true;
        }
        append_integer(u);
        return true;
    }
    bool on_double(double d, bj::string_view s, bj::error_code& ec) {
        open_number();
        in_number_ = false;
        if (options_.numbers == Numbers::ExactText) {
            out.append(s.data(), s.size());
            return true;
        }
        number_.append(s.data(), s.size());
        // As the reader makes values of numbers: an integer literal out of
        // range is refused, every other literal converted exactly.
        if (number_.find_first_of(".eE") == std::string::npos) {
            failure.emplace(JsonError::Kind::IntegerOutOfRange, "JSON integer " + number_ + " is out of range");
            ec = bj::error::extra_data;
            return false;
        }
        double exact = 0;
        if (std::from_chars(number_.data(), number_.data() + number_.size(), exact).ec == std::errc()) d = exact;
        append_double(out, d);
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        begin_value();
        out += b ? "true" : "false";
        return true;
    }
    bool on_null(bj::error_code&) {
        begin_value();
        out += "null";
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    // A member's decoded name (in `keys_`) and its text in `out`, from the
    // opening quote of its name to the end of its value.
    struct Member {
        std::size_t key;
        std::size_t key_size;
        std::size_t begin;
        std::size_t end;
    };
    // The names of an object's members, for finding a repeat: indexes into
    // `members_`, hashed and compared by name.
    struct NameHash {
        const Rewrite* self;
        std::size_t operator()(std::size_t m) const { return std::hash<std::string_view>{}(self->name(m)); }
    };
    struct NameEqual {
        const Rewrite* self;
        bool operator()(std::size_t a, std::size_t b) const { return self->name(a) == self->name(b); }
    };
    using Names = std::unordered_set<std::size_t, NameHash, NameEqual>;
    struct Level {
        bool object;
        std::size_t count = 0;    // values (members) so far
        std::size_t body = 0;     // an object's text after its brace
        std::size_t members = 0;  // its first member in `members_`
        std::size_t keys = 0;     // its first name in `keys_`
        bool in_order = true;     // every name so far after the one before
        std::unique_ptr<Names> names;  // once out of order and repeats refused
    };

    std::string_view name(std::size_t m) const {
        return std::string_view(keys_).substr(members_[m].key, members_[m].key_size);
    }

    void begin_value() {
        if (levels_.empty()) return;
        Level& top = levels_.back();
        if (!top.object && top.count++ != 0) out.push_back(',');
    }
    void open_string() {
        if (in_string_) return;
        begin_value();
        out.push_back('"');
        in_string_ = true;
    }
    void open_number() {
        if (in_number_) return;
        begin_value();
        number_.clear();
        in_number_ = true;
    }
    void open_key() {
        if (in_key_) return;
        in_key_ = true;
        Level& top = levels_.back();
        if (top.count++ != 0) {
            members_.back().end = out.size();
            out.push_back(',');
        }
        members_.push_back(Member{.key = keys_.size(), .key_size = 0, .begin = out.size(), .end = 0});
        out.push_back('"');
    }

    bool note_key(bj::error_code& ec) {
        Member& member = members_.back();
        member.key_size = keys_.size() - member.key;
        Level& top = levels_.back();
        const std::size_t latest = members_.size() - 1;
        if (top.in_order && latest > top.members && !(name(latest - 1) < name(latest))) top.in_order = false;
        // While every name follows the one before, none can repeat one.
        if (options_.duplicate_keys != DuplicateKeys::Reject || top.in_order) return true;
        if (!top.names) {
            top.names = std::make_unique<Names>(16, NameHash{this}, NameEqual{this});
            for (std::size_t m = top.members; m < latest; ++m) top.names->insert(m);
        }
        if (top.names->insert(latest).second) return true;
        failure.emplace(JsonError::Kind::DuplicateKey, "duplicate JSON key " + debug_quote(std::string(name(latest))));
        ec = bj::error::extra_data;  // any code stops the parser; `failure` tells the truth
        return false;
    }

    // The members of the closing object in byte order of their names, the
    // last of a repeated name kept. The text is built once in `scratch_`:
    // with what precedes the object when that is shorter than the object
    // (then the two buffers change places), else only the members, copied
    // back.
    void put_in_order(const Level& level) {
        order_.resize(members_.size() - level.members);
        std::iota(order_.begin(), order_.end(), level.members);
        std::stable_sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) { return name(a) < name(b); });
        const bool change_places = level.body <= out.size() - level.body;
        scratch_.clear();
        if (change_places) scratch_.append(out, 0, level.body);
        bool first = true;
        for (std::size_t i = 0; i < order_.size(); ++i) {
            if (i + 1 < order_.size() && name(order_[i]) == name(order_[i + 1])) continue;
            if (!first) scratch_.push_back(',');
            first = false;
            const Member& m = members_[order_[i]];
            scratch_.append(out, m.begin, m.end - m.begin);
        }
        if (change_places) {
            out.swap(scratch_);
        } else {
            out.resize(level.body);
            out.append(scratch_);
        }
    }

    void append_integer(auto n) {
        char buf[24];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
        out.append(buf, static_cast<std::size_t>(end - buf));
    }

    const ReadOptions& options_;
    std::vector<Level> levels_;
    std::vector<Member> members_;
    std::string keys_;
    std::string number_;
    std::string scratch_;
    std::vector<std::size_t> order_;
    bool in_string_ = false;
    bool in_key_ = false;
    bool in_number_ = false;
};

}  // namespace

struct SortedRewriter::State : detail::PieceParser<Rewrite> {
    using PieceParser::PieceParser;
};

SortedRewriter::SortedRewriter(const ReadOptions& options) : state_(std::make_unique<State>(options)) {}

SortedRewriter::~SortedRewriter() = default;

void SortedRewriter::feed(std::string_view piece) { state_->feed(piece); }

std::expected<void, JsonError> SortedRewriter::finish() {
    if (auto refused = state_->finish()) return std::unexpected(std::move(*refused));
    return {};
}

std::string& SortedRewriter::text() { return state_->handler().out; }

void SortedRewriter::reset() {
    state_->reset();
    state_->handler().clear();
}

std::expected<std::string, JsonError> rewrite_sorted(std::string_view text, const ReadOptions& options) {
    SortedRewriter rewriter(options);
    rewriter.feed(text);
    if (auto done = rewriter.finish(); !done) return std::unexpected(std::move(done.error()));
    return std::move(rewriter.text());
}

}  // namespace base::json
