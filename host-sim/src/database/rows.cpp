#include "host-sim/src/database/rows.hpp"

#include "host-sim/src/control/control.hpp"
#include "host-sim/src/sql/data_files.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <chrono>
#include <cstring>

namespace hostsim::database {

std::expected<void, SqlError> encode_row(sqlite3_stmt* s, const std::vector<Described>& columns, RowBuffers& out,
                                         const LocatorMaker& locator) {
    std::size_t width = static_cast<std::size_t>(row_width(columns));
    std::size_t at = out.rows.size();
    out.rows.resize(at + width);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const auto& type = columns[c].type;
        auto v = Value::of(s, static_cast<int>(c));
        std::uint8_t* field = out.rows.data() + at;
        at += type.width;
        bool null = v.kind == SQLITE_NULL;
        out.indicators.push_back(null ? 0xFF : 0);
        out.indicators.push_back(null ? 0xFF : 0);
        if (null) {
            std::memset(field, 0, type.width);
            continue;
        }
        std::uint32_t loc = type.is_locator() && locator ? locator(type, v) : 0;
        if (auto w = write_field(type, v, field, loc); !w) {
            const auto& e = w.error();
            return std::unexpected(sql_error(e.sqlcode, e.sqlstate, e.text));
        }
    }
    return {};
}

namespace {

// {"encodeRows": {"rows": n}}: the server's side of a fetch of n rows of
// mixed columns (DECIMAL, VARCHAR in CCSID 37, TIMESTAMP, INTEGER), from
// SQLite through the native row encoding into fetch-sized blocks that are
// discarded: what the server costs a client that fetches them, without one.
std::expected<boost::json::object, std::string> encode_rows(Host& host, const boost::json::object& request) {
    const auto* spec = request.at("encodeRows").if_object();
    if (!spec || !spec->contains("rows") || !spec->at("rows").is_int64())
        return std::unexpected("encodeRows needs rows");
    auto n = spec->at("rows").as_int64();
    if (n < 1 || n > 10'000'000) return std::unexpected("rows must be 1 to 10000000");
    auto lock = host.state->lock();
    ensure_catalog(*host.state);
    state::Job job;
    job.user = "QUSER";
    job.system_library_list = host.config.system_library_list;
    std::optional<std::string> schema;
    DialectContext ctx{host, job, schema, 0, TypeContext{}};
    auto t = translate_statement(
        ctx, fmt::format("WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R "
                         "WHERE N < {}) SELECT CAST(N * 1.25 AS DECIMAL(11,2)) AS AMOUNT, CAST('Customer name ' || "
                         "N AS VARCHAR(40) CCSID 37) AS NAME, CAST('2024-05-01 12:30:45.123456' AS TIMESTAMP) AS "
                         "CREATED, CAST(N AS INTEGER) AS ID FROM R",
                         n));
    if (!t) return std::unexpected(t.error().text);
    std::vector<Described> columns;
    for (const auto& c : t->columns) columns.push_back(Described{"", c.value(), 0});
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(host.state->db(), t->sqlite.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        return std::unexpected(sqlite3_errmsg(host.state->db()));
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> s(raw, sqlite3_finalize);
    RowBuffers buffers;
    std::uint64_t bytes = 0, replies = 0, rows = 0;
    auto start = std::chrono::steady_clock::now();
    auto flush = [&] {
        bytes += 40 + 20 + buffers.rows.size() + buffers.indicators.size();
        ++replies;
        buffers.clear();
    };
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        if (auto r = encode_row(s.get(), columns, buffers, {}); !r) return std::unexpected(r.error().text);
        ++rows;
        if (buffers.rows.size() + buffers.indicators.size() > 1000 * 1000) flush();
    }
    if (!buffers.rows.empty()) flush();
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return boost::json::object{{"rows", rows}, {"bytes", bytes}, {"replies", replies}, {"seconds", elapsed}};
}

const control::ControlRegistrar encode_rows_registrar{"encodeRows", encode_rows};

}  // namespace
}  // namespace hostsim::database
