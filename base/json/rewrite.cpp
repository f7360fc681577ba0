#include "base/json/rewrite.hpp"

#include "base/json/detail.hpp"
#include "base/json/writer.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <functional>
#include <numeric>
#include <optional>
#include <unordered_set>
#include <vector>

namespace base::json {

namespace bj = boost::json;

namespace {

// A string run from a piece that stays is referred to, not copied, from this
// length on (or when it continues such a run).
constexpr std::size_t kReferredRunBytes = 4096;
// More spans than this are joined (all but the referred runs) into one
// buffer: a gathered write takes a few dozen spans a call.
constexpr std::size_t kMaxSpans = 32;
constexpr std::string_view kComma = ",";

// Writes each token as the parser meets it into a list of segments: bytes of
// its own buffer, or runs of a piece that stays in place. An object's members
// are noted as ranges of segments; when an object whose names were not in
// byte order (or repeat) closes, the order of its members is noted, and the
// segments are put in that order only once, when the text is asked for. So
// nothing is parsed again and no text is moved for the order.
class Rewrite {
public:
    explicit Rewrite(const ReadOptions& options) : options_(options) {}

    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    std::optional<JsonError> failure;  // our own refusal, as the reader's builder gives it

    // The piece the parser is given next; one that stays may be referred to.
    void set_piece(std::string_view piece, bool stays) { piece_ = stays ? piece : std::string_view(); }

    void clear() {
        failure.reset();
        out_.clear();
        segments_.clear();
        joinable_ = false;
        levels_.clear();
        members_.clear();
        keys_.clear();
        orders_.clear();
        ranges_.clear();
        number_.clear();
        spans_.clear();
        joined_.clear();
        whole_.clear();
        in_string_ = in_key_ = in_number_ = false;
        piece_ = {};
    }

    // The text in order, as a few spans.
    std::span<const std::string_view> spans() {
        spans_.clear();
        gather(0, segments_.size());
        if (spans_.size() > kMaxSpans) join_short_spans();
        return spans_;
    }

    // The text in one string.
    std::string& text() {
        const auto parts = spans();
        if (parts.size() == 1 && parts[0].data() == out_.data() && parts[0].size() == out_.size()) return out_;
        whole_.clear();
        for (const auto part : parts) whole_.append(part);
        return whole_;
    }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_array_begin(bj::error_code&) {
        begin_value();
        emit('[');
        levels_.push_back(Level{.object = false});
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) {
        levels_.pop_back();
        emit(']');
        return true;
    }
    bool on_object_begin(bj::error_code&) {
        begin_value();
        emit('{');
        cut();
        levels_.push_back(
            Level{.object = true, .body = segments_.size(), .members = members_.size(), .keys = keys_.size()});
        // An empty segment of its own marks where the body starts, to note
        // the order of the members at.
        segments_.push_back(Segment{nullptr, out_.size(), 0, 0});
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        Level& level = levels_.back();
        if (members_.size() > level.members) end_member();
        if (!level.in_order) note_order(level);
        emit('}');
        members_.resize(level.members);
        keys_.resize(level.keys);
        levels_.pop_back();
        return true;
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        open_string();
        emit_string_run(std::string_view(s.data(), s.size()));
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        open_string();
        emit_string_run(std::string_view(s.data(), s.size()));
        emit('"');
        in_string_ = false;
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        open_key();
        keys_.append(s.data(), s.size());
        emit_escaped(std::string_view(s.data(), s.size()));
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
        open_key();
        keys_.append(s.data(), s.size());
        emit_escaped(std::string_view(s.data(), s.size()));
        emit("\":");
        in_key_ = false;
        return note_key(ec);
    }

