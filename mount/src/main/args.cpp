/*
 * Turns the mount program's arguments and environment variables into one Args value, or into a
 * ParseExit that carries an exit status and the text to show. The parse functions each take one
 * text and give back a value or an error message, and most of them serve twice: first as the check
 * attached to an option, then again to convert the accepted text once parsing is over. That second
 * use dereferences the result without testing it, so an option's check and its later conversion
 * have to accept the same texts. Command-line output is collected in string streams and handed to
 * the caller, so nothing is printed and the process is not ended here.
 */
#include "mount/src/main/args.hpp"

#include "rudiv/src/qsys/object_description.hpp"

#include "base/json/writer.hpp"

#include "base/cli/args.hpp"

#include <charconv>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

namespace voduzo::main {

namespace {

// Only the mount id, the volume prefix and the blank test of the commands-config path go through
// this. Booleans, ports and counts are taken untrimmed, so " 5" is refused as a port.
std::string trimmed(std::string_view text) { return rudiv::qsys::trim_unicode_white(text); }

// An unsigned decimal of digits only (one leading "+" allowed).
template <class T>
std::optional<T> unsigned_decimal(std::string_view text, int base = 10) {
    // from_chars accepts no plus sign, so one is taken off here. "+7" gives 7, "+" alone is left
    // empty and gives nothing, and "++7" fails because the second sign reaches from_chars. A minus
    // sign is refused too, as the target type is unsigned.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Parsed at 64 bits whatever T is, so that a value too large for T can be seen and refused
    // below instead of being cut down.
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character that is not a digit and still reports success, so
    // the end pointer has to be compared as well: "12a" would otherwise pass as 12. A number
    // beyond 64 bits comes back as an error code.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Without this test 4294967296 read as a 32-bit value would wrap to 0 in the cast.
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(value);
}

// Counts the UTF-16 units a UTF-8 text would take, without converting it. Each character is
// counted at its lead byte: a four-byte character (lead 0xF0 or above) needs a surrogate pair and
// counts 2, any shorter one counts 1. So "a" followed by a three-byte character and a four-byte
// one gives 1 + 1 + 2 = 4.
std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        // Continuation bytes have the form 10xxxxxx and belong to a character already counted.
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// A command-line check from a value parser: the parser's message, or nothing.
template <class Parse>
std::function<std::string(std::string&)> check_with(Parse parse) {
    return [parse](std::string& value) -> std::string {
        // The parsed value is dropped and the option's text is left as it was typed. That is why
        // parse_mount_args runs a parser again on the text it reads back.
        auto parsed = parse(value);
        return parsed ? std::string() : parsed.error();
    };
}

// Exact and case-sensitive: "True", "1" and an empty text are errors. Options that may stand
// without a value deal with the empty text before calling this.
std::expected<bool, std::string> parse_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::unexpected(std::string(text) + " is not true or false");
}

// Builds a parser for whole numbers from low to high, both included. The bounds are copied into
// the returned lambda, so it can outlive this call and be used both as a check and as a converter.
template <class T>
auto ranged(T low, T high) {
    return [low, high](std::string_view text) -> std::expected<T, std::string> {
        // Read as 64 bits rather than as T, so the comparison with the bounds happens before any
        // narrowing. With the port range 1 to 65535, "65537" is refused here, where a direct cast
        // to 16 bits would turn it into 1.
        auto value = unsigned_decimal<std::uint64_t>(text);
        if (!value || *value < low || *value > high)
            return std::unexpected(std::string(text) + " is not a whole number from " + std::to_string(low) + " to " +
                                   std::to_string(high));
        return static_cast<T>(*value);
    };
}

std::expected<std::string, std::string> utf8_text(std::string_view text) {
    if (!base::json::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8"));
    return std::string(text);
}

// The value an option ended with: the last result (command line or variable).
std::optional<std::string> value_of(const base::cli::Option& option) {
    // An option that was never given has neither a count nor a result. One given without a value
    // has a count but no result and comes back as an empty string, which lets the caller tell a
    // bare "--tls" from no "--tls" at all.
    if (option.count() == 0 && option.results().empty()) return std::nullopt;
    if (option.results().empty()) return std::string();
    return option.results().back();
}

}  // namespace

// Accepts surrounding white space, one leading plus sign, and decimal or 0x hexadecimal digits. "
// 42 " gives 42, "+0x1F" gives 31, "0x" alone and 4294967296 are errors, and zero is refused with
// a message of its own.
std::expected<std::uint32_t, std::string> parse_mount_id(std::string_view text) {
    const std::string value = trimmed(text);
    std::string_view digits = value;
    if (digits.starts_with("+")) digits.remove_prefix(1);
    std::optional<std::uint32_t> id;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        // unsigned_decimal would itself take off a plus sign, so a sign after the prefix has to be
        // caught here, or "0x+1F" would be accepted.
        if (!digits.empty() && digits.front() != '+') id = unsigned_decimal<std::uint32_t>(digits, 16);
    } else {
        // One plus sign is already gone at this point. This test keeps unsigned_decimal from
        // removing a second one and accepting "++42".
        if (!digits.empty() && digits.front() != '+') id = unsigned_decimal<std::uint32_t>(digits);
    }
    if (!id) return std::unexpected(std::string("mount id must be a 32-bit decimal or 0x-prefixed hexadecimal number"));
    if (*id == 0) return std::unexpected(std::string("mount id must not be zero"));
    return *id;
}

