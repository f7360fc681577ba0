#include "rudiv/src/capture/capture.hpp"

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/src/source_member/records.hpp"

#include "ZEZUZ/src/limits/limits.hpp"

#include <fmt/format.h>

#include <limits>

namespace rudiv::capture {

Capture capture_from(const std::array<std::uint8_t, 16>& token) {
    std::string hex;
    for (auto b : token) hex += fmt::format("{:02x}", b);
    return {"ZEZUZ_CMD_" + hex, "/tmp/zezuz-output-" + hex + ".txt", "/tmp/zezuz-status-" + hex + ".txt"};
}

std::expected<Capture, std::string> new_capture() {
    std::array<std::uint8_t, 16> token{};
    if (auto ok = qsys::random_token(token); !ok) return std::unexpected(ok.error());
    return capture_from(token);
}

std::string add_env_var_command(const Capture& capture, std::string_view command) {
    return "ADDENVVAR ENVVAR(" + capture.variable + ") VALUE('" + qsys::double_apostrophes(command) +
           "') LEVEL(*JOB) REPLACE(*NO)";
}

std::string qsh_wrapper_command(const Capture& capture) {
    return "QSH CMD('umask 077; export -s QIBM_CCSID=1208; system -i \"$" + capture.variable + "\" > " +
           capture.output_path + " 2>&1; rc=$?; printf \"%d\\n\" $rc > " + capture.status_path + "')";
}

std::string set_ccsid_command(const Capture& capture) {
    return "CHGATR OBJ('" + capture.output_path + "') ATR(*CCSID) VALUE(1208)";
}

std::string remove_env_var_command(const Capture& capture) {
    return "RMVENVVAR ENVVAR(" + capture.variable + ") LEVEL(*JOB)";
}

namespace {

// The code point starting at `at` of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    if (b < 0x80) return {b, 1};
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (at + n > s.size()) return {0xFFFD, 1};
    char32_t c = b & (0xFF >> (n + 1));
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return {c, n};
}

bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, n] = code_point(text, begin);
        if (!unicode_space(c)) break;
        begin += n;
    }
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        auto [c, n] = code_point(text, at);
        at += n;
        if (!unicode_space(c)) end = at;
    }
    return text.substr(begin, end - begin);
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') out += {'\\', ch};
        else if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\t') out += "\\t";
        else if (ch == '\0') out += "\\0";
        else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
    return out + "\"";
}

std::expected<std::uint16_t, std::string> parse_status(std::span<const std::uint8_t> bytes) {
    if (auto ok = source_member::validate_utf8(bytes); !ok)
        return std::unexpected("captured command status is not valid UTF-8: " + ok.error());
    const std::string_view whole(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto digits = trim_unicode_space(whole);
    auto refuse = [&](std::string_view why) {
        return std::unexpected("invalid captured command status " + quoted(whole) + ": " + std::string(why));
    };
    if (digits.empty()) return refuse("cannot parse integer from empty string");
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return refuse("invalid digit found in string");
    }
    std::uint32_t value = 0;
    for (char c : digits)
        if (c < '0' || c > '9') return refuse("invalid digit found in string");
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > std::numeric_limits<std::uint16_t>::max()) return refuse("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

boost::asio::awaitable<void> remove_capture_file(ifs::FileServiceSession& files, std::string_view label,
                                                 std::string_view path, std::vector<std::string>& warnings) {
    auto removed = co_await ifs::remove_tree(files, path, false);
    if (!removed)
        warnings.push_back(fmt::format("could not delete temporary {} file {}: {}", label, path,
                                       removed.error() ? removed.error()->display() : std::string("unknown error")));
}

boost::asio::awaitable<void> remove_capture_files(ifs::FileServiceSession& files, const Capture& capture,
                                                  std::vector<std::string>& warnings) {
    co_await remove_capture_file(files, "command output", capture.output_path, warnings);
    co_await remove_capture_file(files, "command status", capture.status_path, warnings);
}

boost::asio::awaitable<zezuz::Result<CaptureOutcome>> run_captured_command(qsys::CommandSession& c,
                                                                           ifs::FileServiceSession& f,
                                                                           std::string command, bool* command_sent) {
    using Outcome = zezuz::Result<CaptureOutcome>;
    const auto text_error = [](std::string text) { return zezuz::error::from_message(std::move(text)); };
    if (trim_unicode_space(command).empty())
        co_return std::unexpected(text_error("captured command must not be empty"));
    if (command.find('\0') != std::string::npos)
        co_return std::unexpected(text_error("captured command must not contain a null byte"));
    auto names = new_capture();
    if (!names) co_return std::unexpected(text_error(names.error()));
    {
        auto added = co_await qsys::session::run_cl_command(c, add_env_var_command(*names, command));
        if (!added) co_return std::unexpected(added.error());
        if (auto ok = qsys::check_command_return_code("create temporary command variable", *added); !ok)
            co_return std::unexpected(text_error(ok.error()));
    }
    if (command_sent) *command_sent = true;
    auto wrapper = co_await qsys::session::run_cl_command(c, qsh_wrapper_command(*names));
    if (!wrapper) {
        (void)co_await qsys::session::run_cl_command(c, remove_env_var_command(*names));
        (void)co_await ifs::remove_tree(f, names->output_path, false);
        (void)co_await ifs::remove_tree(f, names->status_path, false);
        co_return std::unexpected(wrapper.error());
    }
    std::vector<std::string> warnings;
    {
        auto removed = co_await qsys::session::run_cl_command(c, remove_env_var_command(*names));
        if (!removed) warnings.push_back("remove temporary command variable failed: " + removed.error().display());
        else if (auto ok = qsys::check_command_return_code("remove temporary command variable", *removed); !ok)
            warnings.push_back(ok.error());
    }
    // Every failure from here on removes both files first.
    auto fail = [&](std::string text) -> boost::asio::awaitable<Outcome> {
        std::vector<std::string> ignored;
        co_await remove_capture_files(f, *names, ignored);
        co_return std::unexpected(text_error(std::move(text)));
    };
    {
        auto tagged = co_await qsys::session::run_cl_command(c, set_ccsid_command(*names));
        if (!tagged) co_return co_await fail(tagged.error().display());
        if (auto ok = qsys::check_command_return_code("tag captured output as UTF-8", *tagged); !ok)
            co_return co_await fail(ok.error());
    }
    auto limit = zezuz::limits::max_file_size_bytes();
    if (!limit) co_return co_await fail(limit.error());
    auto output = co_await ifs::read::read_source_document(std::nullopt, f, names->output_path, *limit);
    if (!output)
        co_return co_await fail("could not read captured command output: " +
                                (output.error() ? output.error()->display() : std::string("unknown error")));
    std::expected<std::uint16_t, std::string> status = std::unexpected(std::string());
    if (auto read =
            co_await ifs::read::read_source_document(std::nullopt, f, names->status_path, kMaxStatusBytes);
        !read)
        status = std::unexpected("could not read captured command status: " +
                                 (read.error() ? read.error()->display() : std::string("unknown error")));
    else status = parse_status(read->bytes);
    co_await remove_capture_files(f, *names, warnings);
    if (!status) co_return std::unexpected(text_error(status.error()));
    if (auto ok = source_member::validate_utf8(output->bytes); !ok)
        co_return std::unexpected(text_error("captured command output is not valid UTF-8: " + ok.error()));
    co_return CaptureOutcome{std::move(wrapper->messages), *status,
                                      std::string(output->bytes.begin(), output->bytes.end()), std::move(warnings)};
}


}  // namespace rudiv::capture