    bool on_number_part(bj::string_view s, bj::error_code&) {
        open_number();
        if (options_.numbers == Numbers::ExactText) emit(std::string_view(s.data(), s.size()));
        else number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) { return integer(i, s); }
    bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) { return integer(u, s); }
    bool on_double(double d, bj::string_view s, bj::error_code& ec) {
        open_number();
        in_number_ = false;
        if (options_.numbers == Numbers::ExactText) {
            emit(std::string_view(s.data(), s.size()));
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
        std::string text;
        append_double(text, d);
        emit(text);
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        begin_value();
        emit(b ? std::string_view("true") : std::string_view("false"));
        return true;
    }
    bool on_null(bj::error_code&) {
        begin_value();
        emit("null");
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    // `size` bytes of `out_` from `offset`, or, with `at`, bytes elsewhere (a
    // run of a piece that stays, or a constant). `order`: 1 + the index of the
    // member order of the object whose body this (empty) segment starts, or 0.
    struct Segment {
        const char* at;
        std::size_t offset;
        std::size_t size;
        std::size_t order;
    };
    // A member's decoded name (in `keys_`) and its segments, from the opening
    // quote of its name to the end of its value.
    struct Member {
        std::size_t key;
        std::size_t key_size;
        std::size_t begin;
        std::size_t end;
    };
    // The members of an object in the order they are written: `count`
    // segment ranges in `ranges_` from `first`; the object's own segments end
    // at `end`.
    struct Order {
        std::size_t end;
        std::size_t first;
        std::size_t count;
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
        std::size_t body = 0;     // an object's empty segment after its brace
        std::size_t members = 0;  // its first member in `members_`
        std::size_t keys = 0;     // its first name in `keys_`
        bool in_order = true;     // every name so far after the one before
        std::unique_ptr<Names> names;  // once out of order and repeats refused
    };

    std::string_view name(std::size_t m) const {
        return std::string_view(keys_).substr(members_[m].key, members_[m].key_size);
    }

    // The next bytes start a segment of their own.
    void cut() { joinable_ = false; }

    Segment& own_tail() {
        if (!joinable_ || segments_.empty() || segments_.back().at != nullptr)
            segments_.push_back(Segment{nullptr, out_.size(), 0, 0});
        joinable_ = true;
        return segments_.back();
    }
    void emit(char c) {
        own_tail().size += 1;
        out_.push_back(c);
    }
    void emit(std::string_view bytes) {
        own_tail().size += bytes.size();
        out_.append(bytes);
    }
    void emit_escaped(std::string_view text) {
        Segment& tail = own_tail();
        const std::size_t before = out_.size();
        detail::append_escaped(out_, text);
        tail.size += out_.size() - before;
    }
    // A run of a string's text: referred to where it lies when it is long,
    // in a piece that stays and needs no escape; else escaped into `out_`.
    void emit_string_run(std::string_view run) {
        const std::less_equal<const char*> not_after;
        const bool stays = !piece_.empty() && not_after(piece_.data(), run.data()) &&
                           not_after(run.data() + run.size(), piece_.data() + piece_.size());
        if (stays && !run.empty()) {
            Segment* tail = joinable_ && !segments_.empty() ? &segments_.back() : nullptr;
            const bool continues = tail != nullptr && tail->at != nullptr && tail->at + tail->size == run.data();
            if ((continues || run.size() >= kReferredRunBytes) && detail::plain_run<false>(run) == run.size()) {
                if (continues) tail->size += run.size();
                else segments_.push_back(Segment{run.data(), 0, run.size(), 0});
                joinable_ = true;
                return;
            }
        }
        emit_escaped(run);
    }
    // The end of an integer literal (`s` its last part): its text, or its
    // value written again.
    bool integer(auto n, bj::string_view s) {
        open_number();
        in_number_ = false;
        if (options_.numbers == Numbers::ExactText) {
            emit(std::string_view(s.data(), s.size()));
            return true;
        }
        char buf[24];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
        emit(std::string_view(buf, static_cast<std::size_t>(end - buf)));
        return true;
    }

    void begin_value() {
        if (levels_.empty()) return;
        Level& top = levels_.back();
        if (!top.object && top.count++ != 0) emit(',');
    }
    void open_string() {
        if (in_string_) return;
        begin_value();
        emit('"');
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
            end_member();
            emit(',');
        }
        cut();
        members_.push_back(Member{.key = keys_.size(), .key_size = 0, .begin = segments_.size(), .end = 0});
        emit('"');
    }
    void end_member() {
        cut();
        members_.back().end = segments_.size();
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

    // The closing object's members in byte order of their names, the last of
    // a repeated name kept, noted for `gather`.
    void note_order(const Level& level) {
        sorted_.resize(members_.size() - level.members);
        std::iota(sorted_.begin(), sorted_.end(), level.members);
        std::stable_sort(sorted_.begin(), sorted_.end(),
                         [this](std::size_t a, std::size_t b) { return name(a) < name(b); });
        const std::size_t first = ranges_.size();
        for (std::size_t i = 0; i < sorted_.size(); ++i) {
            if (i + 1 < sorted_.size() && name(sorted_[i]) == name(sorted_[i + 1])) continue;
            ranges_.emplace_back(members_[sorted_[i]].begin, members_[sorted_[i]].end);
        }
        orders_.push_back(Order{.end = segments_.size(), .first = first, .count = ranges_.size() - first});
        segments_[level.body].order = orders_.size();
    }

    // The spans of segments [from, to), the noted orders followed; each span
    // joined to the one before when it continues it.
    void gather(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to;) {
            const Segment& s = segments_[i];
            if (s.order != 0) {
                const Order& order = orders_[s.order - 1];
                for (std::size_t m = 0; m < order.count; ++m) {
                    if (m != 0) add_span(kComma);
                    const auto [begin, end] = ranges_[order.first + m];
                    gather(begin, end);
                }
                i = order.end;
                continue;
            }
            add_span(s.at != nullptr ? std::string_view(s.at, s.size) : std::string_view(out_).substr(s.offset, s.size));
            ++i;
        }
    }
    void add_span(std::string_view span) {
        if (span.empty()) return;
        if (!spans_.empty() && spans_.back().data() + spans_.back().size() == span.data()) {
            spans_.back() = std::string_view(spans_.back().data(), spans_.back().size() + span.size());
            return;
        }
        spans_.push_back(span);
    }
    // Too many spans for a gathered write: every run of short spans becomes
    // one span of `joined_`; long referred runs stay where they are.
    void join_short_spans() {
        const auto is_long = [](std::string_view span) { return span.size() >= kReferredRunBytes; };
        std::size_t short_bytes = 0;
        for (const auto span : spans_)
            if (!is_long(span)) short_bytes += span.size();
        joined_.clear();
        joined_.reserve(short_bytes);  // no reallocation below: the spans into it stay valid
        std::vector<std::string_view> joined;
        std::size_t run_start = 0;
        bool in_run = false;
        for (const auto span : spans_) {
            if (is_long(span)) {
                if (in_run) joined.emplace_back(joined_.data() + run_start, joined_.size() - run_start);
                in_run = false;
                joined.push_back(span);
                continue;
            }
            if (!in_run) run_start = joined_.size();
            in_run = true;
            joined_.append(span);
        }
        if (in_run) joined.emplace_back(joined_.data() + run_start, joined_.size() - run_start);
        spans_ = std::move(joined);
    }

    const ReadOptions& options_;
    std::string out_;
    std::vector<Segment> segments_;
    bool joinable_ = false;  // the last segment may take the next bytes
    std::vector<Level> levels_;
    std::vector<Member> members_;
    std::string keys_;
    std::vector<Order> orders_;
    std::vector<std::pair<std::size_t, std::size_t>> ranges_;
    std::vector<std::size_t> sorted_;
    std::string number_;
    std::vector<std::string_view> spans_;
    std::string joined_;
    std::string whole_;
    std::string_view piece_;
    bool in_string_ = false;
    bool in_key_ = false;
    bool in_number_ = false;
};

// A parser of one text given in pieces, around a handler of the parser's
// events that reports its own refusals in `failure`. The whole text at once
// and the same text in pieces come to the same outcome; only a bad UTF-8
// sequence cut between two pieces is found at the start of the second.
template <class Handler>
class PieceParser {
public:
    explicit PieceParser(const ReadOptions& options)
        : options_(options), parser_(detail::parse_options_of(options_), options_) {}