// Trimming serves only to detect a blank text. The path itself is returned untouched, since spaces
// at its ends may be part of the file name.
std::expected<std::string, std::string> parse_commands_config_path(std::string_view text) {
    if (trimmed(text).empty())
        return std::unexpected(std::string("commands-config / VODUZO_COMMANDS_CONFIG must name a JSON file"));
    return std::string(text);
}

std::expected<std::string, std::string> parse_volume_prefix(std::string_view text) {
    const std::string value = trimmed(text);
    const std::string form = "volume prefix must use the WinFSP form \\server\\share";
    std::string_view rest = value;
    // The two-backslash form has to be tried first, because such a text also starts with a single
    // backslash. With three, the third becomes the separator, the server name is empty and the
    // text is refused below.
    if (rest.starts_with("\\\\")) rest.remove_prefix(2);
    else if (rest.starts_with("\\")) rest.remove_prefix(1);
    else return std::unexpected(form);
    const auto separator = rest.find('\\');
    if (separator == std::string_view::npos) return std::unexpected(form);
    const std::string_view server = rest.substr(0, separator);
    const std::string_view share = rest.substr(separator + 1);
    if (server.empty() || share.empty() || share.find('\\') != std::string_view::npos) return std::unexpected(form);
    // The length is taken from the trimmed text as given, leading backslashes included, not from
    // the normalised result. At most 191 units pass, and the two-backslash form uses up one more
    // of them than the one-backslash form.
    if (utf16_units(value) >= 192)
        return std::unexpected(std::string("volume prefix must contain fewer than 192 UTF-16 code units"));
    return "\\" + std::string(server) + "\\" + std::string(share);
}

// Puts the option and variable names in front of the layout parser's message, so the user can see
// which setting was wrong. The layout is moved out of the local result rather than copied.
std::expected<mount_layout::MountLayout, std::string> parse_paths_value(std::string_view text) {
    auto layout = mount_layout::parse_paths_option(text);
    if (!layout) return std::unexpected("paths / VODUZO_PATHS: " + layout.error()->display());
    return std::move(*layout);
}

