/*
 * Turns failures into ZezuzError values and turns those into texts for a user. I/O errors, boxed
 * errors and plain messages go through classify_category, which weighs wording, I/O kind and OS
 * code in a fixed order; classify_conflict_kind then refines conflicts. Errors built from a host
 * message id take their category from a table, and those built from a host return code take it
 * from the caller. The result wraps the original error as its source, so later code can walk the
 * chain for an OS code or a host code. describe_error comes last: it reuses a stored category, or
 * classifies on the spot, and picks the user message.
 */
#include "ZEZUZ/src/error/error.hpp"

#include "ZEZUZ/src/connection/transport.hpp"

#include <array>
#include <cerrno>
#include <cstdio>

namespace zezuz::error {
namespace {

using base::IoErrorKind;

// Windows socket codes, in the order in which a text is searched for them.
constexpr std::array<std::int32_t, 8> kWindowsNetworkCodes = {10051, 10053, 10054, 10058, 10060, 10061, 10065, 11001};
// Their Linux errno counterparts: ENETUNREACH, ECONNABORTED, ECONNRESET, ESHUTDOWN,
// ETIMEDOUT, ECONNREFUSED, EHOSTUNREACH. (A failed host lookup has no errno.)
constexpr std::array<std::int32_t, 7> kLinuxNetworkCodes = {ENETUNREACH, ECONNABORTED, ECONNRESET,  ESHUTDOWN,
                                                            ETIMEDOUT,   ECONNREFUSED, EHOSTUNREACH};

// Windows sharing/lock violations and "file exists" codes, and the errno values that
// mean the same on Linux: EBUSY (busy) and EEXIST (already exists). Windows codes
// 32/33/80/183 are kept: on Linux they are EPIPE (always a broken pipe, classified as a
// connection failure first), EDOM, ELIBBAD and unused, so they never reach a socket or
// file error by accident.
bool is_already_exists_code(std::int32_t code) { return code == 80 || code == 183 || code == EEXIST; }
bool is_busy_code(std::int32_t code) { return code == 32 || code == 33 || code == EBUSY; }
// classify_category uses this union to choose Conflict, and classify_conflict_kind uses the two
// parts to tell AlreadyExists from Busy. A code added to either part is therefore picked up by
// both steps.
bool is_conflict_code(std::int32_t code) { return is_already_exists_code(code) || is_busy_code(code); }

// Both lists are tried whatever the platform, so Windows code 10061 also counts as a network
// failure in a program running on Linux.
bool is_network_code(std::int32_t code) {
    for (auto c : kWindowsNetworkCodes)
        if (c == code) return true;
    for (auto c : kLinuxNetworkCodes)
        if (c == code) return true;
    return false;
}

// Kinds that mean Connection by themselves, without a look at the text. Other kinds, such as
// NotFound or PermissionDenied, are compared one at a time further down in classify_category.
bool is_connection_kind(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::ConnectionRefused:
        case IoErrorKind::ConnectionReset:
        case IoErrorKind::HostUnreachable:
        case IoErrorKind::NetworkUnreachable:
        case IoErrorKind::ConnectionAborted:
        case IoErrorKind::NotConnected:
        case IoErrorKind::AddrNotAvailable:
        case IoErrorKind::BrokenPipe:
        case IoErrorKind::TimedOut:
        case IoErrorKind::UnexpectedEof:
            return true;
        default:
            return false;
    }
}

// Changes the bytes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through intact. The phrases searched for in the result must be written in lower case or
// they can never match.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

// A plain substring search without word boundaries: a phrase also matches inside a longer word.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
    for (auto p : phrases)
        if (contains(text, p)) return true;
    return false;
}

// "os error N" followed by something that is not a digit (or the end of the text).
bool has_exact_os_error(std::string_view lower, std::int32_t code) {
    std::string needle = "os error " + std::to_string(code);
    // A rejected hit doesn't end the search, because a later one may be exact. For code 110, "os
    // error 1104, os error 110" fails at the first hit on the digit 4 and succeeds at the second,
    // where the text ends.
    for (std::size_t pos = lower.find(needle); pos != std::string_view::npos; pos = lower.find(needle, pos + 1)) {
        std::size_t end = pos + needle.size();
        // The end of the text is tested first, so lower[end] is read only when there is a byte at
        // that position.
        if (end == lower.size() || lower[end] < '0' || lower[end] > '9') return true;
    }
    return false;
}

