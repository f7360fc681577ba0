/*
 * Finds the source files of a library by letting the host export a catalog query to a stream file
 * and parsing that file. A random token yields the names of the temporary table and the stream
 * file. The query coroutine creates the stream file, builds the table, copies it out, reads and
 * parses the text, and then removes both objects whether or not the work succeeded. A failed
 * cleanup makes the whole query fail, and its text is joined to that of an earlier failure.
 */
#include "rudiv/src/qsys/session/source_files/catalog.hpp"

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/src/qsys/write_targets.hpp"
#include "rudiv/src/source_member/records.hpp"

#include "ZEZUZ/src/limits/limits.hpp"

#include <fmt/format.h>

#include <array>

namespace rudiv::qsys::source_file {

// Each name travels as '1' plus the hex of its UTF-8 bytes, so no character in it can disturb the
// export; 40 bytes give 80 digits and the marker, hence VARCHAR(81). The extra row '0' is present
// even if the library has no source files. The table name is inserted as given and must already be
// a plain SQL name.
std::string catalog_export_sql(std::string_view table, std::string_view library) {
    return "CREATE TABLE QTEMP." + std::string(table) +
           " AS (SELECT CAST('0' AS VARCHAR(81)) AS N FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT '1' CONCAT "
           "HEX(CAST(TRIM(SYSTEM_TABLE_NAME) AS VARCHAR(40) CCSID 1208)) FROM QSYS2.SYSTABLES WHERE "
           "SYSTEM_TABLE_SCHEMA = '" +
           double_apostrophes(library) + "' AND FILE_TYPE = 'S') WITH DATA";
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Accepts exactly one "0" row, at any position, and "1" rows with hex names: "151434C535243"
// yields QCLSRC. A lone "0" is a valid empty catalog. Blank lines, odd digit counts and repeated
// names fail the whole text.
std::expected<std::set<std::string>, std::string> parse_source_file_catalog(std::string_view text) {
    std::set<std::string> names;
    bool sentinel = false;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        auto raw = text.substr(at, (nl == std::string_view::npos ? text.size() : nl) - at);
        // The last line may lack its line feed; at then moves to the end of the text and the loop
        // stops.
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        if (nl != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        // Exports may pad their records; only the end of a line is trimmed.
        const std::string line = trim_trailing_white_space(raw);
        if (line == "0") {
            if (sentinel) return std::unexpected(std::string("invalid source-file catalog record"));
            sentinel = true;
            continue;
        }
        if (line.empty() || line.front() != '1')
            return std::unexpected(std::string("invalid source-file catalog record"));
        const auto hex = line.substr(1);
        if (hex.empty() || hex.size() % 2 != 0) return std::unexpected(std::string("invalid source-file catalog hex"));
        std::string name;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
            if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid source-file catalog hex"));
            name += static_cast<char>(hi * 16 + lo);
        }
        if (!rudiv::source_member::validate_utf8(base::as_bytes(name)))
            return std::unexpected(std::string("invalid source-file catalog UTF-8"));
        std::size_t chars = 0;
        // Counts characters, not bytes, by skipping UTF-8 continuation bytes: C3 84 is one
        // character. The limit of 10 applies to this count.
        for (unsigned char c : name)
            if ((c & 0xC0) != 0x80) ++chars;
        // The explicit length 5 keeps the leading NUL in the search set; without it the set would
        // end there and be empty.
        const bool bad =
            chars < 1 || chars > 10 || name.find_first_of(std::string_view("\0\r\n/\\", 5)) != std::string::npos;
        // Folding happens before the insert, so names that differ only in ASCII case count as
        // duplicates.
        for (auto& c : name)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (bad || !names.insert(name).second)
            return std::unexpected(std::string("invalid or duplicate source-file catalog name"));
    }
    // An empty stream file, such as the one created before the export, has no sentinel and is
    // therefore not mistaken for a library without source files.
    if (!sentinel) return std::unexpected(std::string("missing source-file catalog sentinel"));
    return names;
}

}  // namespace rudiv::qsys::source_file

