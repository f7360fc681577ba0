#include "base/json/reader.hpp"

#include "base/json/detail.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

#include <charconv>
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

// Builds a value while parsing, refusing duplicate keys and out-of-range
// integers as they occur. Errors raised here are reported through `failure`.
class Builder {
public:
    explicit Builder(const ReadOptions& options) : options_(options) {}

    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    std::optional<bj::value> root;
    std::optional<JsonError> failure;  // our own refusal, more precise than the parser's code

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_array_begin(bj::error_code&) {
        stack_.emplace_back(bj::array());
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code& ec) { return close(ec); }
    bool on_object_begin(bj::error_code&) {
        stack_.emplace_back(Obj{});
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code& ec) { return close(ec); }

    // A string that arrives in one piece is copied once, straight into its
    // value; one that arrives in parts (around escapes) is built in place.
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        text_.append(s);
        in_parts_ = true;
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
        if (!in_parts_) return add(bj::value(s), ec);
        text_.append(s);
        in_parts_ = false;
        bj::value v(std::move(text_));
        text_ = bj::string();
        return add(std::move(v), ec);
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
        part_.append(s.data(), s.size());
        auto& obj = std::get<Obj>(stack_.back());
        if (options_.duplicate_keys == DuplicateKeys::Reject && obj.value.contains(part_)) {
            failure.emplace(JsonError::Kind::DuplicateKey, "duplicate JSON key " + debug_quote(part_));
            ec = bj::error::extra_data;  // any code stops the parser; `failure` tells the truth
            return false;
        }
        obj.key = std::move(part_);
        part_.clear();
        return true;
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view s, bj::error_code& ec) {
        number_.append(s.data(), s.size());
        // "-0" is the one integer literal the writer would not give back.
        if (options_.numbers == Numbers::ExactText && i == 0 && number_ != "0") return add_number_text(ec);
        number_.clear();
        return add(bj::value(i), ec);
    }
    bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code& ec) {
        number_.clear();
        return add(bj::value(u), ec);
    }
    bool on_double(double d, bj::string_view s, bj::error_code& ec) {
        number_.append(s.data(), s.size());
        if (options_.numbers == Numbers::ExactText) return add_number_text(ec);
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
        return add(bj::value(d), ec);
    }
    bool on_bool(bool b, bj::error_code& ec) { return add(bj::value(b), ec); }
    bool on_null(bj::error_code& ec) { return add(bj::value(nullptr), ec); }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    struct Obj {
        bj::object value;
        std::string key;
    };
    using Frame = std::variant<bj::array, Obj>;

    bool add_number_text(bj::error_code& ec) {
        bj::value v = number_text_value(number_);
        number_.clear();
        return add(std::move(v), ec);
    }

    bool add(bj::value v, bj::error_code& ec) {
        if (stack_.empty()) {
            root.emplace(std::move(v));
            return true;
        }
        if (auto* arr = std::get_if<bj::array>(&stack_.back())) {
            arr->push_back(std::move(v));
            return true;
        }
        auto& obj = std::get<Obj>(stack_.back());
        obj.value.insert_or_assign(obj.key, std::move(v));
        return true;
    }

    bool close(bj::error_code& ec) {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (auto* arr = std::get_if<bj::array>(&frame)) return add(bj::value(std::move(*arr)), ec);
        return add(bj::value(std::move(std::get<Obj>(frame).value)), ec);
    }

    const ReadOptions& options_;
    std::vector<Frame> stack_;
    std::string part_;    // the key being read
    bj::string text_;     // the string being read in parts
    bool in_parts_ = false;
    std::string number_;
};

// The marker of a number-text value: bytes no UTF-8 text holds.
constexpr std::string_view kNumberTextMark = "\xFF\xFE#";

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
    bj::string s;
    s.reserve(kNumberTextMark.size() + text.size());
    s.append(bj::string_view(kNumberTextMark.data(), kNumberTextMark.size()));
    s.append(bj::string_view(text.data(), text.size()));
    return bj::value(std::move(s));
}

std::optional<std::string_view> number_text(const bj::value& value) {
    const auto* s = value.if_string();
    if (s == nullptr) return std::nullopt;
    const std::string_view view(s->data(), s->size());
    if (!view.starts_with(kNumberTextMark)) return std::nullopt;
    const auto text = view.substr(kNumberTextMark.size());
    if (!is_number_literal(text)) return std::nullopt;
    return text;
}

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

std::expected<bj::value, JsonError> read(std::string_view text, const ReadOptions& limits) {
    if (text.size() > limits.max_bytes) return std::unexpected(detail::too_large(text.size(), limits));
    bj::basic_parser<Builder> parser(detail::parse_options_of(limits), limits);
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    Builder& b = parser.handler();
    if (auto refused = detail::refusal(b.failure, ec, used, text.size(), b.root.has_value(), limits))
        return std::unexpected(std::move(*refused));
    return std::move(*b.root);
}

}  // namespace base::json