// Both fields empty means no I/O error was found, which leaves classification to the wording
// alone.
struct IoFacts {
    std::optional<IoErrorKind> kind;
    std::optional<std::int32_t> code;
};

// Kind and code come from the same I/O error. chain_os_code differs: it passes over I/O errors
// that have no code and goes on down the chain.
IoFacts io_facts(const base::Error& error) {
    if (const base::IoError* io = base::find_io_error(error)) return {io->kind(), io->os_code()};
    return {};
}

// Walks from the outermost error inwards and returns the first OS code held by an I/O error. A
// code stored in a ZezuzError on the way is not read here.
std::optional<std::int32_t> chain_os_code(const base::Error& error) {
    for (const base::Error* e = &error; e != nullptr; e = e->source()) {
        if (auto io = e->as<base::IoError>(); io && io->os_code()) return io->os_code();
    }
    return std::nullopt;
}

// A code held as a value is preferred over one read from the text. The text step also recovers the
// code when a ZezuzError made from a message is wrapped again: its display is its source's text
// unchanged, so the same number is found once more.
std::optional<std::int32_t> constructor_os_code(const base::Error& error) {
    if (auto code = chain_os_code(error)) return code;
    return os_code_from_message(error.display());
}

}  // namespace

// The return after the switch covers a value that is no enumerator. As there is no default label,
// compilers can warn when a new category has no case here.
std::string_view code_text(ErrorCategory category) {
    switch (category) {
        case ErrorCategory::Connection:
            return "connection";
        case ErrorCategory::Authentication:
            return "authentication";
        case ErrorCategory::Protocol:
            return "protocol";
        case ErrorCategory::RemotePath:
            return "remote_path";
        case ErrorCategory::Permission:
            return "permission";
        case ErrorCategory::Conflict:
            return "conflict";
        case ErrorCategory::InvalidInput:
            return "invalid_input";
        case ErrorCategory::Unsupported:
            return "unsupported";
        case ErrorCategory::Data:
            return "data";
        case ErrorCategory::Unknown:
            return "unknown";
    }
    return "unknown";
}