namespace rudiv::qsys::session::source_files {

using boost::asio::awaitable;

// Token 0x1F gives IF00000000 and a path with 000000000000001F. The table name takes just the
// upper eight digits to stay at 10 characters, which is enough in the job's own QTEMP; /tmp is
// shared, so the path carries all sixteen.
CatalogNames catalog_names(std::uint64_t token) {
    const auto digits = fmt::format("{:016X}", token);
    return {"IF" + digits.substr(0, 8), "/tmp/zezuz-source-files-" + digits + ".txt"};
}

awaitable<zezuz::Result<std::set<std::string>>> query_source_file_catalog(CommandFileSessionPair pair,
                                                                          std::string library) {
    std::array<std::uint8_t, 8> bytes{};
    if (auto ok = random_token(bytes); !ok) co_return std::unexpected(zezuz::error::from_string(ok.error()));
    std::uint64_t token = 0;
    // The first byte ends up highest: 01 02 and so on to 08 gives 0x0102030405060708.
    for (auto b : bytes) token = (token << 8) | b;
    co_return co_await query_source_file_catalog_with_token(pair, std::move(library), token);
}

awaitable<zezuz::Result<std::set<std::string>>> query_source_file_catalog_with_token(CommandFileSessionPair pair,
                                                                                     std::string library,
                                                                                     std::uint64_t token) {
    auto& session = pair.command;
    auto& files = pair.files;
    // A session state of another channel is refused before anything is made on the host.
    if (auto checked = source_file::require_same_channel(session.state, session.channel); !checked)
        co_return std::unexpected(checked.error());
    const auto names = catalog_names(token);
    {
        // Returning directly is fine here, because the table does not exist yet. From this point
        // on, failures have to pass through the cleanup.
        auto created = co_await ifs::write::replace_file_content(files, names.stream_path, {}, true, false);
        if (!created) co_return std::unexpected(zezuz::error::from_boxed_error(created.error()));
    }

    // Decides whether the cleanup issues a DROP; it is set only once the host has confirmed the
    // CREATE.
    bool table_created = false;
    std::optional<std::string> primary_error;  // display text
    // Set only when the failure came as a typed error. primary_error is set for each failure and
    // is the one to test.
    std::optional<zezuz::ZezuzError> primary_zezuz;
    std::set<std::string> result;
    auto fail_text = [&](std::string text) { primary_error = std::move(text); };
    auto fail = [&](zezuz::ZezuzError e) {
        primary_error = e.display();
        primary_zezuz = std::move(e);
    };

    // Primary work; the first failure ends it.
    do {
        const std::string create = runsql_command(source_file::catalog_export_sql(names.table, library));
        auto ran = co_await run_cl_command(session, create);
        if (!ran) {
            fail(ran.error());
            // Leaves the block instead of the coroutine, so that the cleanup still runs.
            break;
        }
        if (auto ok = check_command_return_code("query source-file catalog", *ran); !ok) {
            fail_text(ok.error());
            break;
        }
        table_created = true;
        // The options match the parser: one record per line feed, strings without quotes, UTF-8
        // text.
        const std::string export_command = "CPYTOIMPF FROMFILE(QTEMP/" + names.table + ") TOSTMF('" +
                                           names.stream_path +
                                           "') MBROPT(*REPLACE) RCDDLM(*LF) DTAFMT(*DLM) STRDLM(*NONE) STMFCCSID(1208)";
        auto exported = co_await run_cl_command(session, export_command);
        if (!exported) {
            fail(exported.error());
            break;
        }
        if (auto ok = check_command_return_code("export source-file catalog", *exported); !ok) {
            fail_text(ok.error());
            break;
        }
        auto max = zezuz::limits::max_file_size_bytes();
        if (!max) {
            fail_text(max.error());
            break;
        }
        auto doc = co_await ifs::read::read_source_document(std::nullopt, files, names.stream_path, *max);
        if (!doc) {
            fail(zezuz::error::from_boxed_error(doc.error()));
            break;
        }
        if (auto ok = rudiv::source_member::validate_utf8(doc->bytes); !ok) {
            fail_text(ok.error());
            break;
        }
        auto parsed = source_file::parse_source_file_catalog(base::as_chars(doc->bytes));
        if (!parsed) {
            fail_text(parsed.error());
            break;
        }
        result = std::move(*parsed);
    } while (false);

    // Cleanup, always.
    std::vector<std::string> cleanup;
    // A combined failure keeps the category of the first lost connection or
    // broken exchange among its parts, so that a caller can still tell the
    // sessions' failure from the host's answer.
    std::optional<zezuz::ErrorCategory> lost;
    // The first category noted wins, so the calls below run in order of time: primary failure,
    // DROP, file removal.
    auto note = [&](zezuz::ErrorCategory category) {
        if (!lost && (category == zezuz::ErrorCategory::Connection || category == zezuz::ErrorCategory::Protocol))
            lost = category;
    };
    if (primary_zezuz) note(primary_zezuz->category());
    if (table_created) {
        const std::string drop = runsql_command("DROP TABLE QTEMP." + names.table);
        auto dropped = co_await run_cl_command(session, drop);
        if (!dropped) {
            note(dropped.error().category());
            cleanup.push_back(dropped.error().display());
        } else if (auto ok = check_command_return_code("remove source-file catalog table", *dropped); !ok) {
            cleanup.push_back(ok.error());
        }
    }
    // Runs even after a failed DROP, so one cleanup error does not leave the other object behind.
    if (auto removed = co_await ifs::remove_tree(files, names.stream_path, false); !removed) {
        note(zezuz::error::category_of(*removed.error()));
        cleanup.push_back(removed.error()->display());
    }
    auto combined = [&](std::string text) {
        if (lost) return zezuz::error::with_category(*lost, base::text_error(std::move(text)));
        return zezuz::error::from_string(std::move(text));
    };

    auto joined = [&] {
        std::string out;
        for (std::size_t i = 0; i < cleanup.size(); ++i) out += (i ? "; " : "") + cleanup[i];
        return out;
    };
    // With a clean cleanup the primary failure is returned unchanged, and a typed error keeps its
    // own category.
    if (cleanup.empty()) {
        if (!primary_error) co_return result;
        if (primary_zezuz) co_return std::unexpected(std::move(*primary_zezuz));
        co_return std::unexpected(zezuz::error::from_string(std::move(*primary_error)));
    }
    // The names were read, but they are dropped: leftovers on the host count as a failure of the
    // query.
    if (!primary_error) co_return std::unexpected(combined("source-file catalog cleanup failed: " + joined()));
    // Primary failure A with cleanup failures B and C reads "A; cleanup failed: B; C".
    co_return std::unexpected(combined(*primary_error + "; cleanup failed: " + joined()));
}

}  // namespace rudiv::qsys::session::source_files
