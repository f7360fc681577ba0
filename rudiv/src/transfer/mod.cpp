/*
 * Builds the error values, cancel checks, operation ids and small parsers that the steps of a
 * transfer share. Request parsing is layered: a path is split into pieces, the library piece is
 * picked by the form of the path, and the name check upper-cases what passes, so a caller gets a
 * normalised name or an InvalidInput error. Letter and digit tests are plain ASCII ranges and do
 * not depend on the locale. The cancel flag is the one piece of state shared between callers; it
 * is polled, so a cancel takes effect at the next check.
 */
#include "rudiv/src/transfer/mod.hpp"

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstddef>

namespace rudiv::transfer {

using zezuz::error::ErrorCategory;
using zezuz::error::ZezuzError;

ZezuzError invalid_input(std::string text) {
    return zezuz::error::from_io_error(base::IoError(base::IoErrorKind::InvalidInput, std::move(text)));
}

ZezuzError data_error(std::string text) {
    return zezuz::error::with_category(ErrorCategory::Data, base::IoError(base::IoErrorKind::Other, std::move(text)));
}

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A null flag is accepted here and reads as not cancelled in is_cancelled. The release store pairs
// with the acquire load there: a thread that sees true also sees what the cancelling thread wrote
// before it.
void cancel(const CancelFlag& flag) {
    if (flag) {
        flag->store(true, std::memory_order_release);
    }
}

bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

zezuz::Result<void> check_cancelled(const CancelFlag& flag) {
    if (is_cancelled(flag)) {
        return std::unexpected(
            zezuz::error::from_io_error(base::IoError(base::IoErrorKind::Interrupted, "library copy cancelled")));
    }
    return {};
}

zezuz::Result<std::string> new_operation_id() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked, so the loop requests the rest from bytes + got
    // until all 16 are filled. A call interrupted by a signal is repeated with got unchanged.
    while (got < sizeof bytes) {
        const auto n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
    return base::to_hex(bytes);
}

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && upper(a) == upper(b); }

zezuz::Result<std::string> checked_name(std::string_view name) {
    if (!is_unquoted_name(name)) {
        return std::unexpected(invalid_input("invalid unquoted ZID i library name"));
    }
    // Upper-casing comes after the check and changes letters one for one, so the length limit and
    // character set hold for the result too: mylib passes and comes back as MYLIB.
    return upper(name);
}

}  // namespace

bool is_unquoted_name(std::string_view name) {
    if (name.empty() || name.size() > 10) {
        return false;
    }
    // The first byte has the narrower set: A1 and #X pass, while 1A and _A fail although the loop
    // below accepts those bytes.
    const char first = name.front();
    if (!is_ascii_letter(first) && first != '#' && first != '$' && first != '@') {
        return false;
    }
    for (const char c : name) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '#' && c != '$' && c != '@' && c != '_' && c != '.') {
            return false;
        }
    }
    return true;
}

std::vector<std::string> split_transfer_path(std::string_view path) {
    std::string text(path);
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    const auto first = text.find_first_not_of('/');
    // An empty path or one of slashes alone gives a single empty piece, so pieces[0] exists for
    // every input; parse_copy_container then refuses it through the name check.
    if (first == std::string::npos) {
        return {std::string()};
    }
    const auto last = text.find_last_not_of('/');
    // trimmed is a view into text, so the pieces are copied out as strings. /QSYS.LIB/MYLIB.LIB/
    // gives QSYS.LIB and MYLIB.LIB.
    const std::string_view trimmed = std::string_view(text).substr(first, last - first + 1);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto slash = trimmed.find('/', start);
        pieces.emplace_back(trimmed.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return pieces;
}

zezuz::Result<std::string> parse_copy_container(std::string_view path) {
    const auto pieces = split_transfer_path(path);
    // name is a view into path pieces, which have to stay alive until checked_name has built its
    // own string.
    std::string_view name;
    if (pieces.size() == 1) {
        name = pieces[0];
    } else if (pieces.size() == 2 && iequals(pieces[0], "QSYS")) {
        name = pieces[1];
    } else if (pieces.size() == 2 && iequals(pieces[0], "QSYS.LIB")) {
        const std::string_view piece = pieces[1];
        // The length test keeps size() - 4 from wrapping below zero. A piece that is just .LIB
        // passes and leaves an empty name, which checked_name refuses.
        if (piece.size() < 4 || !iequals(piece.substr(piece.size() - 4), ".LIB")) {
            return std::unexpected(invalid_input("whole-library copy requires a library path"));
        }
        name = piece.substr(0, piece.size() - 4);
    } else {
        return std::unexpected(invalid_input("whole-library copy requires a library path"));
    }
    return checked_name(name);
}

zezuz::Result<std::string> resolve_container(std::string_view component, std::string_view suffix) {
    if (component.size() < suffix.size() || !iequals(component.substr(component.size() - suffix.size()), suffix)) {
        return std::unexpected(invalid_input("invalid QSYS container"));
    }
    return parse_copy_container(component.substr(0, component.size() - suffix.size()));
}

zezuz::Result<std::string> parse_target_release(std::string_view text) {
    const std::string release = upper(text);
    const bool current = release == "*CURRENT";
    // The size test comes first, so the indexed reads stay inside the string. v7r4m0 becomes
    // V7R4M0; V10R1M0 has seven bytes and is refused, as each part is one digit.
    const bool versioned = release.size() == 6 && release[0] == 'V' && is_ascii_digit(release[1]) &&
                           release[2] == 'R' && is_ascii_digit(release[3]) && release[4] == 'M' &&
                           is_ascii_digit(release[5]);
    if (!current && !versioned) {
        return std::unexpected(invalid_input("target release must be *CURRENT or VnRnMn"));
    }
    return release;
}

std::optional<std::uint64_t> parse_report_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // One plus sign was removed above, so +12 gives 12, while ++12 and -1 are refused here.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value beyond 64 bits makes from_chars report an error, so 18446744073709551616 gives no
    // count and not a wrapped number.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The returned views point into the caller's line, which must outlive them. An empty line gives
// one empty field.
std::vector<std::string_view> split_report_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const auto bar = line.find('|', start);
        fields.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) return fields;
        start = bar + 1;
    }
}

}  // namespace rudiv::transfer