std::string_view to_string(ErrorCategory category) {
    switch (category) {
        case ErrorCategory::Connection:
            return "Connection";
        case ErrorCategory::Authentication:
            return "Authentication";
        case ErrorCategory::Protocol:
            return "Protocol";
        case ErrorCategory::RemotePath:
            return "RemotePath";
        case ErrorCategory::Permission:
            return "Permission";
        case ErrorCategory::Conflict:
            return "Conflict";
        case ErrorCategory::InvalidInput:
            return "InvalidInput";
        case ErrorCategory::Unsupported:
            return "Unsupported";
        case ErrorCategory::Data:
            return "Data";
        case ErrorCategory::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

// debug() prints this name inside "Some(...)".
std::string_view to_string(ConflictKind kind) {
    switch (kind) {
        case ConflictKind::AlreadyExists:
            return "AlreadyExists";
        case ConflictKind::Busy:
            return "Busy";
        case ConflictKind::Other:
            return "Other";
    }
    return "Other";
}

std::string debug_text(const HostCode& code) {
    if (const auto* rc = std::get_if<HostReturnCode>(&code)) {
        char server[8];
        // server_id has 16 bits, so %04X gives exactly four digits and fits the buffer with its
        // terminator. The value that follows is printed in decimal.
        std::snprintf(server, sizeof server, "%04X", rc->server_id);
        return "ReturnCode { server: " + std::string(server) + ", value: " + std::to_string(rc->value) + " }";
    }
    // HostCode has two alternatives, so once get_if has ruled out a return code, the message id is
    // what remains. A third alternative would need its own branch before this line, or std::get
    // would throw.
    return "MessageId(" + base::debug_quote(std::get<HostMessageId>(code).id) + ")";
}

// Keeps two invariants. A conflict kind survives only with category Conflict, whatever the caller
// passed. A null source is replaced by a text error, because display(), debug() and describe_error
// dereference the source without a check.
ZezuzError::ZezuzError(ErrorCategory category, std::optional<ConflictKind> conflict_kind,
                       std::optional<std::int32_t> os_code, base::BoxedError source, std::optional<HostCode> host_code)
    : category_(category),
      conflict_kind_(category == ErrorCategory::Conflict ? conflict_kind : std::nullopt),
      os_code_(os_code),
      source_(source ? std::move(source) : base::text_error("")),
      host_code_(std::move(host_code)) {}

std::string display_zezuz_error(const ZezuzError& error) { return error.boxed_source()->display(); }

std::string ZezuzError::display() const { return display_zezuz_error(*this); }

std::string ZezuzError::debug() const {
    std::string out = "ZezuzError { category: ";
    out += to_string(category_);
    out += ", conflict_kind: ";
    out += conflict_kind_ ? "Some(" + std::string(to_string(*conflict_kind_)) + ")" : std::string("None");
    out += ", os_code: ";
    out += os_code_ ? "Some(" + std::to_string(*os_code_) + ")" : std::string("None");
    // Unlike the fields above, which print None when empty, the host code is left out entirely
    // when there is none.
    if (host_code_) out += ", host_code: Some(" + debug_text(*host_code_) + ")";
    out += ", source: " + source_->debug() + " }";
    return out;
}

// Finds network codes only: on Linux "os error 17" (EEXIST) gives nothing. The order of the lists
// decides, not the order in the text, so a text with "os error 11001" followed by "os error 10060"
// yields 10060.
std::optional<std::int32_t> os_code_from_message(std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (auto code : kWindowsNetworkCodes) {
        const std::string n = std::to_string(code);
        // Three spellings are accepted for the Windows codes, so "os error 10061", "code: 10061"
        // and "Code 10061" all give 10061.
        if (contains(lower, "os error " + n) || contains(lower, "code: " + n) || contains(lower, "code " + n))
            return code;
    }
    // The Linux codes are short numbers that also occur inside host return codes
    // ("return code 1040"), so they are only taken from the exact "(os error N)" form
    // that I/O error texts end with.
    for (auto code : kLinuxNetworkCodes)
        if (has_exact_os_error(lower, code)) return code;
    return std::nullopt;
}

bool is_busy_message(std::string_view lower_text) {
    static constexpr std::array<std::string_view, 9> phrases = {
        "file is in use", "object is in use", "cannot allocate object", "cannot allocate member", "resource busy",
        "sql0913", "cpf4270",
        // Host message texts name the lock value *EXCLRD. Texts decoded with only the
        // invariant characters show the asterisk as a period; both forms are accepted.
        " holds *exclrd lock", " holds .exclrd lock"};
    // Compared as a whole, so the id followed by more text doesn't count. classify_category
    // already makes this text a Conflict through the CPFA09E row of kMessageIds; this line lets
    // classify_conflict_kind answer Busy for it instead of Other.
    if (lower_text == "resolve ifs target failed: cpfa09e") return true;
    return contains_any(lower_text, phrases);
}

// The first matching test wins, so the order of the blocks is part of the result: moving one
// changes the category of texts that match several. "Password incorrect: access denied" is
// Authentication because that test comes before Permission.
ErrorCategory classify_category(std::string_view text, std::optional<base::IoErrorKind> kind,
                                std::optional<std::int32_t> code) {
    const std::string lower = ascii_lower(text);
    // A code passed in wins and the text is then not searched. A code taken from the text is a
    // network code and so ends in Connection below, which means that conflict codes count only
    // when passed in.
    const std::optional<std::int32_t> effective = code ? code : os_code_from_message(text);

    // The text of a path-resolution failure that reached us as text: its
    // message id decides alone.
    constexpr std::string_view resolve_prefix = "resolve IFS target failed: ";
    // Tested before kind, code and wording, on the original text rather than the lower-cased copy,
    // because the prefix and the ids in the table are case-sensitive.
    if (text.starts_with(resolve_prefix)) {
        // The prefix has 27 characters and an id has 7, hence 34. "resolve IFS target failed:
        // CPFA0A9" passes, substr(27) gives "CPFA0A9" and the table answers RemotePath. Any other
        // length ends as Unknown without trying the phrases below.
        if (text.size() != 34) return ErrorCategory::Unknown;
        return message_id_category(text.substr(27));
    }

    // "early eof": a connection that closed mid-exchange, when its I/O error
    // reached us as text only (listings and lookups flatten their errors).
    static constexpr std::array<std::string_view, 12> connection_phrases = {"timed out",
                                                                            "connection refused",
                                                                            "network is unreachable",
                                                                            "host is unreachable",
                                                                            "name or service not known",
                                                                            "no such host",
                                                                            "host not found",
                                                                            "connection reset",
                                                                            "connectionreset",
                                                                            "connection was aborted",
                                                                            "broken pipe",
                                                                            "early eof"};
    // Connection comes before the phrase tests that follow, so a text like "invalid password,
    // connection reset" reports the lost connection and not a bad password.
    if ((kind && is_connection_kind(*kind)) || (effective && is_network_code(*effective)) ||
        contains_any(lower, connection_phrases))
        return ErrorCategory::Connection;

    // The word "password" needs one of these beside it. "password level 3" has none, so it passes
    // this block and reaches Protocol through the last phrase list. An expired password has none
    // either, which is why its full wording stands in auth_phrases.
    static constexpr std::array<std::string_view, 3> password_phrases = {"incorrect", "invalid", "not correct"};
    static constexpr std::array<std::string_view, 8> auth_phrases = {"user id is not known",
                                                                     "user profile is unknown",
                                                                     "user profile is revoked",
                                                                     "user profile is disabled",
                                                                     "password or passphrase is correct but expired",
                                                                     "password is *none",
                                                                     "authentication failed",
                                                                     "sign-on failed"};
    if ((contains(lower, "password") && contains_any(lower, password_phrases)) || contains_any(lower, auth_phrases))
        return ErrorCategory::Authentication;

    // Conflict is decided before Permission: "cannot allocate object, not authorized" is a
    // Conflict. classify_conflict_kind repeats these tests to find the kind, so a new condition
    // here needs its counterpart there, or the kind becomes Other.
    if ((kind && *kind == IoErrorKind::AlreadyExists) || (effective && is_conflict_code(*effective)) ||
        contains(lower, "already exists") || is_busy_message(lower))
        return ErrorCategory::Conflict;

    static constexpr std::array<std::string_view, 8> permission_phrases = {
        "permission denied", "not authorized", "not authorised", "insufficient authority",
        "access denied",     "request denied", "read-only",      "read only"};
    if ((kind && *kind == IoErrorKind::PermissionDenied) || contains_any(lower, permission_phrases))
        return ErrorCategory::Permission;

    static constexpr std::array<std::string_view, 4> path_phrases = {"file not found", "path not found",
                                                                     "object not found", "no such file"};
    if ((kind && *kind == IoErrorKind::NotFound) || contains_any(lower, path_phrases)) return ErrorCategory::RemotePath;

    // The two texts must stand at the start, so a message that merely quotes one of them further
    // on is not taken for invalid input.
    if ((kind && *kind == IoErrorKind::InvalidInput) || lower.starts_with("invalid listing filter:") ||
        lower.starts_with("invalid zezuz_max_file_size_mib:"))
        return ErrorCategory::InvalidInput;

    static constexpr std::array<std::string_view, 3> unsupported_phrases = {"not implemented", "not supported",
                                                                            "unsupported"};
    if ((kind && *kind == IoErrorKind::Unsupported) || contains_any(lower, unsupported_phrases))
        return ErrorCategory::Unsupported;

    static constexpr std::array<std::string_view, 3> data_phrases = {"utf-8", "utf-16",
                                                                     "is not representable in ccsid "};
    if ((kind && *kind == IoErrorKind::InvalidData) || contains_any(lower, data_phrases) ||
        (lower.starts_with("source line ") && contains(lower, " encodes to ") &&
         contains(lower, " bytes but the source file allows ")))
        return ErrorCategory::Data;

    // Tried last because words such as "packet" are broad. "unsupported packet" has already been
    // returned as Unsupported, and only a text that no earlier block claimed becomes Protocol.
    static constexpr std::array<std::string_view, 10> protocol_phrases = {
        "packet",
        "data-stream",
        "seed exchange",
        "server seed",
        "client seed",
        "attribute exchange",
        "exchange-attributes reply",
        "sign-on information reply",
        "sign-on connection closed before authentication completed",
        "password level"};
    if (contains_any(lower, protocol_phrases)) return ErrorCategory::Protocol;

    return ErrorCategory::Unknown;
}

// Expects the category that classify_category gave for the same text, kind and code; anything but
// Conflict has no kind. AlreadyExists is tested before Busy, so a text that matches both is
// AlreadyExists. Other remains when the category was decided by something these tests don't see.
std::optional<ConflictKind> classify_conflict_kind(std::string_view text, std::optional<base::IoErrorKind> kind,
                                                   std::optional<std::int32_t> code, ErrorCategory category) {
    if (category != ErrorCategory::Conflict) return std::nullopt;
    const std::string lower = ascii_lower(text);
    if ((kind && *kind == IoErrorKind::AlreadyExists) || (code && is_already_exists_code(*code)) ||
        contains(lower, "already exists"))
        return ConflictKind::AlreadyExists;
    if ((code && is_busy_code(*code)) || is_busy_message(lower)) return ConflictKind::Busy;
    return ConflictKind::Other;
}

namespace {

// One row per id. The lookup stops at the first match, so a second row with the same id would have
// no effect.
struct MessageIdRow {
    std::string_view id;
    ErrorCategory category;
};

// The host messages this client decides on, with what they mean to it.
constexpr std::array<MessageIdRow, 16> kMessageIds = {{
    {"CPFA09C", ErrorCategory::Permission},
    {"CPFA0B1", ErrorCategory::Permission},
    {"CPFA1C5", ErrorCategory::Permission},
    {"CPFA09E", ErrorCategory::Conflict},
    {"CPFA0A9", ErrorCategory::RemotePath},
    {"CPFA0A2", ErrorCategory::InvalidInput},
    {"CPFA0A3", ErrorCategory::InvalidInput},
    {"CPFA0A7", ErrorCategory::InvalidInput},
    {"CPFA0CE", ErrorCategory::InvalidInput},
    {"CPFA0AD", ErrorCategory::Unsupported},
    {"CPFA09F", ErrorCategory::Data},
    {"CPF24B4", ErrorCategory::Protocol},
    {"CPF3BF6", ErrorCategory::Protocol},
    {"CPF3C24", ErrorCategory::Protocol},
    {"CPF3CF1", ErrorCategory::Protocol},
    {"CPE3408", ErrorCategory::Protocol},
}};

}  // namespace

// The comparison is exact and case-sensitive: "CPFA09E" is a Conflict, "cpfa09e" is Unknown.
ErrorCategory message_id_category(std::string_view id) {
    for (const auto& row : kMessageIds)
        if (row.id == id) return row.category;
    return ErrorCategory::Unknown;
}

// The one Conflict row in the table means an object in use, so Busy is returned for the whole
// category. A new Conflict id with another meaning would need a distinction here.
std::optional<ConflictKind> message_id_conflict_kind(std::string_view id) {
    if (message_id_category(id) != ErrorCategory::Conflict) return std::nullopt;
    return ConflictKind::Busy;
}

// The text is not classified, so its wording can't change the caller's category. No OS code is
// set, and the constructor drops the conflict kind unless the category is Conflict.
ZezuzError from_host_code(HostCode code, ErrorCategory category, std::optional<ConflictKind> conflict_kind,
                          std::string text) {
    return ZezuzError(category, conflict_kind, std::nullopt, base::text_error(std::move(text)), std::move(code));
}

ZezuzError from_message_id(std::string id, base::BoxedError source) {
    // Category and kind are read before the id is moved into the error; after the move it could no
    // longer be looked up.
    const ErrorCategory category = message_id_category(id);
    auto conflict_kind = message_id_conflict_kind(id);
    return ZezuzError(category, conflict_kind, std::nullopt, std::move(source), HostMessageId{std::move(id)});
}

// The outermost host code wins. The pointer refers to a member of an error in the chain, so it
// must not be used after that error is gone. The walk matters because with_category and
// from_boxed_error don't copy a host code into the new error; it stays in the wrapped one.
const HostCode* find_host_code(const base::Error& error) {
    for (const base::Error* e = &error; e != nullptr; e = e->source()) {
        if (auto z = e->as<ZezuzError>(); z && z->host_code()) return &*z->host_code();
    }
    return nullptr;
}

// A category stored in a ZezuzError is returned as it is, so a decision made from a host code is
// not overruled by the wording of the text.
ErrorCategory category_of(const base::Error& error) {
    if (auto z = error.as<ZezuzError>()) return z->category();
    const IoFacts facts = io_facts(error);
    return classify_category(error.display(), facts.kind, facts.code);
}

std::optional<ConflictKind> conflict_kind_of(const base::Error& error, ErrorCategory category) {
    if (category != ErrorCategory::Conflict) return std::nullopt;
    // A ZezuzError whose own category is not Conflict holds no kind, so calling it a Conflict
    // through with_category gives a conflict without a kind. describe_error then uses its general
    // conflict message.
    if (auto z = error.as<ZezuzError>()) return z->conflict_kind();
    const IoFacts facts = io_facts(error);
    return classify_conflict_kind(error.display(), facts.kind, facts.code, ErrorCategory::Conflict);
}

// The caller's category replaces whatever the error would be classified as. Kind and OS code are
// still taken from the error, and both must be read before it is moved into the result.
ZezuzError with_category(ErrorCategory category, base::BoxedError error) {
    if (!error) error = base::text_error("");
    auto kind = conflict_kind_of(*error, category);
    auto code = constructor_os_code(*error);
    return ZezuzError(category, kind, code, std::move(error));
}

ZezuzError from_io_error(base::IoError error) {
    // Classified while the I/O error still holds its values, since the next line moves it into a
    // box. with_category then finds the OS code again through the chain.
    const ErrorCategory category = classify_category(error.display(), error.kind(), error.os_code());
    return with_category(category, base::box<base::IoError>(std::move(error)));
}

// Like with_category, but the category comes from the error itself. A ZezuzError passed in is
// wrapped once more and keeps its category and conflict kind.
ZezuzError from_boxed_error(base::BoxedError error) {
    if (!error) error = base::text_error("");
    const ErrorCategory category = category_of(*error);
    auto kind = conflict_kind_of(*error, category);
    auto code = constructor_os_code(*error);
    return ZezuzError(category, kind, code, std::move(error));
}

ZezuzError from_message(std::string message) {
    // The code is extracted once and handed to both classifiers, so that they judge the same
    // facts. There is no I/O kind for a bare message, hence nullopt. The message is moved only
    // after all three reads.
    auto code = os_code_from_message(message);
    const ErrorCategory category = classify_category(message, std::nullopt, code);
    auto kind = classify_conflict_kind(message, std::nullopt, code, category);
    return ZezuzError(category, kind, code, base::text_error(std::move(message)));
}

ZezuzError from_string(std::string message) { return from_message(std::move(message)); }

ErrorReport describe_error(const base::Error& error, std::optional<std::string_view> host) {
    ErrorReport report;
    if (auto z = error.as<ZezuzError>()) {
        report.category = z->category();
        report.conflict_kind = z->conflict_kind();
        // The error's own code has priority, then the chain below it. The source can be
        // dereferenced because the constructor never stores a null one.
        report.os_code = z->os_code() ? z->os_code() : chain_os_code(*z->source());
    } else {
        report.category = category_of(error);
        report.conflict_kind = conflict_kind_of(error, report.category);
        // Only codes held by I/O errors are reported here. A plain text error containing "os error
        // 10060" is still classified as Connection, but its report has no OS code.
        report.os_code = chain_os_code(error);
    }
    report.detail = error.display();
    report.code = std::string(code_text(report.category));

    // An empty host counts as blank, because the loop doesn't run and true is returned.
    auto is_blank = [](std::string_view h) {
        // Unicode White_Space: ASCII blanks and controls, NEL, NBSP and the
        // U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 spaces (UTF-8).
        std::size_t i = 0;
        while (i < h.size()) {
            // Plain char may be signed, in which case a byte such as 0xE2 would be negative and
            // never equal the constant below; the cast prevents that.
            const unsigned char c = static_cast<unsigned char>(h[i]);
            if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
                ++i;
                continue;
            }
            auto rest = h.substr(i);
            if (rest.starts_with("\xC2\x85") || rest.starts_with("\xC2\xA0")) {
                i += 2;
                continue;
            }
            if (rest.starts_with("\xE1\x9A\x80") || rest.starts_with("\xE2\x80\xA8") ||
                rest.starts_with("\xE2\x80\xA9") || rest.starts_with("\xE2\x80\xAF") ||
                rest.starts_with("\xE2\x81\x9F") || rest.starts_with("\xE3\x80\x80")) {
                i += 3;
                continue;
            }
            // Covers the range U+2000 to U+200A, whose last byte runs from 0x80 to 0x8A: U+2003 is
            // E2 80 83. The size test must come first because rest[1] and rest[2] are read after
            // it.
            if (rest.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
                static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A) {
                i += 3;
                continue;
            }
            return false;
        }
        return true;
    };
    // Blanks only decide whether the name is used at all. A host with blanks around it is inserted
    // as given, untrimmed.
    const std::string host_text = (host && !is_blank(*host)) ? std::string(*host) : std::string("the ZID i");

    switch (report.category) {
        case ErrorCategory::Connection:
            // Asked first, because a certificate refusal would otherwise get the general advice
            // about hostname and network, which doesn't fit it.
            if (const auto* refused = connection::transport::find_certificate_refusal(error)) {
                report.message = "The certificate of " + host_text + " was refused: " + refused->reason() + ".";
                break;
            }
            // A server that takes the connection and says nothing is no
            // wrong hostname: the limit passed without an answer.
            if (const auto* io = base::find_io_error(error); io && io->kind() == base::IoErrorKind::TimedOut) {
                report.message = "No answer from " + host_text +
                                 " in time. Check that the ZID i and its host servers are running and reachable.";
                break;
            }
            report.message = "Unable to connect to " + host_text +
                             ". Check the hostname, network connection, and connection details.";
            break;
        case ErrorCategory::Authentication:
            report.message = "Unable to sign in to the ZID i. Check the user profile, password, and profile status.";
            break;
        case ErrorCategory::Protocol:
            report.message = "The ZID i service returned an unexpected protocol response.";
            break;
        case ErrorCategory::RemotePath:
            report.message = "The requested ZID i object or path was not found.";
            break;
        case ErrorCategory::Permission:
            report.message = "The ZID i user is not authorized to perform this operation.";
            break;
        case ErrorCategory::Conflict:
            // An absent conflict kind equals neither value, so it ends in the last branch together
            // with Other.
            if (report.conflict_kind == ConflictKind::AlreadyExists) report.message = "The destination already exists.";
            else if (report.conflict_kind == ConflictKind::Busy)
                report.message = "The ZID i object is currently in use.";
            else report.message = "The ZID i object conflicts with another operation or existing object.";
            break;
        case ErrorCategory::InvalidInput:
            report.message = "The request contains an invalid value.";
            break;
        case ErrorCategory::Unsupported:
            report.message = "This operation or ZID i configuration is not currently supported.";
            break;
        case ErrorCategory::Data:
            report.message = "ZEZUZ received data in an invalid or unsupported format.";
            break;
        case ErrorCategory::Unknown:
            // With no category there is no fitting fixed sentence, so the user sees the error's
            // own text, and message and detail are the same.
            report.message = report.detail;
            break;
    }
    return report;
}

}  // namespace zezuz::error