// Works in four steps whose order matters: declare the options, parse, test for the required host,
// then read the results into Args. The counts and values read in the last two steps exist only
// after the parse.
std::expected<Args, ParseExit> parse_mount_args(std::span<const std::string> arguments) {
    base::cli::Parser app{"voduzo-mount: mount a ZID i host's IFS folders and source files as a FUSE file system"};
    app.name("voduzo-mount");
    app.help_flag("-h,--help", "Print help");
    auto flag = [&](const char* name, const char* help) { return app.flag(std::string(name)).description(help); };
    auto text = [&](const char* name, const char* env, const char* value_name, const char* help) {
        auto option =
            app.option(std::string(name)).description(help).type_name(value_name).check(check_with(utf8_text));
        // A null env means the option has no environment variable and can be set on the command
        // line only, as with --volume-label.
        if (env) option.envname(env);
        return option;
    };
    auto boolean = [&](const char* name, const char* env, const char* value_name, const char* help,
                       const char* fallback) {
        return app.option(std::string(name))
            .description(help)
            .type_name(value_name)
            .envname(env)
            .default_str(fallback)
            .check(check_with(parse_bool), "{true,false}");
    };
    // A boolean whose value may be left out, meaning "true".
    auto bare_true = [&](const char* name, const char* env, const char* value_name, const char* help) {
        return app.option(std::string(name))
            .description(help)
            .type_name(value_name)
            .envname(env)
            .expected(0, 1)
            .check(check_with([](std::string_view v) {
                       // A bare option has to pass the check as well, and parse_bool would refuse
                       // its empty text. The same reading of empty as true is repeated in
                       // optional_bool when the value is fetched.
                       return v.empty() ? std::expected<bool, std::string>(true) : parse_bool(v);
                   }),
                   "{true,false}");
    };
    // Takes any parser, not just numeric ones: the volume prefix is declared through it too. It
    // does not add the UTF-8 check that the text helper puts in front.
    auto number = [&](const char* name, const char* env, const char* value_name, const char* help, auto parse) {
        return app.option(std::string(name))
            .description(help)
            .type_name(value_name)
            .envname(env)
            .check(check_with(parse));
    };
    // These two parsers are kept under a name because they are needed again after the parse, where
    // port_of and the session and worker counts convert with the very same ranges.
    const auto port = ranged<std::uint16_t>(1, 65535);
    const auto count = ranged<std::uint8_t>(1, 4);

    auto capabilities =
        flag("--capabilities", "Print supported mount configuration features without connecting, then exit");
    auto library_copy =
        flag("--library-copy", "Run one library/object/member copy operation or selection probe over NDJSON");
    auto archive_export =
        flag("--archive-export", "Export selected QSYS objects into one local .savfx package over NDJSON");
    auto archive_import =
        flag("--archive-import", "Open, inspect and explicitly confirm one local .savfx restore over NDJSON");
    auto verbose = flag("-v,--verbose", "Enable diagnostic filesystem logging");
    auto commands_config =
        app.option(std::string("--commands-config"))
            .description("JSON command catalogue loaded once at startup; CLI overrides the environment")
            .type_name("COMMANDS_CONFIG")
            .envname("VODUZO_COMMANDS_CONFIG")
            .check(check_with(utf8_text))
            .check(check_with(parse_commands_config_path));
    auto host = text("--host", "ZEZUZ_HOST", "HOST", "ZID i host name or IP address");
    auto user = text("--user", "ZEZUZ_USER", "USER", "ZID i user profile");
    auto tls =
        bare_true("--tls", "ZEZUZ_TLS", "[TLS]", "Require verified TLS for sign-on and all enabled remote services");
    // The path is taken as it is (no UTF-8 check).
    auto tls_ca = app.option(std::string("--tls-ca"))
                      .description("PEM certificate authorities used instead of platform trust (requires --tls)")
                      .type_name("TLS_CA")
                      .envname("ZEZUZ_TLS_CA")
                      .needs(tls);
    auto signon_port = number("--signon-port", "ZEZUZ_SIGNON_PORT", "SIGNON_PORT",
                              "Explicit sign-on port; the transport mode selects the default only when omitted", port);
    auto command_port =
        number("--command-port", "ZEZUZ_COMMAND_PORT", "COMMAND_PORT", "Explicit remote-command port", port);
    auto file_port = number("--file-port", "ZEZUZ_FILE_PORT", "FILE_PORT", "Explicit file-service port", port);
    auto sql_port = number("--sql-port", "ZEZUZ_SQL_PORT", "SQL_PORT",
                           "Explicit SQL port; otherwise the SQL service selects 8471 or TLS port 9471", port);
    auto hub_port = number("--debugger-hub-port", "ZEZUZ_DEBUGGER_HUB_PORT", "DEBUGGER_HUB_PORT",
                           "Explicit debugger Hub port; otherwise the service selects 4026 or TLS port 4027", port);
    auto mount_point = text("--mount-point", "VODUZO_MOUNT_POINT", "MOUNT_POINT",
                            "Directory at which the filesystem is mounted (default: ~/voduzo/<host>)");
    auto remote_root = text("--remote-root", "VODUZO_REMOTE_ROOT", "REMOTE_ROOT",
                            "ZID i IFS directory exposed as the root of the mount")
                           .default_str("/");
    auto paths = text("--paths", "VODUZO_PATHS", "PATHS", "JSON array of remote paths exposed at the drive root")
                     .check(check_with(parse_paths_value))
                     .excludes(remote_root);
    auto volume_label = text("--volume-label", nullptr, "VOLUME_LABEL",
                             "Complete volume label (up to 32 UTF-16 units); blank keeps the default host/path label");
    auto read_only = bare_true("--read-only", "VODUZO_READ_ONLY", "[READ_ONLY]",
                               "Make the filesystem volume read-only (does not restrict captured commands)");
    auto allow_mcp_sql = boolean("--allow-mcp-sql", "VODUZO_ALLOW_MCP_SQL", "ALLOW_MCP_SQL",
                                 "Allow SQL through the dedicated MCP endpoint (editor SQL remains available)", "true");
    auto allow_mcp_commands =
        boolean("--allow-mcp-commands", "VODUZO_ALLOW_MCP_COMMANDS", "ALLOW_MCP_COMMANDS",
                "Allow direct CL commands through MCP, independently of SQL/editor actions", "false");
    auto mount_id = number("--mount-id", "VODUZO_MOUNT_ID", "MOUNT_ID",
                           "Numeric identity advertised as the volume serial and metadata-pipe suffix", parse_mount_id);
    auto volume_prefix = number("--volume-prefix", "VODUZO_VOLUME_PREFIX", "VOLUME_PREFIX",
                                "Network identity used to expose the mount as a network volume", parse_volume_prefix);
    // The bounds span all 64-bit values, so the check turns away only malformed or overflowing
    // text. Zero is accepted.
    auto max_file_size = number("--max-file-size", "VODUZO_MAX_FILE_SIZE", "MAX_FILE_SIZE",
                                "Largest whole-file view that may be buffered, including converted IFS text",
                                ranged<std::uint64_t>(0, std::numeric_limits<std::uint64_t>::max()))
                             .default_str(std::to_string(kDefaultMaxFileSize));
    auto cache_ttl = number("--cache-ttl-seconds", "VODUZO_CACHE_TTL_SECONDS", "CACHE_TTL_SECONDS",
                            "Seconds to cache ZID i metadata and directory listings",
                            ranged<std::uint32_t>(0, std::numeric_limits<std::uint32_t>::max()))
                         .default_str("30");
    auto extended = boolean("--extended", "VODUZO_EXTENDED", "EXTENDED",
                            "Include sanitized ZID i titles in QSYS friendly names", "false");
    auto persistent_handles =
        boolean("--persistent-handles", "VODUZO_PERSISTENT_HANDLES", "PERSISTENT_HANDLES",
                "Keep ordinary IFS read handles open for the lifetime of each open file", "false");
    auto content_cache = boolean("--content-cache", "VODUZO_CONTENT_CACHE", "CONTENT_CACHE",
                                 "Cache small ordinary IFS files and QSYS source members across file handles", "false");
    auto small_file_cache = boolean("--small-file-cache", "VODUZO_SMALL_FILE_CACHE", "SMALL_FILE_CACHE",
                                    "Reuse validated ordinary files up to 64 KiB within an 8 MiB cache", "true");
    auto dedicated_content =
        boolean("--dedicated-content-session", "VODUZO_DEDICATED_CONTENT_SESSION", "DEDICATED_CONTENT_SESSION",
                "Isolate ordinary content reads on one additional, bounded file-service session", "true");
    auto dedicated_source =
        boolean("--dedicated-source-session", "VODUZO_DEDICATED_SOURCE_SESSION", "DEDICATED_SOURCE_SESSION",
                "Isolate ZEZUZ-buffered reads on one additional command/file session pair", "true");
    auto dedicated_directory =
        boolean("--dedicated-directory-session", "VODUZO_DEDICATED_DIRECTORY_SESSION", "DEDICATED_DIRECTORY_SESSION",
                "Isolate ordinary IFS directory reads on a bounded pool of dedicated connections", "true");
    auto directory_count =
        number("--directory-session-count", "VODUZO_DIRECTORY_SESSION_COUNT", "DIRECTORY_SESSION_COUNT",
               "Number of ordinary-directory connections when isolation is enabled (1-4)", count)
            .default_str("2");
    auto qsys_workers = number("--qsys-directory-workers", "VODUZO_QSYS_DIRECTORY_WORKERS", "QSYS_DIRECTORY_WORKERS",
                               "QSYS listing workers (1-4); defaults to 4. Set 1 to disable the extra pairs", count)
                            .default_str("4");

    // The mode flags exclude each other as listed.
    capabilities.excludes(library_copy).excludes(archive_export).excludes(archive_import);
    // Four mode flags make six pairs. Together with the three declared on --capabilities, these
    // two lines name each pair once, so a new mode flag needs an exclusion against every existing
    // one.
    archive_export.excludes(library_copy).excludes(archive_import);
    archive_import.excludes(library_copy);

    // The pointers borrow from the caller's strings, which must stay alive and unchanged until the
    // parse is done.
    std::vector<const char*> argv;
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    std::ostringstream out;
    std::ostringstream err;
    // An empty result means parsing succeeded and the function goes on. The host test that follows
    // runs only in that case, so a help request or an earlier error is reported instead of a
    // missing host.
    std::optional<base::cli::Stop> stop = app.parse(static_cast<int>(argv.size()), argv.data(), out, err);
    // --host is required unless a mode flag is given (ZEZUZ_HOST counts).
    if (!stop && host.count() == 0 && capabilities.count() == 0 && library_copy.count() == 0 &&
        archive_export.count() == 0 && archive_import.count() == 0)
        stop = app.stop_missing("--host", out, err);
    if (stop) {
        // Status 0, as for a help request, is passed on as it is. Any other status from the parser
        // becomes 2, so callers see just these two values. Both streams are handed over in either
        // case.
        if (stop->status == 0) return std::unexpected(ParseExit{.status = 0, .output = out.str(), .error = err.str()});
        return std::unexpected(ParseExit{.status = 2, .output = out.str(), .error = err.str()});
    }

    Args args;
    args.capabilities = capabilities.count() > 0;
    args.library_copy = library_copy.count() > 0;
    args.archive_export = archive_export.count() > 0;
    args.archive_import = archive_import.count() > 0;
    args.verbose = verbose.count() > 0;
    args.commands_config = value_of(commands_config);
    args.host = value_of(host);
    args.user = value_of(user);
    // For options that may stand without a value. Not given yields the fallback, a bare "--tls"
    // yields true through the empty text, and "false" yields false.
    auto optional_bool = [](const base::cli::Option& option, bool fallback) {
        auto value = value_of(option);
        if (!value) return fallback;
        return value->empty() || *value == "true";
    };
    args.tls = optional_bool(tls, false);
    args.tls_ca = value_of(tls_ca);
    auto port_of = [&](const base::cli::Option& option) -> std::optional<std::uint16_t> {
        // The dereference relies on the option having been declared with the same port parser as
        // its check. Passing in an option checked in some other way could dereference an error.
        if (auto value = value_of(option)) return *port(*value);
        return std::nullopt;
    };
    args.signon_port = port_of(signon_port);
    args.command_port = port_of(command_port);
    args.file_port = port_of(file_port);
    args.sql_port = port_of(sql_port);
    args.debugger_hub_port = port_of(hub_port);
    args.mount_point = value_of(mount_point);
    // When nothing was given, the field keeps the initial value that Args gives it. The same holds
    // for the other fields set under such an if.
    if (auto value = value_of(remote_root)) args.remote_root = *value;
    if (auto value = value_of(paths)) args.paths = *parse_paths_value(*value);
    args.volume_label = value_of(volume_label);
    args.read_only = optional_bool(read_only, false);
    // For options that must carry a value. Unlike optional_bool it reads an empty text as false,
    // so the two are not interchangeable.
    auto bool_of = [](const base::cli::Option& option, bool fallback) {
        auto value = value_of(option);
        return value ? *value == "true" : fallback;
    };
    // The fallback repeats the default text given where the option was declared ("true" there,
    // true here). The two are separate, so changing a default means changing both, or the help
    // will disagree with the behaviour.
    args.allow_mcp_sql = bool_of(allow_mcp_sql, true);
    args.allow_mcp_commands = bool_of(allow_mcp_commands, false);
    if (auto value = value_of(mount_id)) args.mount_id = *parse_mount_id(*value);
    // Converting again is what stores the normalised prefix with its single leading backslash; the
    // option still holds the text as typed.
    if (auto value = value_of(volume_prefix)) args.volume_prefix = *parse_volume_prefix(*value);
    if (auto value = value_of(max_file_size)) args.max_file_size = *unsigned_decimal<std::uint64_t>(*value);
    // unsigned_decimal replaces the ranged parser used in the check. This holds because that range
    // covers all 32-bit values, so both accept the same texts; a narrower range in the check would
    // still be safe to convert here, a wider type would not.
    if (auto value = value_of(cache_ttl)) args.cache_ttl_seconds = *unsigned_decimal<std::uint32_t>(*value);
    args.extended = bool_of(extended, false);
    args.persistent_handles = bool_of(persistent_handles, false);
    args.content_cache = bool_of(content_cache, false);
    args.small_file_cache = bool_of(small_file_cache, true);
    args.dedicated_content_session = bool_of(dedicated_content, true);
    args.dedicated_source_session = bool_of(dedicated_source, true);
    args.dedicated_directory_session = bool_of(dedicated_directory, true);
    if (auto value = value_of(directory_count)) args.directory_session_count = *count(*value);
    if (auto value = value_of(qsys_workers)) args.qsys_directory_workers = *count(*value);
    return args;
}

}  // namespace voduzo::main