    Handler& handler() { return parser_.handler(); }

    // Once the text is refused (or longer than its bound) the rest is only
    // counted: the bound is reported first, as a whole text is refused for
    // its size before it is read.
    void feed(std::string_view piece) {
        const std::size_t before = fed_;
        fed_ += piece.size();
        if (stopped_ || piece.empty()) return;
        if (fed_ > options_.max_bytes) {
            stopped_ = true;
            return;
        }
        const std::size_t used = parser_.write_some(true, piece.data(), piece.size(), ec_);
        if (ec_ || used < piece.size()) {
            stopped_at_ = before + used;
            stopped_ = true;
        }
    }

    // The end of the text: its refusal, if it has one.
    std::optional<JsonError> finish() {
        if (fed_ > options_.max_bytes) return detail::too_large(fed_, options_);
        if (!stopped_) {
            static constexpr char kNothing = 0;
            (void)parser_.write_some(false, &kNothing, 0, ec_);
        }
        return detail::refusal(handler().failure, ec_, stopped_at_.value_or(fed_), fed_, parser_.done(), options_);
    }

    // Ready for the next text; the handler clears itself.
    void reset() {
        parser_.reset();
        ec_ = {};
        fed_ = 0;
        stopped_at_.reset();
        stopped_ = false;
    }

private:
    ReadOptions options_;
    boost::json::basic_parser<Handler> parser_;
    boost::json::error_code ec_;
    std::size_t fed_ = 0;                     // bytes given
    std::optional<std::size_t> stopped_at_;  // where a refusal, or more after a whole value, came
    bool stopped_ = false;                    // parsing ended before the text did
};

}  // namespace

struct SortedRewriter::State : PieceParser<Rewrite> {
    using PieceParser::PieceParser;
};

SortedRewriter::SortedRewriter(const ReadOptions& options) : state_(std::make_unique<State>(options)) {}

SortedRewriter::~SortedRewriter() = default;

void SortedRewriter::feed(std::string_view piece, Piece kind) {
    state_->handler().set_piece(piece, kind == Piece::StaysInPlace);
    state_->feed(piece);
}

std::expected<void, JsonError> SortedRewriter::finish() {
    state_->handler().set_piece({}, false);
    if (auto refused = state_->finish()) return std::unexpected(std::move(*refused));
    return {};
}

std::span<const std::string_view> SortedRewriter::spans() { return state_->handler().spans(); }

std::string& SortedRewriter::text() { return state_->handler().text(); }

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
