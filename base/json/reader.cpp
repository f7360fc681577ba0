#include "base/json/reader.hpp"

#include "base/json/detail.hpp"
#include "base/json/writer.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <optional>
#include <variant>
#include <vector>

namespace base::json {

namespace bj = boost::json;

std::string JsonError::debug() const {
    static constexpr const char* names[] = {"TooLarge",     "TooDeep",           "DuplicateKey", "Syntax",
                                            "TrailingData", "IntegerOutOfRange", "InvalidUtf8"};
    return std::string("JsonError { kind: ") + names[static_cast<int>(kind_)] + ", message: " + debug_quote(message_) +
           ", offset: " + std::to_string(offset_) + " }";
}

namespace {

// The marker of a number-text value: bytes no UTF-8 text holds.
constexpr std::string_view kNumberTextMark = "\xFF\xFE#";
constexpr std::size_t kNumberTextMarkBytes = kNumberTextMark.size();

// Builds a value while parsing with Boost.JSON's own value stack: the values
// of the open arrays and objects wait on one flat stack, and each container
// is made once, at its full size, when it closes. Beside it the builder keeps
// the length of each waiting value's compact text and its objects' keys, and
// notes the deepest nesting, so that a caller who needs the length and the
// depth gets them without a walk of its own. Out-of-range integers are
// refused as they occur, repeated keys when their object closes (see
// `repeated`).
class Builder {
public:
    Builder(const ReadOptions& options, std::string_view input, bj::storage_ptr storage = {})
        : options_(options),
          input_begin_(input.data()),
          input_end_(input.data() + input.size()),
          stack_(bj::storage_ptr(), stack_room_, sizeof stack_room_) {
        stack_.reset(std::move(storage));
    }

    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    ReadFacts facts;
    bool complete = false;
    std::optional<JsonError> failure;  // our own refusal, more precise than the parser's code
    // With repeated keys refused: an object had one. Where it stands is found
    // again by `FirstRepeat`, since the builder learns of it only when the
    // object closes (or, see `open_repeat`, when reading stops inside it).
    bool repeated = false;
    // With the last of repeated keys kept: one was dropped, and with it what
    // `facts` counted of it.
    bool facts_stale = false;

    bj::value release() { return stack_.release(); }

    // Whether an object still open holds a repeated key: where reading
    // stopped early, a repeat before that place is the first refusal.
    bool open_repeat() const {
        for (std::size_t i = 0; i < open_.size(); ++i) {
            const std::size_t end = i + 1 < open_.size() ? open_[i + 1].first_key : keys_.size();
            if (has_repeat(open_[i].first_key, end)) return true;
        }
        return false;
    }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_array_begin(bj::error_code&) {
        open();
        return true;
    }
    bool on_array_end(std::size_t n, bj::error_code&) {
        stack_.push_array(n);
        std::uint64_t size = 2 + (n == 0 ? 0 : n - 1);
        for (std::size_t i = sizes_.size() - n; i < sizes_.size(); ++i) size += sizes_[i];
        sizes_.resize(sizes_.size() - n);
        open_.pop_back();
        return added(size);
    }
    bool on_object_begin(bj::error_code&) {
        open();
        return true;
    }
    bool on_object_end(std::size_t n, bj::error_code& ec) {
        const std::size_t first_key = keys_.size() - n;
        if (has_repeat(first_key, keys_.size())) {
            if (options_.duplicate_keys == DuplicateKeys::Reject) {
                repeated = true;
                ec = bj::error::extra_data;  // any code stops the parser
                return false;
            }
            facts_stale = true;
        }
        stack_.push_object(n);
        std::uint64_t size = 2 + n + (n == 0 ? 0 : n - 1);
        for (std::size_t i = sizes_.size() - n; i < sizes_.size(); ++i) size += sizes_[i];
        for (std::size_t i = first_key; i < keys_.size(); ++i) size += keys_[i].size;
        sizes_.resize(sizes_.size() - n);
        keys_.resize(first_key);
        key_chars_.resize(open_.back().key_chars);
        open_.pop_back();
        return added(size);
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        stack_.push_chars(s);
        text_size_ += piece_size(s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        stack_.push_string(s);
        const std::uint64_t size = 2 + text_size_ + piece_size(s);
        text_size_ = 0;
        return added(size);
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        stack_.push_chars(s);
        if (!key_in_parts_) key_start_ = key_chars_.size();
        key_chars_.append(s.data(), s.size());
        key_size_ += piece_size(s);
        key_in_parts_ = true;
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        stack_.push_key(s);
        if (!key_in_parts_ && in_input(s)) {
            keys_.push_back(Key{s.data(), 0, s.size(), 2 + s.size()});
            return true;
        }
        if (!key_in_parts_) key_start_ = key_chars_.size();
        key_chars_.append(s.data(), s.size());
        keys_.push_back(Key{nullptr, key_start_, key_chars_.size() - key_start_, 2 + key_size_ + piece_size(s)});
        key_in_parts_ = false;
        key_size_ = 0;
        return true;
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
        number_.append(s.data(), s.size());
        // "-0" is the one integer literal the writer would not give back.
        if (options_.numbers == Numbers::ExactText && i == 0 && number_ != "0") return add_number_text();
        number_.clear();
        stack_.push_int64(i);
        const std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
        return added(digits(magnitude) + (i < 0 ? 1 : 0));
    }
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
        number_.clear();
        stack_.push_uint64(u);
        return added(digits(u));
    }
    bool on_double(double d, bj::string_view s, bj::error_code& ec) {
        number_.append(s.data(), s.size());
        if (options_.numbers == Numbers::ExactText) return add_number_text();
        const bool integer_literal = number_.find_first_of(".eE") == std::string::npos;
        if (integer_literal) {
            failure.emplace(JsonError::Kind::IntegerOutOfRange, "JSON integer " + number_ + " is out of range");
            ec = bj::error::extra_data;
            return false;
        }
        // Boost.JSON's own conversion is not always the nearest double
        // ("5e-68") and reads a zero with a large exponent ("0e400") as NaN;
        // the literal is converted again, exactly. One beyond the doubles
        // stays Boost.JSON's infinity.
        double exact = 0;
        if (std::from_chars(number_.data(), number_.data() + number_.size(), exact).ec == std::errc()) d = exact;
        number_.clear();
        stack_.push_double(d);
        char text[detail::kDoubleTextBytes];
        return added(detail::double_text(d, text).size());
    }
    bool on_bool(bool b, bj::error_code&) {
        stack_.push_bool(b);
        return added(b ? 4 : 5);
    }
    bool on_null(bj::error_code&) {
        stack_.push_null();
        return added(4);
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    // A key of an open object: where its text stands as read (`input`), or
    // where it was put together in `key_chars_`.
    struct Key {
        const char* input;
        std::size_t at;
        std::size_t length;
        std::uint64_t size;  // as a string literal in compact text
    };
    struct Open {
        std::size_t key_chars;  // where its keys' decoded text starts
        std::size_t first_key;  // where its keys start (an array's: its nested objects')
    };

    static std::uint64_t digits(std::uint64_t n) {
        std::uint64_t count = 1;
        for (; n >= 10; n /= 10) ++count;
        return count;
    }

    // Pieces the parser hands over either stand in the input or in its own
    // buffer of decoded text (compared as addresses: two separate arrays).
    bool in_input(bj::string_view s) const {
        const auto at = reinterpret_cast<std::uintptr_t>(s.data());
        return at >= reinterpret_cast<std::uintptr_t>(input_begin_) &&
               at + s.size() <= reinterpret_cast<std::uintptr_t>(input_end_);
    }

    // A piece of a string as a literal, quotes aside: one read from the
    // input as it stands holds nothing that needs an escape; a decoded one
    // may.
    std::uint64_t piece_size(bj::string_view s) const {
        if (in_input(s)) return s.size();
        return written_string_size(std::string_view(s.data(), s.size())) - 2;
    }

    std::string_view key_text(const Key& key) const {
        return key.input ? std::string_view(key.input, key.length) : std::string_view(key_chars_.data() + key.at, key.length);
    }

    // Whether two of the keys from `first` to `end` are the same.
    bool has_repeat(std::size_t first, std::size_t end) const {
        const std::size_t n = end - first;
        if (n <= 32) {
            for (std::size_t i = first + 1; i < end; ++i) {
                const std::string_view key = key_text(keys_[i]);
                for (std::size_t j = first; j < i; ++j) {
                    if (keys_[j].length == key.size() && key_text(keys_[j]) == key) return true;
                }
            }
            return false;
        }
        std::vector<std::string_view> sorted;
        sorted.reserve(n);
        for (std::size_t i = first; i < end; ++i) sorted.push_back(key_text(keys_[i]));
        std::sort(sorted.begin(), sorted.end());
        return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    }

    void open() {
        note_depth();
        open_.push_back(Open{key_chars_.size(), keys_.size()});
    }

    void note_depth() { facts.depth = std::max(facts.depth, open_.size()); }

    bool add_number_text() {
        const bj::value v = number_text_value(number_);
        const auto& text = v.get_string();
        stack_.push_string(text);
        number_.clear();
        return added(text.size() - kNumberTextMarkBytes);
    }

    // A value of `size` bytes of compact text was pushed.
    bool added(std::uint64_t size) {
        if (open_.empty()) {
            complete = true;
            facts.written_size = size;
            return true;
        }
        note_depth();
        sizes_.push_back(size);
        return true;
    }

    const ReadOptions& options_;
    const char* input_begin_;
    const char* input_end_;
    // The value stack's first room for the values and keys being built.
    alignas(std::max_align_t) unsigned char stack_room_[512];
    bj::value_stack stack_;
    // In place for the shallow, small texts most reads are (no allocation
    // for the bookkeeping then); a larger text's go to the heap as needed.
    boost::container::small_vector<std::uint64_t, 32> sizes_;  // of the open containers' values, in order
    boost::container::small_vector<Key, 16> keys_;             // of the open objects, in order
    boost::container::small_vector<Open, 8> open_;
    std::string key_chars_;
    std::size_t key_start_ = 0;
    std::uint64_t key_size_ = 0;
    bool key_in_parts_ = false;
    std::uint64_t text_size_ = 0;
    std::string number_;
};

// Finds the first key, in text order, that repeats one of its object's: the
// refusal of a text in which the builder found a repeat. Everything else the
// builder has already checked up to there.
class FirstRepeat {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    std::optional<JsonError> failure;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_array_begin(bj::error_code&) {
        open_.emplace_back();
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) {
        open_.pop_back();
        return true;
    }
    bool on_object_begin(bj::error_code&) {
        open_.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        open_.pop_back();
        return true;
    }
    bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
        key_.append(s.data(), s.size());
        if (!open_.back().insert(key_).second) {
            failure.emplace(JsonError::Kind::DuplicateKey, "duplicate JSON key " + debug_quote(key_));
            ec = bj::error::extra_data;  // any code stops the parser; `failure` tells the truth
            return false;
        }
        key_.clear();
        return true;
    }
    bool on_number_part(bj::string_view, bj::error_code&) { return true; }
    bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
    bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
    bool on_double(double, bj::string_view, bj::error_code&) { return true; }
    bool on_bool(bool, bj::error_code&) { return true; }
    bool on_null(bj::error_code&) { return true; }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    std::vector<std::set<std::string, std::less<>>> open_;  // keys of each open container (none for arrays)
    std::string key_;
};

// The depth and compact length of a value, walked (where the builder's own
// count no longer holds).
void measure(const bj::value& value, std::size_t depth, ReadFacts& facts) {
    facts.depth = std::max(facts.depth, depth);
    switch (value.kind()) {
        case bj::kind::array: {
            const auto& array = value.get_array();
            facts.written_size += 2 + (array.empty() ? 0 : array.size() - 1);
            for (const auto& item : array) measure(item, depth + 1, facts);
            return;
        }
        case bj::kind::object: {
            const auto& object = value.get_object();
            facts.written_size += 2 + object.size() + (object.empty() ? 0 : object.size() - 1);
            for (const auto& member : object) {
                facts.written_size += written_string_size(std::string_view(member.key().data(), member.key().size()));
                measure(member.value(), depth + 1, facts);
            }
            return;
        }
        default: {
            // A scalar: its own text.
            auto text = write(value);
            facts.written_size += text ? text->size() : 0;
            return;
        }
    }
}

}  // namespace

bool is_number_literal(std::string_view t) {
    std::size_t i = 0;
    const auto digit = [&](std::size_t at) { return at < t.size() && t[at] >= '0' && t[at] <= '9'; };
    if (i < t.size() && t[i] == '-') ++i;
    if (!digit(i)) return false;
    if (t[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == t.size();
}

bj::value number_text_value(std::string_view text) {
    if (!is_number_literal(text)) return bj::value(nullptr);
    return detail::marked_value(kNumberTextMark, text);
}

std::optional<std::string_view> number_text(const bj::value& value) {
    const auto text = detail::marked_text(value, kNumberTextMark);
    if (!text || !is_number_literal(*text)) return std::nullopt;
    return text;
}

namespace detail {

bj::value marked_value(std::string_view mark, std::string_view text, bj::storage_ptr storage) {
    bj::string s(std::move(storage));
    s.reserve(mark.size() + text.size());
    s.append(bj::string_view(mark.data(), mark.size()));
    s.append(bj::string_view(text.data(), text.size()));
    return bj::value(std::move(s));
}

std::optional<std::string_view> marked_text(const bj::value& value, std::string_view mark) {
    const auto* s = value.if_string();
    if (s == nullptr) return std::nullopt;
    const std::string_view view(s->data(), s->size());
    if (!view.starts_with(mark)) return std::nullopt;
    return view.substr(mark.size());
}

}  // namespace detail

bool is_number(const bj::value& value) { return value.is_number() || number_text(value).has_value(); }

namespace detail {

bj::parse_options parse_options_of(const ReadOptions& limits) {
    bj::parse_options options;
    options.max_depth = limits.max_depth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    return options;
}

JsonError too_large(std::size_t size, const ReadOptions& limits) {
    return JsonError(JsonError::Kind::TooLarge, "JSON text of " + std::to_string(size) + " bytes exceeds the limit of " +
                                                    std::to_string(limits.max_bytes) + " bytes");
}

std::optional<JsonError> refusal(const std::optional<JsonError>& failure, bj::error_code ec, std::size_t used,
                                 std::size_t size, bool complete, const ReadOptions& limits) {
    if (failure) return JsonError(failure->kind(), failure->display() + " at offset " + std::to_string(used), used);
    if (ec == bj::error::too_deep) {
        return JsonError(JsonError::Kind::TooDeep, "JSON nesting exceeds " + std::to_string(limits.max_depth) + " levels",
                         used);
    }
    if (ec == bj::error::extra_data || (!ec && used < size)) {
        return JsonError(JsonError::Kind::TrailingData,
                         "unexpected data after the JSON value at offset " + std::to_string(used), used);
    }
    if (ec || !complete) {
        return JsonError(JsonError::Kind::Syntax, "invalid JSON at offset " + std::to_string(used) + ": " + ec.message(),
                         used);
    }
    return std::nullopt;
}

}  // namespace detail

std::expected<bj::value, JsonError> read(std::string_view text, const ReadOptions& limits, ReadFacts& facts) {
    return read(text, limits, facts, bj::storage_ptr());
}

std::expected<bj::value, JsonError> read(std::string_view text, const ReadOptions& limits, ReadFacts& facts,
                                         bj::storage_ptr storage) {
    if (text.size() > limits.max_bytes) return std::unexpected(detail::too_large(text.size(), limits));
    bj::basic_parser<Builder> parser(detail::parse_options_of(limits), limits, text, std::move(storage));
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    Builder& b = parser.handler();
    const bool stopped_early = ec || b.failure || !b.complete;
    if (b.repeated || (stopped_early && limits.duplicate_keys == DuplicateKeys::Reject && b.open_repeat())) {
        // Refused as a text read key by key would be, where the repeat stands.
        bj::basic_parser<FirstRepeat> again(detail::parse_options_of(limits));
        bj::error_code again_ec;
        const std::size_t again_used = again.write_some(false, text.data(), text.size(), again_ec);
        if (auto refused = detail::refusal(again.handler().failure, again_ec, again_used, text.size(), false, limits))
            return std::unexpected(std::move(*refused));
    }
    if (auto refused = detail::refusal(b.failure, ec, used, text.size(), b.complete, limits))
        return std::unexpected(std::move(*refused));
    bj::value value = b.release();
    if (b.facts_stale) {
        facts = ReadFacts{};
        measure(value, 0, facts);
    } else {
        facts = b.facts;
    }
    return value;
}

std::expected<bj::value, JsonError> read(std::string_view text, const ReadOptions& limits) {
    ReadFacts facts;
    return read(text, limits, facts);
}

}  // namespace base::json
