// The database server (0xE004): seed exchange and start-server
// authentication, then one server job per connection (QZDASOINIT) that
// prepares, opens, fetches and executes SQL of the host's dialect over the
// host state, calls registered procedures, hands out LOB locators and keeps
// a unit of work under commitment control. Every reply carries only the
// sections its request's ORS bitmap asks for.

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/database/cancel.hpp"
#include "host-sim/src/database/dialect.hpp"
#include "host-sim/src/database/procedures.hpp"
#include "host-sim/src/database/replies.hpp"
#include "host-sim/src/database/rows.hpp"
#include "host-sim/src/control/request_counts.hpp"
#include "host-sim/src/database/session_faults.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/rmtcmd/rle.hpp"
#include "host-sim/src/sql/authorizer.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/sql/functions.hpp"
#include "host-sim/src/sql/one_statement.hpp"
#include "host-sim/src/sql/row_reads.hpp"
#include "host-sim/src/sql/runsql.hpp"
#include "host-sim/src/state/statement_memory.hpp"
#include "host-sim/src/state/undo_log.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <utility>

namespace hostsim::database {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kServer = "database";

namespace rq {
constexpr std::uint16_t kSeeds = 0x7001;
constexpr std::uint16_t kStart = 0x7002;
// The end-job request every host server takes: no reply, the job ends.
constexpr std::uint16_t kEndJob = 0x7006;
constexpr std::uint16_t kAttributes = 0x1F80;
// The status texts of the attributes reply are in CCSID 37: the server CCSID
// the reply announces is not the client's to know until it has read it.
constexpr std::uint16_t kAttributesStatusCcsid = 37;
constexpr std::uint16_t kRetrieveMessage = 0x1F00;
constexpr std::uint16_t kCreateRpb = 0x1D00;
constexpr std::uint16_t kDeleteRpb = 0x1D02;
constexpr std::uint16_t kChangeDescriptor = 0x1E00;
constexpr std::uint16_t kDeleteDescriptor = 0x1E01;
constexpr std::uint16_t kPrepare = 0x1803;
constexpr std::uint16_t kOpen = 0x1804;
constexpr std::uint16_t kExecute = 0x1805;
constexpr std::uint16_t kExecuteImmediate = 0x1806;
constexpr std::uint16_t kCommit = 0x1807;
constexpr std::uint16_t kRollback = 0x1808;
constexpr std::uint16_t kClose = 0x180A;
constexpr std::uint16_t kFetch = 0x180B;
constexpr std::uint16_t kOpenDescribeFetch = 0x180E;
constexpr std::uint16_t kRetrieveLob = 0x1816;
constexpr std::uint16_t kWriteLob = 0x1817;
constexpr std::uint16_t kCancel = 0x1818;
constexpr std::uint16_t kFreeLob = 0x1819;
// Native database requests (server id 0xE005) on the same connection.
constexpr std::uint16_t kAddLibraryList = 0x180C;
}  // namespace rq

// Server id of the native-database requests a database connection also takes.
constexpr std::uint16_t kServerNativeDatabase = 0xE005;

// Parameters of a request (and what a compressed request expands to).
namespace cp {
constexpr std::uint16_t kStatementText = 0x3807;          // CCSID, 2-byte length, text
constexpr std::uint16_t kExtendedStatementText = 0x3831;  // CCSID, 4-byte length, text
constexpr std::uint16_t kCompressedParameters = 0x3832;   // expanded length, RLE bytes
constexpr std::uint16_t kLibraryList = 0x3813;            // 0xE005: CCSID, count, entries
constexpr std::uint16_t kQueryTimeout = 0x3817;           // create RPB: seconds (4 bytes)
constexpr std::uint16_t kCursorName = 0x380B;             // create RPB: CCSID, length, name
}  // namespace cp

// Largest request of a signed-on client (a 1 MiB LOB value comes in one
// write request of a little more), and the size a fetch reply stays under.
// A longer request is read away and answered with SQL0904.
constexpr std::uint32_t kMaxRequest = wire::kMaxFrame;
constexpr std::size_t kReplyBudget = 1000 * 1000;
constexpr std::uint32_t kMaxFetchRows = 32767;
// Largest expansion of a compressed request: what a request may carry with
// room for the run-length savings of marker rows.
constexpr std::uint32_t kMaxExpandedRequest = 16 * 1024 * 1024;

struct StmtCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// A LOB behind a locator: its bytes in the column's encoding (a result
// value handed out, or a marker's value the client writes).
struct Lob {
    wire::Bytes bytes;
    std::uint32_t unit = 1;  // bytes per character
    std::uint16_t ccsid = 0;
    std::uint64_t max_bytes = 0;  // what a client may write into it
};

// What the LOB values a job's clients write may hold together.
constexpr std::uint64_t kMaxWrittenLobBytes = 64 * 1024 * 1024;
// Rows of marker values one request may carry.
constexpr std::uint32_t kMaxBatchRows = 32767;
// The marker data flag of rows whose varying-length character fields are
// sent at their actual length.
constexpr std::uint32_t kCompactRows = 0x80000000;

// The types whose fields travel at their actual length in compact rows:
// the varying-length character and graphic ones (VARCHAR, LONG VARCHAR,
// VARGRAPHIC, LONG VARGRAPHIC). A VARBINARY or DATALINK keeps its
// declared slot there (its length, data and padding).
bool compact_field(std::uint16_t type) {
    return type == code::kVarchar || type == code::kVargraphic || type == 456 || type == 472;
}

struct Prepared {
    std::string text;
    Translated translated;
    std::vector<Described> columns;
    std::vector<Described> markers;
    const ProcedureDef* procedure = nullptr;
    std::vector<std::uint32_t> marker_locators;  // of its LOB markers, freed with it
    // A positioned UPDATE or DELETE (WHERE CURRENT OF name): the cursor's
    // name; `translated` is the statement without that clause.
    std::string current_of;
    bool positioned_delete = false;
};

// The update lock a FOR UPDATE cursor holds on the row it is on, given back
// when the cursor moves off it or goes.
class CursorRowLock {
public:
    CursorRowLock() = default;
    CursorRowLock(CursorRowLock&& other) noexcept
        : holder_(std::exchange(other.holder_, nullptr)), table_(std::move(other.table_)), row_(other.row_) {}
    CursorRowLock& operator=(CursorRowLock&& other) noexcept {
        if (this != &other) {
            release();
            holder_ = std::exchange(other.holder_, nullptr);
            table_ = std::move(other.table_);
            row_ = other.row_;
        }
        return *this;
    }
    ~CursorRowLock() { release(); }

    bool holds(const std::string& table, std::int64_t row) const { return holder_ && table_ == table && row_ == row; }
    void take(const state::UndoLog* holder, const std::string& table, std::int64_t row) {
        if (holds(table, row)) return;
        release();
        state::UndoLog::lock_row(holder, table, row, state::UndoLog::RowLock::Update);
        holder_ = holder;
        table_ = table;
        row_ = row;
    }
    void release() {
        if (!holder_) return;
        state::UndoLog::unlock_row(std::exchange(holder_, nullptr), table_, row_, state::UndoLog::RowLock::Update);
    }

private:
    const state::UndoLog* holder_ = nullptr;
    std::string table_;
    std::int64_t row_ = 0;
};

// The name of a positioned UPDATE or DELETE's cursor (its text ends in
// WHERE CURRENT OF name) and the statement without that clause.
std::optional<std::pair<std::string, std::string>> split_current_of(std::string_view text) {
    auto upper = [](std::string_view v) {
        std::string out(v);
        for (auto& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    };
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t start = 0;
    while (start < text.size() && space(text[start])) ++start;
    const auto head = upper(text.substr(start, 6));
    if (head != "UPDATE" && head != "DELETE") return std::nullopt;
    std::size_t end = text.size();
    while (end > 0 && (space(text[end - 1]) || text[end - 1] == ';')) --end;
    // The name: delimited, or an ordinary identifier.
    std::size_t name_begin = end;
    std::string name;
    if (end > 0 && text[end - 1] == '"') {
        std::size_t k = end - 1;
        while (k > 0 && text[k - 1] != '"') --k;
        if (k == 0) return std::nullopt;
        name_begin = k - 1;
        name = std::string(text.substr(k, end - 1 - k));
    } else {
        while (name_begin > 0 &&
               (std::isalnum(static_cast<unsigned char>(text[name_begin - 1])) || text[name_begin - 1] == '_' ||
                text[name_begin - 1] == '#' || text[name_begin - 1] == '@' || text[name_begin - 1] == '$'))
            --name_begin;
        name = upper(text.substr(name_begin, end - name_begin));
    }
    if (name.empty()) return std::nullopt;
    std::size_t at = name_begin;
    for (std::string_view word : {"OF", "CURRENT", "WHERE"}) {
        const std::size_t gap = at;
        while (at > 0 && space(text[at - 1])) --at;
        if (at == gap || at < word.size() || upper(text.substr(at - word.size(), word.size())) != word)
            return std::nullopt;
        at -= word.size();
    }
    if (at == 0 || !space(text[at - 1])) return std::nullopt;
    return std::pair{std::move(name), std::string(text.substr(0, at))};
}

// An open result. The statement is stepped forward; a scroll backwards
// starts it again and steps to the row asked.
struct Cursor {
    Stmt stmt;
    std::vector<Described> columns;
    bool has_row = false;                // the statement holds row `stepped`
    bool done = false;                   // the statement has reached its end
    std::uint64_t stepped = 0;           // 1-based number of the row the statement holds
    std::uint64_t position = 0;          // the client's position: 0 before the first row, count + 1 after the last
    std::optional<std::uint64_t> count;  // rows of the result, once the end was reached
    // Rows encoded ahead: after a fetch's reply went out, the next block is
    // read and encoded while the client reads that reply, so the next fetch
    // is answered at once. The statement stands after the block; `position`
    // stays the client's. Like the block a host reads for a cursor, the
    // rows are those the statement read, whatever requests come between.
    RowBuffers block;
    std::uint32_t block_rows = 0;   // rows in `block`
    std::uint64_t block_first = 0;  // the row number of its first row
    // The statement's failure right after the block: what a fetch that
    // needs the row after the block answers.
    std::optional<SqlError> block_error;
    std::optional<std::uint32_t> ahead_wanted;  // a block to encode once the reply is out
    // The rows a query over an INSERT's rows wrote at its open: the open's
    // SQLERRD(3), the update count a client reads there.
    std::int32_t inserted = 0;
    // A FOR UPDATE cursor: the row of the data file each row of the result
    // read (by row number; rows read from more than one row name none), and
    // the lock on the row the client's position is on.
    bool for_update = false;
    std::map<std::uint64_t, sql::NotingRows::Row> located;
    CursorRowLock row_lock;
};

// Fetch orientations (0x380E of a fetch): the row a fetch starts at.
enum class Orientation : std::uint16_t {
    Next = 0,
    Prior = 1,
    First = 2,
    Last = 3,
    BeforeFirst = 4,
    AfterLast = 5,
    Current = 6,
    Relative = 7,
    Absolute = 8,
};

// The request template fields of a statement request.
struct Template {
    std::uint32_t ors = 0;
    std::uint16_t handle = 0;
    std::uint16_t rpb = 0;
    std::uint16_t marker_handle = 0;
};

// What one request parameter block (RPB) of a job holds: a client gives each
// of its statements a block of its own, so statements, their cursors and the
// result sets of their CALLs live side by side on one connection.
struct StatementHandle {
    // The query time-out the client set for the RPB's statements (0x3817 of
    // its create request, in seconds; 0: none).
    std::uint32_t query_timeout_seconds = 0;
    std::optional<Prepared> prepared;
    std::optional<Cursor> cursor;
    std::vector<std::string> call_result_sets;
    // The cursor name the client gave the RPB (0x380B of its create
    // request), for positioned statements to name.
    std::string cursor_name;
};

// Commitment levels as a client asks them (0x380E of the attribute request):
// 0 *NONE, 1 read committed (*CS), 2 read uncommitted (*CHG), 3 repeatable
// read (*ALL), 4 serializable (*RR).
enum class Commitment : std::uint16_t { None = 0, CursorStability = 1, Change = 2, All = 3, RepeatableRead = 4 };

// Whether a reader at `level` reads only committed rows (waits for the rows
// other units hold): every level but *NONE and *CHG.
constexpr bool reads_committed_rows(std::uint16_t level) {
    return level != std::to_underlying(Commitment::None) && level != std::to_underlying(Commitment::Change);
}

class DatabaseJob : public sql::RowReader {
public:
    DatabaseJob(Host& host, net::Connection& conn)
        : host_(host), conn_(conn), cfg_(host.config.database_server), undo_(host.config.statement_memory_bytes) {}
    ~DatabaseJob() { end(); }

    asio::awaitable<void> serve() {
        static constexpr std::uint16_t kServerIds[] = {wire::kServerDatabase, kServerNativeDatabase};
        for (;;) {
            if (job_) conn_.admit();
            auto req = co_await conn_.next_request(job_ ? std::span<const std::uint16_t>(kServerIds)
                                                        : std::span<const std::uint16_t>(kServerIds, 1),
                                                   "database", job_ ? kMaxRequest : wire::kMaxHandshakeFrame,
                                                   job_ != nullptr);
            if (!req) co_return;
            auto id = req->header.request_id;
            std::optional<wire::Bytes> reply;
            std::string_view point;
            if (id == rq::kEndJob && req->header.server_id == wire::kServerDatabase) {
                // The client's farewell: no reply; the job ends, then the connection.
                spdlog::info("database: {} ends its job", conn_.peer());
                end();
                conn_.close();
                co_return;
            }
            if (!job_ && id == rq::kSeeds) {
                point = "exchange-seeds";
                reply = seeds_reply(*req);
            } else if (!job_ && id == rq::kStart) {
                point = "start-server";
                reply = start_reply(*req);
            } else if (job_ && req->header.template_length == 20 && req->frame.size() >= 40) {
                const auto* def = find_request(req->header.server_id, id);
                point = def ? def->point : "unknown";
                control::count_request(kServer, point);
                if (host_.faults.cuts(kServer, point, req->frame.size())) {
                    // Only a part of the request arrived: it is never served,
                    // and the job goes with its connection (what its unit of
                    // work holds rolled back).
                    spdlog::info("database: job {}: connection cut by a fault while a {} request arrived",
                                 job_->number, point);
                    end();
                    conn_.close();
                    co_return;
                }
                if (control_) {
                    control_->cancel.store(false);
                    control_->in_request.store(true);
                }
                try {
                    sql::ReadingRows reading(reader());
                    reply = statement(*req, def);
                } catch (const std::exception& e) {
                    // A request the server could not carry out fails alone;
                    // the job and its connection go on.
                    spdlog::error("database: job {} request {:04X} failed: {}", job_->number, id, e.what());
                    reply = internal_failure(*req);
                }
                if (control_) control_->in_request.store(false);
            } else {
                spdlog::info("database: dropping {}: request id {:04X} {}", conn_.peer(), id,
                             job_ ? "with a malformed template" : "before authentication");
                conn_.close();
                co_return;
            }
            if (!reply) {
                // A request without reply (create RPB, a marker format,
                // close, ...): acknowledged at once, as the client's next
                // request may wait for that.
                conn_.acknowledge_at_once();
                continue;
            }
            if (auto f = host_.faults.take(kServer, point, "sql-delay")) {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                timer.expires_after(std::chrono::milliseconds(f->value.value_or(1000)));
                co_await timer.async_wait(asio::use_awaitable);
            }
            auto delivery = host_.faults.shape(kServer, point, std::move(*reply), id >= 0x7000 ? 24 : 40);
            // A connection that goes with this reply takes its job along
            // first: a client that sees the connection end finds the unit
            // of work already rolled back, as a host has it once the
            // connection is gone.
            if (delivery.close || delivery.close_after) end();
            if (!co_await conn_.deliver(std::move(delivery))) co_return;
            if (job_) {
                sql::ReadingRows reading(reader());
                encode_ahead();
            }
        }
    }

    // A reader at cursor stability and above waits for the rows other jobs'
    // units of work hold; at *NONE and *CHG it reads them at once.
    sql::RowReader* reader() { return job_ && control_ && reads_committed_rows(commitment_) ? this : nullptr; }
    const state::UndoLog* own() const override { return &undo_; }
    bool wait_for_release(const std::string& table, std::int64_t row) override {
        return wait_until(
            [&] { return !state::UndoLog::row_held_elsewhere(&undo_, table, row); }, *control_, host_.clock(),
            host_.state->limits().lock_wait, [&] { return host_.state->stopping(); });
    }
    // At repeatable read (*ALL) a row read stays locked until the unit of
    // work ends; at serializable (*RR) its data file too, so that no other
    // job adds rows to what the unit read.
    void read_row(const std::string& table, std::int64_t row) override {
        if (commitment_ == std::to_underlying(Commitment::All) ||
            commitment_ == std::to_underlying(Commitment::RepeatableRead))
            state::UndoLog::lock_row(&undo_, table, row, state::UndoLog::RowLock::Read);
        if (commitment_ == std::to_underlying(Commitment::RepeatableRead)) state::UndoLog::lock_table(&undo_, table);
    }

private:
    // ---- handshake

    wire::Bytes seeds_reply(const wire::Request& req) {
        std::uint32_t rc = 0;
        auto seed = wire::Reader(req.templ()).bytes(0, 8);
        if (!seed || req.header.template_length != 8) {
            rc = rc::kRequestDataError;
        } else {
            auth::Seed cs{};
            std::copy(seed->begin(), seed->end(), cs.begin());
            client_seed_ = cs;
            server_seed_ = host_.new_seed();
        }
        if (auto f = host_.faults.take(kServer, "exchange-seeds", "return-code"))
            rc = static_cast<std::uint32_t>(f->value.value_or(1));
        wire::ReplyBuilder b(wire::kServerDatabase, 0xF001, &req.header);
        b.set_header_id(static_cast<std::uint16_t>(host_.config.password_level));
        b.templ().u32(rc);
        if (server_seed_) b.templ().bytes(*server_seed_);
        else b.templ().u64(0);
        return b.finish();
    }

    std::uint32_t start_server(const wire::Request& req) {
        if (!client_seed_ || !server_seed_) return rc::kRequestNotValid;
        if (req.header.template_length != 2) return rc::kRequestDataError;
        std::uint8_t scheme = req.frame[wire::kHeaderSize];
        auto items = wire::parse_items(req.frame, wire::kHeaderSize + 2);
        if (!items) return rc::kRequestDataError;
        std::optional<wire::ByteView> substitute;
        std::optional<std::string> user;
        for (const auto& item : *items) {
            if (item.cp == 0x1105) substitute = item.data;
            if (item.cp == 0x1104 && item.data.size() == 10) user = wire::name_from_field(item.data, 37);
        }
        if (!substitute || !user || user->empty()) return rc::kRequestDataError;
        int level = host_.config.password_level;
        bool des = level <= 1;
        if ((des && (scheme != 1 || substitute->size() != 8)) || (!des && (scheme != 3 || substitute->size() != 20)))
            return rc::kPasswordIncorrect;
        auto check = host_.users.check(*user, level, *client_seed_, *server_seed_, *substitute);
        server_seed_.reset();  // a seed serves one authentication
        if (check.return_code != 0) return check.return_code;
        start_job(*user);
        return 0;
    }

    void start_job(const std::string& user) {
        const auto* u = host_.users.find(user);
        auto lock = host_.state->lock();
        job_ = host_.jobs.start(user, "QZDASOINIT");
        job_->ccsid = u && u->job_ccsid ? *u->job_ccsid : host_.config.job_ccsid;
        job_->system_library_list = host_.config.system_library_list;
        job_->current_library = u ? u->current_library : std::string();
        if (u) {
            for (const auto& l : u->library_list)
                if (host_.state->library_exists(l)) job_->library_list.push_back(l);
        }
        host_.state->create_library(job_->qtemp_key(), "Job temporary library");
        job_identifier_ = fmt::format("{:<10}{:<10}{:06}", job_->name, "QUSER", job_->number);
        control_ = std::make_shared<JobControl>();
        control_->peer_gone = [this] { return conn_.peer_gone(); };
        register_job_control(job_identifier_, control_);
        ensure_catalog(*host_.state);
        spdlog::info("database: job {} started for {}", job_->qualified_name(), user);
    }

    wire::Bytes start_reply(const wire::Request& req) {
        auto rc = start_server(req);
        if (auto f = host_.faults.take(kServer, "start-server", "return-code"))
            rc = static_cast<std::uint32_t>(f->value.value_or(1));
        wire::ReplyBuilder b(wire::kServerDatabase, 0xF002, &req.header);
        b.templ().u32(rc);
        b.end_template();
        if (rc == 0 && job_) {
            wire::Writer w;
            w.u32(37);
            auto name = wire::encode(job_->qualified_name(), 37);
            w.bytes(name ? *name : wire::Bytes{});
            b.item(0x111F, w.buffer());
        }
        return b.finish();
    }

    void end() {
        if (!job_) return;
        auto lock = host_.state->lock();
        handles_.clear();
        client_formats_.clear();
        // What the job did not commit goes back, and its locks go.
        if (auto r = undo_.undo(host_.state->db()); !r)
            spdlog::warn("database: job {} could not roll its changes back: {}", job_->number, r.error());
        state::UndoLog::release_read_locks(&undo_);
        unit_of_work_ = false;
        savepoints_.clear();
        unregister_job_control(job_identifier_);
        cl::end_job_resources(host_, *job_);
        host_.state->delete_library(job_->qtemp_key());
        host_.jobs.end(job_->number);
        spdlog::info("database: job {} ended", job_->qualified_name());
        job_.reset();
    }

    // ---- statement requests

    std::optional<wire::Bytes> internal_failure(const wire::Request& req) {
        wire::Reader r(req.frame);
        Template t;
        t.ors = *r.u32(20);
        t.handle = *r.u16(28);
        t.rpb = *r.u16(34);
        t.marker_handle = *r.u16(36);
        return answer(req, t, Status::sql(-901, "58004", "SQL0901", "SQL system error."));
    }

    // The statement handle the request names (its RPB).
    StatementHandle& here() { return handles_[rpb_now_]; }
    // The marker descriptor a request names: its own handle (bytes 16-17), or
    // its RPB's when it names none.
    static std::uint16_t descriptor_handle(const Template& t) { return t.marker_handle ? t.marker_handle : t.rpb; }

    // ---- the requests this server serves

    using Handler = std::optional<wire::Bytes> (DatabaseJob::*)(const wire::Request&, const Template&);
    enum class Runs { Sql, Nothing };
    struct RequestDef {
        std::uint16_t server_id;
        std::uint16_t id;
        std::string_view point;  // the reply point faults name
        Handler handler;
        // Sql: the handler may run the user's SQL; it runs watched (a cancel,
        // the client's going and the host's end stop it) and within the
        // statement memory bound. No handler holds the state lock for a
        // request: each job has a connection of its own.
        Runs runs;
    };

    static std::span<const RequestDef> requests() {
        constexpr auto db = wire::kServerDatabase;
        static const RequestDef table[] = {
            {db, rq::kAttributes, "set-attributes", &DatabaseJob::set_attributes, Runs::Sql},
            {db, rq::kRetrieveMessage, "retrieve-message", &DatabaseJob::retrieve_message, Runs::Nothing},
            {db, rq::kCreateRpb, "create-rpb", &DatabaseJob::create_rpb, Runs::Sql},
            {db, rq::kDeleteRpb, "delete-rpb", &DatabaseJob::delete_rpb, Runs::Sql},
            {db, rq::kChangeDescriptor, "change-descriptor", &DatabaseJob::change_descriptor, Runs::Sql},
            {db, rq::kDeleteDescriptor, "delete-descriptor", &DatabaseJob::delete_descriptor, Runs::Sql},
            {db, rq::kPrepare, "prepare", &DatabaseJob::prepare, Runs::Sql},
            {db, rq::kOpen, "open", &DatabaseJob::open, Runs::Sql},
            {db, rq::kExecute, "execute", &DatabaseJob::execute, Runs::Sql},
            {db, rq::kExecuteImmediate, "execute-immediate", &DatabaseJob::execute_immediate, Runs::Sql},
            {db, rq::kFetch, "fetch", &DatabaseJob::fetch, Runs::Sql},
            {db, rq::kOpenDescribeFetch, "open-describe-fetch", &DatabaseJob::open_describe_fetch, Runs::Sql},
            {db, rq::kClose, "close", &DatabaseJob::close_cursor, Runs::Sql},
            {db, rq::kCommit, "commit", &DatabaseJob::commit, Runs::Sql},
            {db, rq::kRollback, "rollback", &DatabaseJob::rollback, Runs::Sql},
            {db, rq::kRetrieveLob, "retrieve-lob", &DatabaseJob::retrieve_lob, Runs::Sql},
            {db, rq::kWriteLob, "write-lob", &DatabaseJob::write_lob, Runs::Sql},
            {db, rq::kFreeLob, "free-lob", &DatabaseJob::free_lob, Runs::Sql},
            {db, rq::kCancel, "cancel", &DatabaseJob::cancel, Runs::Nothing},
            {kServerNativeDatabase, rq::kAddLibraryList, "add-library-list", &DatabaseJob::add_library_list,
             Runs::Sql},
        };
        return table;
    }

    static const RequestDef* find_request(std::uint16_t server_id, std::uint16_t id) {
        for (const auto& r : requests())
            if (r.server_id == server_id && r.id == id) return &r;
        return nullptr;
    }

    std::optional<wire::Bytes> statement(const wire::Request& req, const RequestDef* def) {
        for (auto& [id, h] : handles_)
            if (h.cursor) h.cursor->ahead_wanted.reset();
        wire::Reader r(req.frame);
        Template t;
        t.ors = *r.u32(20);
        t.handle = *r.u16(28);
        t.rpb = *r.u16(34);
        t.marker_handle = *r.u16(36);
        rpb_now_ = t.rpb;
        marker_descriptor_ = descriptor_handle(t);
        auto id = req.header.request_id;
        faults_ = SessionFaults::take(host_.faults, kServer, def ? def->point : "unknown");
        if (req.oversized) {
            spdlog::info("database: job {} request {:04X} of {} bytes refused", job_->number, id, req.oversized);
            return answer(req, t,
                          Status::sql(-904, "57011", "SQL0904",
                                      fmt::format("Resource limit exceeded: a request of {} bytes, more than {}.",
                                                  req.oversized, kMaxRequest)));
        }
        if (auto e = read_parameters(req)) return answer(req, t, *e);
        if (!def) {
            // (once per job and request: a client may send one with every statement)
            const auto level = unsupported_logged_.insert((std::uint32_t{req.header.server_id} << 16) | id).second
                                   ? spdlog::level::info
                                   : spdlog::level::debug;
            spdlog::log(level, "database: job {} request {:04X} of server {:04X} not supported", job_->number, id,
                        req.header.server_id);
            return answer(req, t, Status::request_error(-403, "Request not supported."));
        }
        if (auto refused = faults_.refusal_before()) return answer(req, t, *refused);
        if (def->runs == Runs::Nothing) return (this->*(def->handler))(req, t);
        // The RPB's query time-out runs from the request's start.
        struct Deadline {
            JobControl& control;
            ~Deadline() { control.deadline.reset(); }
        } deadline{*control_};
        control_->clock = &host_.clock();
        if (auto h = handles_.find(t.rpb); h != handles_.end() && h->second.query_timeout_seconds)
            control_->deadline = host_.clock().now() + std::chrono::seconds(h->second.query_timeout_seconds);
        RunningRequest running(*control_);
        state::StatementMemory memory(host_.config.statement_memory_bytes);
        if (auto slow = faults_.slow();
            slow && !wait_as_slow_statement(*control_, host_.clock(), *slow, [&] { return host_.state->stopping(); }))
            return answer(req, t,
                          Status::sql(-952, "57014", "SQL0952",
                                      "Processing of the SQL statement ended by a cancel request."));
        return (this->*(def->handler))(req, t);
    }

    // The request's parameters by code point; a compressed request's are
    // expanded first (into storage kept until the next request). A failure
    // is the status to answer with.
    std::optional<Status> read_parameters(const wire::Request& req) {
        params_.clear();
        auto items = wire::parse_items(req.frame, 40);
        if (!items) return Status::request_error(-401, "Data stream syntax error.");
        bool compressed = std::ranges::any_of(*items, [](const auto& i) { return i.cp == cp::kCompressedParameters; });
        if (compressed) {
            if (items->size() != 1)
                return Status::request_error(-401, "Compressed parameters must be the request's only parameter.");
            auto expanded = expand_parameters(items->front().data);
            if (!expanded) return Status::request_error(-401, expanded.error());
            expanded_ = std::move(*expanded);
            items = wire::parse_items(expanded_, 0);
            if (!items) return Status::request_error(-401, "Data stream syntax error in the compressed parameters.");
        }
        for (const auto& i : *items) {
            if (params_.contains(i.cp)) return Status::request_error(-402, "Duplicate parameter.");
            params_[i.cp] = i.data;
        }
        return std::nullopt;
    }

    // 0x3832: the expanded length (4 bytes), then the run-length encoded
    // parameters. The length is checked against the server's bound and
    // against the most the encoded bytes can expand to before any storage
    // is taken for it.
    static std::expected<wire::Bytes, std::string> expand_parameters(wire::ByteView data) {
        auto length = wire::Reader(data).u32(0);
        if (!length) return std::unexpected("Compressed parameters without their expanded length.");
        auto encoded = data.subspan(4);
        // A 5-byte repeater gives at most 2 x 65,535 bytes, any other byte one.
        std::uint64_t most = std::uint64_t{encoded.size() / 5} * 2 * 0xFFFF + encoded.size() % 5;
        if (*length > kMaxExpandedRequest)
            return std::unexpected(fmt::format("Compressed parameters expand to more than {} bytes.", kMaxExpandedRequest));
        if (*length > most) return std::unexpected("Compressed parameters declare more bytes than they hold.");
        auto out = rmtcmd::rle_expand(encoded, *length);
        if (!out) return std::unexpected(fmt::format("Compressed parameters not valid: {}.", out.error()));
        return out;
    }

    std::optional<wire::Bytes> create_rpb(const wire::Request& req, const Template& t) {
        if (params_.contains(cp::kCursorName)) {
            auto name = text_param(cp::kCursorName);
            if (!name || name->empty() || name->size() > 128)
                return answer(req, t, Status::request_error(-401, "Cursor name not valid."));
            here().cursor_name = std::move(*name);
        }
        if (auto timeout = params_.find(cp::kQueryTimeout); timeout != params_.end()) {
            auto seconds = u32_param(cp::kQueryTimeout);
            if (!seconds) return answer(req, t, Status::request_error(-401, "Query time-out not valid."));
            here().query_timeout_seconds = *seconds;
        }
        return answer(req, t, Status{});
    }
    std::optional<wire::Bytes> delete_rpb(const wire::Request& req, const Template& t) {
        drop_statement();
        handles_.erase(t.rpb);
        last_failure_.erase(t.rpb);
        return answer(req, t, Status{});
    }
    std::optional<wire::Bytes> delete_descriptor(const wire::Request& req, const Template& t) {
        client_formats_.erase(descriptor_handle(t));
        return answer(req, t, Status{});
    }
    std::optional<wire::Bytes> close_cursor(const wire::Request& req, const Template& t) {
        here().cursor.reset();
        if (!(t.ors & ors::kReply)) return std::nullopt;
        return answer(req, t, Status{});
    }
    std::optional<wire::Bytes> commit(const wire::Request& req, const Template& t) {
        return answer(req, t, finish_unit_of_work(true));
    }
    std::optional<wire::Bytes> rollback(const wire::Request& req, const Template& t) {
        return answer(req, t, finish_unit_of_work(false));
    }

    // The message of the RPB's last request that did not end with return
    // code 0, asked after its reply: the retrieval itself succeeds (class 0),
    // the message id, texts and SQLCA are the failure's.
    std::optional<wire::Bytes> retrieve_message(const wire::Request& req, const Template& t) {
        if (!(t.ors & ors::kReply)) return std::nullopt;
        auto it = last_failure_.find(t.rpb);
        Status failure = it == last_failure_.end() ? Status{} : it->second;
        Status s;
        faults_.status(s);
        StatementReply reply(req.header, req.header.request_id, t.handle, t.ors, s);
        reply.status_sections(failure, t.ors & ~ors::kSqlca, cfg_.ccsid);
        if ((t.ors & ors::kSecondLevelText) && !failure.text.empty())
            reply.section(0x3803, text_section(second_level_text(failure), cfg_.ccsid));
        if (t.ors & ors::kSqlca) reply.section(0x3807, sqlca(failure, cfg_.ccsid));
        auto bytes = reply.finish();
        faults_.finish(bytes, cfg_.ccsid);
        return bytes;
    }

    static std::string second_level_text(const Status& s) {
        return fmt::format(
            "&N Cause . . . . . :   {} The SQLCODE is {}, the SQLSTATE {}. &N Recovery  . . . :   Correct the "
            "statement or its values and try the request again.",
            s.text, s.sqlcode, s.sqlstate);
    }

    // A reply with the status sections and whatever `add` puts in; no reply
    // when the ORS bitmap asks for none.
    // `status_ccsid` is the CCSID of the message and SQLCA texts when it is not
    // the server's.
    std::optional<wire::Bytes> answer(const wire::Request& req, const Template& t, Status s,
                                      const std::function<void(StatementReply&)>& add = {},
                                      std::optional<std::uint16_t> status_ccsid = std::nullopt) {
        if (s.return_code != 0) last_failure_[t.rpb] = s;
        if (!(t.ors & ors::kReply)) return std::nullopt;
        faults_.status(s);
        StatementReply reply(req.header, req.header.request_id, t.handle, t.ors, s);
        if (add) add(reply);
        const auto ccsid = status_ccsid.value_or(cfg_.ccsid);
        reply.status_sections(s, t.ors, ccsid);
        auto bytes = reply.finish();
        faults_.finish(bytes, ccsid);
        return bytes;
    }

    // The status of a failed statement, logged.
    Status failure(const SqlError& e, std::int32_t rows = 0) {
        auto s = Status::sql(e.sqlcode, e.sqlstate, e.message_id, e.text);
        s.position = e.position;
        s.rows = rows;
        spdlog::info("database: job {}: SQLCODE {} {}: {}", job_->number, e.sqlcode, e.sqlstate, e.text);
        return s;
    }

    std::optional<wire::Bytes> error(const wire::Request& req, const Template& t, const SqlError& e) {
        return answer(req, t, failure(e));
    }

    std::optional<std::uint16_t> u16_param(std::uint16_t cp) const {
        auto it = params_.find(cp);
        if (it == params_.end() || it->second.size() != 2) return std::nullopt;
        return static_cast<std::uint16_t>((it->second[0] << 8) | it->second[1]);
    }
    std::optional<std::uint32_t> u32_param(std::uint16_t cp) const {
        auto it = params_.find(cp);
        if (it == params_.end() || it->second.size() != 4) return std::nullopt;
        return wire::Reader(it->second).u32(0);
    }
    std::optional<std::uint8_t> u8_param(std::uint16_t cp) const {
        auto it = params_.find(cp);
        if (it == params_.end() || it->second.size() != 1) return std::nullopt;
        return it->second[0];
    }
    // Text in `ccsid` (0: the client's, else the job's) as UTF-8.
    std::expected<std::string, std::string> decode_text(wire::ByteView bytes, std::uint16_t ccsid) const {
        if (ccsid == 0) ccsid = client_ccsid_ ? client_ccsid_ : static_cast<std::uint16_t>(job_->ccsid);
        if (ccsid == 1208) return std::string(bytes.begin(), bytes.end());
        return wire::decode(bytes, ccsid);
    }
    // A text parameter: CCSID, byte length, bytes.
    std::expected<std::string, std::string> text_param(std::uint16_t cp) const {
        auto it = params_.find(cp);
        if (it == params_.end()) return std::unexpected("missing");
        wire::Reader r(it->second);
        auto ccsid = r.u16(0);
        auto length = r.u16(2);
        if (!ccsid || !length || *length + 4u != it->second.size()) return std::unexpected("malformed text");
        return decode_text(it->second.subspan(4), *ccsid);
    }
    // The statement text: 0x3831 (CCSID, 4-byte length, text) where the
    // client sends it, else 0x3807 (CCSID, 2-byte length, text).
    std::expected<std::string, std::string> statement_text() const {
        auto it = params_.find(cp::kExtendedStatementText);
        if (it == params_.end()) return text_param(cp::kStatementText);
        if (params_.contains(cp::kStatementText)) return std::unexpected("statement text sent twice");
        wire::Reader r(it->second);
        auto ccsid = r.u16(0);
        auto length = r.u32(2);
        if (!ccsid || !length || std::uint64_t{*length} + 6 != it->second.size())
            return std::unexpected("malformed text");
        return decode_text(it->second.subspan(6), *ccsid);
    }

    std::optional<wire::Bytes> set_attributes(const wire::Request& req, const Template& t) {
        auto naming = u16_param(0x380C);
        auto commitment = u16_param(0x380E);
        if (auto ccsid = u16_param(0x3801)) {
            // The client's CCSID: texts it sends without one are in it.
            if (!wire::ccsid_supported(*ccsid))
                return answer(req, t, Status::request_error(-189, fmt::format("CCSID {} not valid.", *ccsid)),
                              {}, rq::kAttributesStatusCcsid);
            client_ccsid_ = *ccsid;
        }
        if (naming) naming_ = *naming;
        if (commitment) commitment_ = *commitment;
        if (auto v = u8_param(0x3821)) extended_profile_ = *v == 0xF2;
        if (cfg_.naming) naming_ = *cfg_.naming;
        if (cfg_.commitment) commitment_ = *cfg_.commitment;
        return answer(
            req, t, Status{},
            [&](StatementReply& reply) {
                if (!(t.ors & ors::kServerAttributes)) return;
                wire::Writer w;
                w.u16(cfg_.ccsid);
                w.u16(cfg_.date_format);
                w.u16(cfg_.date_separator);
                w.u16(cfg_.time_format);
                w.u16(cfg_.time_separator);
                w.u16(0);  // decimal separator: period
                w.u16(naming_);
                w.u16(0);
                w.u16(commitment_);
                w.u16(0);
                w.u8(0);
                w.u16(cfg_.ccsid);
                w.u16(0);
                w.fill(3, 0x40);
                w.fill(10, 0x40);
                w.fill(10, 0x40);
                w.fill(4, 0x40);
                auto text = [&](std::string_view s, std::size_t width) {
                    wire::Bytes b;
                    (void)encode_text(s, cfg_.ccsid, b);
                    b.resize(width, cfg_.ccsid == 1208 ? 0x20 : 0x40);
                    w.bytes(b);
                };
                text(faults_.functional_level(fmt::format("{}{:04}", cfg_.release, cfg_.functional_level)), 10);
                text(host_.config.system_name, 18);
                text(job_->current_library.empty() ? job_->user : job_->current_library, 10);
                text(faults_.job_identifier(job_identifier_), 26);
                faults_.attributes(w.buffer());
                if (!w.buffer().empty()) reply.section(0x3804, w.buffer());
            },
            rq::kAttributesStatusCcsid);
    }

    DescriptorForm form() const {
        const auto& f = cfg_.descriptor_form;
        if (f == "original") return DescriptorForm::Original;
        if (f == "extended") return DescriptorForm::Extended;
        if (f == "superExtended") return DescriptorForm::SuperExtended;
        return extended_profile_ ? DescriptorForm::SuperExtended : DescriptorForm::Extended;
    }

    void add_format(StatementReply& reply, const std::vector<Described>& fields, bool markers) {
        auto f = form();
        std::uint16_t cp = f == DescriptorForm::Original   ? (markers ? 0x3808 : 0x3805)
                           : f == DescriptorForm::Extended ? (markers ? 0x380D : 0x380C)
                                                           : (markers ? 0x3813 : 0x3812);
        if (markers) {
            std::vector<Described> described = fields;
            faults_.markers(described);
            faults_.descriptor(reply, cp, write_format(f, described, cfg_.ccsid, markers), described, cfg_.ccsid,
                               markers);
            return;
        }
        auto bytes = write_format(f, fields, cfg_.ccsid, markers);
        faults_.descriptor(reply, cp, bytes, fields, cfg_.ccsid, markers);
    }

    DialectContext dialect() const { return DialectContext{host_, *job_, current_schema_, naming_, type_context()}; }
    TypeContext type_context() const {
        TypeContext c;
        c.text_ccsid = static_cast<std::uint16_t>(job_->ccsid);
        c.lob_inline_limit = cfg_.lob_inline_limit;
        return c;
    }

    // Columns of a prepared SQLite query: the dialect's types where it knows
    // them, else the declared type SQLite reports.
    std::vector<Described> describe(sqlite3_stmt* s, const std::vector<std::optional<SqlType>>& known) {
        std::vector<Described> out;
        int n = sqlite3_column_count(s);
        for (int i = 0; i < n; ++i) {
            Described d;
            const char* name = sqlite3_column_name(s, i);
            d.name = name ? name : "";
            for (auto& c : d.name)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (static_cast<std::size_t>(i) < known.size() && known[static_cast<std::size_t>(i)]) {
                d.type = *known[static_cast<std::size_t>(i)];
            } else {
                const char* decl = sqlite3_column_decltype(s, i);
                d.type = declared_type(decl ? decl : "", type_context());
            }
            out.push_back(std::move(d));
        }
        return out;
    }

    std::expected<Stmt, SqlError> prepare_sqlite(const std::string& sqlite, std::string_view text) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int prepared;
        {
            // SQLite itself keeps the statement to what the user may touch.
            sql::UserStatementGuard guard(host_.state->db());
            prepared = sqlite3_prepare_v2(host_.state->db(), sqlite.c_str(), static_cast<int>(sqlite.size()), &raw,
                                          &tail);
        }
        if (prepared != SQLITE_OK) return std::unexpected(sqlite_error(sqlite3_errmsg(host_.state->db()), text));
        Stmt s(raw);
        if (!s) return std::unexpected(sql_error(-104, "42601", "Empty statement."));
        while (tail && *tail == ' ') ++tail;
        if (tail && *tail) return std::unexpected(sql_error(-104, "42601", "Only one statement allowed."));
        return s;
    }

    // A statement text prepared for this job: translated, its result
    // columns described (a query) or its procedure found (a CALL), its
    // markers described.
    std::expected<Prepared, SqlError> prepare_statement(const std::string& text) {
        sql::prepare(*host_.state);
        // A positioned UPDATE or DELETE runs as the statement without its
        // WHERE CURRENT OF, over the row the named cursor is on.
        const auto positioned = split_current_of(text);
        auto translated = translate_statement(dialect(), positioned ? positioned->second : text);
        if (!translated) return std::unexpected(translated.error());
        Prepared p;
        p.text = text;
        p.translated = std::move(*translated);
        if (positioned) {
            if (p.translated.kind != StatementKind::Change)
                return std::unexpected(sql_error(-104, "42601", "Token OF was not valid."));
            p.current_of = positioned->first;
            p.positioned_delete = positioned->second.find_first_not_of(" \t\r\n") != std::string::npos &&
                                  (positioned->second[positioned->second.find_first_not_of(" \t\r\n")] | 0x20) == 'd';
        }
        if (p.translated.kind == StatementKind::Query) {
            // A query over an INSERT's rows is described before any are written.
            auto s = prepare_sqlite(p.translated.inserting.empty() ? p.translated.sqlite : p.translated.sqlite + "NULL)",
                                    text);
            if (!s) return std::unexpected(s.error());
            p.columns = describe(s->get(), p.translated.columns);
        }
        if (p.translated.kind == StatementKind::Call) {
            auto schema = p.translated.procedure_schema;
            if (schema.empty()) schema = current_schema_ ? *current_schema_ : "QSYS2";
            p.procedure = find_procedure(schema, p.translated.procedure_name);
            if (!p.procedure && p.translated.procedure_schema.empty()) {
                for (const auto& lib : job_->search_order())
                    if ((p.procedure = find_procedure(lib, p.translated.procedure_name))) break;
            }
            if (!p.procedure)
                return std::unexpected(sql_error(
                    -204, "42704", fmt::format("{} in {} type *PROC not found.", p.translated.procedure_name, schema)));
            if (p.translated.arguments.size() != p.procedure->parameters.size())
                return std::unexpected(sql_error(-440, "42884", "Routine with the number of arguments not found."));
            for (std::size_t i = 0; i < p.translated.arguments.size(); ++i) {
                const auto& param = p.procedure->parameters[i];
                if (!p.translated.arguments[i].marker) {
                    if (param.direction != kIn)
                        return std::unexpected(sql_error(-469, "42886", "Output parameter needs a marker."));
                    continue;
                }
                Described d;
                d.name = param.name;
                d.type = parse_type(param.type, type_context()).value();
                d.direction = param.direction;
                if (param.array_cardinality) {
                    d.type.array = true;
                    d.type.cardinality = param.array_cardinality;
                }
                p.markers.push_back(std::move(d));
            }
        } else {
            for (std::size_t i = 0; i < p.translated.markers.size(); ++i)
                p.markers.push_back(Described{"", p.translated.markers[i], kIn});
        }
        // LOB markers are locators the client writes its value into.
        for (auto& m : p.markers) {
            if (!as_lob_locator(m.type)) continue;
            m.locator = marker_locator(m.type);
            p.marker_locators.push_back(m.locator);
        }
        return p;
    }

    // A LOB type turned into its locator type; false for other types.
    static bool as_lob_locator(SqlType& type) {
        switch (type.code) {
            case code::kBlob:
            case code::kBlobLocator:
                type.code = code::kBlobLocator;
                type.ccsid = kBinaryCcsid;
                break;
            case code::kClob:
            case code::kClobLocator:
                type.code = code::kClobLocator;
                break;
            case code::kDbclob:
            case code::kDbclobLocator:
                type.code = code::kDbclobLocator;
                break;
            default:
                return false;
        }
        type.width = 4;
        type.precision = 0;
        type.scale = 0;
        return true;
    }

    // An empty LOB of a marker's type for the client to write.
    std::uint32_t marker_locator(const SqlType& type) {
        Lob lob;
        lob.ccsid = type.ccsid;
        lob.unit = type.code == code::kDbclobLocator ? 2 : 1;
        lob.max_bytes = std::min<std::uint64_t>(std::uint64_t{type.lob_length} * lob.unit, kMaxWrittenLobBytes);
        auto id = ++next_locator_;
        locators_[id] = std::move(lob);
        return id;
    }

    // What a new statement of the RPB ends: its cursor, the result sets of
    // an earlier CALL and the statement prepared before.
    void drop_statement() {
        here().cursor.reset();
        here().call_result_sets.clear();
        if (here().prepared)
            for (auto id : here().prepared->marker_locators) locators_.erase(id);
        here().prepared.reset();
    }

    std::optional<wire::Bytes> prepare(const wire::Request& req, const Template& t) {
        drop_statement();
        auto text = statement_text();
        if (!text) return answer(req, t, Status::request_error(-404, "Statement text missing or not convertible."));
        auto p = prepare_statement(*text);
        if (!p) return error(req, t, p.error());
        here().prepared = std::move(*p);
        return answer(req, t, Status{}, [&](StatementReply& reply) {
            if ((t.ors & ors::kDataFormat) && here().prepared->translated.kind == StatementKind::Query)
                add_format(reply, here().prepared->columns, false);
            if ((t.ors & ors::kMarkerFormat) && !here().prepared->markers.empty())
                add_format(reply, here().prepared->markers, true);
        });
    }

    // A statement without markers run at once (DDL, DML, CALL, SET, COMMIT);
    // it becomes the RPB's statement, so a CALL's result sets can be opened.
    std::optional<wire::Bytes> execute_immediate(const wire::Request& req, const Template& t) {
        drop_statement();
        auto text = statement_text();
        if (!text) return answer(req, t, Status::request_error(-404, "Statement text missing or not convertible."));
        auto p = prepare_statement(*text);
        if (!p) return error(req, t, p.error());
        if (p->translated.kind == StatementKind::Query)
            return error(req, t, sql_error(-84, "42612", "SQL statement not allowed."));
        if (!p->markers.empty()) return error(req, t, sql_error(-418, "42610", "Use of parameter marker not valid."));
        here().prepared = std::move(*p);
        return execute(req, t);
    }

    std::optional<wire::Bytes> change_descriptor(const wire::Request& req, const Template& t) {
        auto it = params_.find(0x3801);
        bool extended = false;
        if (it == params_.end()) {
            it = params_.find(0x381E);
            extended = true;
        }
        if (it == params_.end()) return answer(req, t, Status::request_error(-405, "Marker format missing."));
        auto f = read_client_format(it->second, extended);
        if (!f) return answer(req, t, Status::request_error(-405, f.error()));
        client_formats_[descriptor_handle(t)] = std::move(*f);
        return answer(req, t, Status{});
    }

    // ---- marker data

    // The marker values of a request: one row, or a batch of rows (0x3811 or
    // 0x381F with a row count above 1), a value per marker in each.
    struct MarkerValues {
        std::vector<std::vector<Argument>> rows;
        std::vector<Argument> first() const { return rows.empty() ? std::vector<Argument>{} : rows.front(); }
    };

    std::expected<MarkerValues, SqlError> marker_values() {
        MarkerValues out;
        const auto& markers = here().prepared->markers;
        if (markers.empty()) return out;
        auto bad = [](std::string text) { return sql_error(-313, "07001", std::move(text)); };
        if (auto arrays = params_.find(0x382F); arrays != params_.end()) return array_values(arrays->second);
        auto it = params_.find(0x3811);
        bool extended = false;
        if (it == params_.end()) {
            it = params_.find(0x381F);
            extended = true;
        }
        if (it == params_.end()) return std::unexpected(bad("Parameter marker values were not sent."));
        wire::Reader r(it->second);
        std::size_t header = extended ? 20 : 14;
        auto rows = r.u32(4);
        auto count = r.u16(8);
        auto indicator = r.u16(10);
        auto row_size = extended ? r.u32(16) : (r.u16(12) ? std::optional<std::uint32_t>(*r.u16(12)) : std::nullopt);
        // 0x80000000 at offset 12 of the Extended header: varying-length
        // fields are sent at their actual length, so rows differ in size.
        auto flags = extended ? r.u32(12) : std::optional<std::uint32_t>(0);
        if (!rows || !count || !indicator || !row_size || !flags)
            return std::unexpected(bad("Marker data shorter than its header."));
        const bool compact = (*flags & kCompactRows) != 0;
        if ((*flags & ~kCompactRows) != 0) return std::unexpected(bad("Marker data flags not valid."));
        if (*rows == 0 || *rows > kMaxBatchRows || *count != markers.size() || (*indicator != 2 && *indicator != 0))
            return std::unexpected(bad("Marker data does not match the statement's markers."));
        // The client's own format (change-descriptor request) wins over ours.
        std::vector<SqlType> types;
        auto format = client_formats_.find(marker_descriptor_);
        if (format != client_formats_.end() && format->second.fields.size() == markers.size())
            types = format->second.fields;
        else
            for (const auto& m : markers) types.push_back(m.type);
        std::uint64_t width = 0;
        for (const auto& ty : types) width += ty.width;
        if (!compact && width != *row_size)
            return std::unexpected(bad("Marker row size differs from the marker widths."));
        // Indicators of every row, then the rows.
        const std::uint64_t indicators = std::uint64_t{*indicator} * *count * *rows;
        if (header + indicators > it->second.size() ||
            (!compact && it->second.size() != header + indicators + std::uint64_t{*row_size} * *rows))
            return std::unexpected(bad("Marker data length differs from its header."));
        out.rows.reserve(*rows);
        std::size_t at = header + indicators;
        for (std::uint32_t row = 0; row < *rows; ++row) {
            std::size_t flags_at = header + std::size_t{*indicator} * *count * row;
            std::vector<Argument> values;
            for (std::size_t i = 0; i < types.size(); ++i) {
                Argument a;
                bool null = *indicator == 2 && *r.u16(flags_at + 2 * i) == 0xFFFF;
                std::size_t size = types[i].width;
                if (compact && compact_field(types[i].code)) {
                    auto length = r.u16(at);
                    if (!length) return std::unexpected(bad("Marker data cut short."));
                    size =
                        2 + std::size_t{*length} * (types[i].code == code::kVargraphic || types[i].code == 472 ? 2 : 1);
                    if (size > types[i].width)
                        return std::unexpected(sql_error(
                            -302, "22001", fmt::format("Marker {} not valid: longer than its field.", i + 1)));
                }
                if (at + size > it->second.size()) return std::unexpected(bad("Marker data cut short."));
                // A compact field is read in a field of its declared width.
                wire::Bytes padded;
                auto field = it->second.subspan(at, size);
                if (size != types[i].width) {
                    padded.assign(field.begin(), field.end());
                    padded.resize(types[i].width, 0);
                    field = padded;
                }
                at += size;
                if (!null && markers[i].direction != kOut) {
                    auto v = marker_field(types[i], field, i);
                    if (!v) return std::unexpected(v.error());
                    if (auto e = fits_marker(markers[i].type, types[i], *v, i)) return std::unexpected(*e);
                    a.null = false;
                    a.scalar = std::move(*v);
                }
                values.push_back(std::move(a));
            }
            out.rows.push_back(std::move(values));
        }
        if (at != it->second.size()) return std::unexpected(bad("Marker data length differs from its rows."));
        return out;
    }

    // A value the client sent in a type of its own (a changed marker format)
    // must fit the marker's type, as the host converts it: SQL0302 with
    // 22001 (too long) or 22003 (out of range), SQL0181 for no real date.
    std::optional<SqlError> fits_marker(const SqlType& marker, const SqlType& sent, const BoundValue& v,
                                        std::size_t index) {
        if (marker == sent || marker.is_locator() || marker.array) return std::nullopt;
        std::string storage;
        auto value = value_of(Argument{}, v, storage);
        if (!value) return std::nullopt;
        wire::Bytes scratch(marker.width, 0);
        auto written = write_field(marker, *value, scratch.data());
        if (written) return std::nullopt;
        if (written.error().sqlstate == "22007") return sql_error(-181, "22007", written.error().text);
        return sql_error(-302, written.error().sqlstate == "22003" ? "22003" : "22001",
                         fmt::format("Conversion error on input host variable or parameter marker {}.", index + 1));
    }

    // One marker's field: a value, or a LOB marker's locator, whose value
    // the client has written (0x1817).
    std::expected<BoundValue, SqlError> marker_field(const SqlType& type, wire::ByteView field, std::size_t index) {
        if (!type.is_locator()) {
            auto v = read_field(type, field);
            if (!v)
                return std::unexpected(
                    sql_error(-302, "22001", fmt::format("Marker {} not valid: {}", index + 1, v.error())));
            return std::move(*v);
        }
        auto handle = wire::Reader(field).u32(0);
        auto it = handle && field.size() == 4 ? locators_.find(*handle) : locators_.end();
        if (it == locators_.end()) return std::unexpected(sql_error(-423, "0F001", "Locator value not valid."));
        const auto& lob = it->second;
        BoundValue v;
        if (lob.ccsid == kBinaryCcsid) {
            v.value = lob.bytes;
            return v;
        }
        auto text = decode_text(lob.bytes, lob.ccsid == 13488 ? 1200 : lob.ccsid);
        if (!text) return std::unexpected(sql_error(-330, "22021", fmt::format("Marker {} not valid: {}", index + 1, text.error())));
        v.value = std::move(*text);
        return v;
    }

    std::expected<MarkerValues, SqlError> array_values(wire::ByteView block) {
        auto bad = [](std::string text) { return std::unexpected(sql_error(-313, "07001", std::move(text))); };
        const auto& markers = here().prepared->markers;
        wire::Reader r(block);
        auto entries = r.u16(4);
        if (!entries) return bad("Array binding shorter than its header.");
        struct Entry {
            std::size_t marker;
            bool array, null;
            std::uint16_t type;
            std::uint32_t width, count;
        };
        std::vector<Entry> list;
        std::size_t at = 6;
        std::size_t marker = 0;
        for (std::uint16_t e = 0; e < *entries; ++e) {
            while (marker < markers.size() && markers[marker].direction == kOut) ++marker;
            if (marker == markers.size()) return bad("More array entries than input markers.");
            auto code = r.u16(at);
            auto type = r.u16(at + 2);
            if (!code || !type) return bad("Array entry cut short.");
            Entry en{marker, *code == 0x9911, false, *type, 0, 1};
            if (*code == 0x9911 && *type == 0xFFFF) {
                en.null = true;
                en.count = 0;
                at += 4;
            } else if (*code == 0x9912 || *code == 0x9911) {
                auto w = r.u32(at + 4);
                if (!w) return bad("Array entry cut short.");
                en.width = *w;
                at += 8;
                if (en.array) {
                    auto n = r.u32(at);
                    if (!n || *n > 256) return bad("Array entry cut short or too long.");
                    en.count = *n;
                    at += 4;
                }
            } else {
                return bad("Array entry code not valid.");
            }
            list.push_back(en);
            ++marker;
        }
        std::size_t indicators = at;
        std::size_t elements = 0;
        for (const auto& en : list) elements += en.count;
        std::size_t data = indicators + 2 * elements;
        std::vector<Argument> values(markers.size());
        std::size_t element = 0;
        for (const auto& en : list) {
            Argument a;
            a.array = en.array;
            a.null = en.null;
            SqlType type = markers[en.marker].type;
            type.width = en.width;
            for (std::uint32_t k = 0; k < en.count; ++k, ++element) {
                auto ind = r.u16(indicators + 2 * element);
                auto field = r.bytes(data, en.width);
                if (!ind || !field) return bad("Array data cut short.");
                data += en.width;
                std::optional<BoundValue> v;
                if (*ind != 0xFFFF) {
                    auto f = read_field(type, *field);
                    if (!f) return bad(f.error());
                    v = std::move(*f);
                }
                if (en.array) {
                    a.elements.push_back(std::move(v));
                } else if (v) {
                    a.scalar = std::move(*v);
                    a.null = false;
                }
            }
            if (en.array && !en.null) a.null = false;
            values[en.marker] = std::move(a);
        }
        MarkerValues out;
        out.rows.push_back(std::move(values));
        return out;
    }

    static void bind(sqlite3_stmt* s, int index, const Argument& a) {
        if (a.null) {
            sqlite3_bind_null(s, index);
            return;
        }
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::int64_t>) sqlite3_bind_int64(s, index, v);
                else if constexpr (std::is_same_v<V, double>) {
                    // SQLite keeps no NaN (it binds one as NULL): a NaN is kept
                    // as its bit pattern, which a floating field is written from.
                    if (std::isnan(v)) {
                        std::array<std::uint8_t, 8> bits{};
                        for (int k = 0; k < 8; ++k)
                            bits[static_cast<std::size_t>(k)] =
                                static_cast<std::uint8_t>(std::bit_cast<std::uint64_t>(v) >> (56 - 8 * k));
                        sqlite3_bind_blob(s, index, bits.data(), 8, SQLITE_TRANSIENT);
                    } else {
                        sqlite3_bind_double(s, index, v);
                    }
                } else if constexpr (std::is_same_v<V, std::string>)
                    sqlite3_bind_text(s, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                else if constexpr (std::is_same_v<V, wire::Bytes>) {
                    // Empty is a value, not NULL (SQLite binds a null pointer as NULL).
                    if (v.empty()) sqlite3_bind_zeroblob(s, index, 0);
                    else sqlite3_bind_blob(s, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                }
                else sqlite3_bind_null(s, index);
            },
            a.scalar.value);
    }

    // ---- open, fetch

    // Opens the RPB's query, or the next result set of its CALL; a failure
    // is the status to answer with.
    std::optional<Status> open_cursor() {
        if (!here().prepared) return Status::request_error(-406, "No statement prepared.");
        std::string query;
        std::vector<std::optional<SqlType>> known;
        std::int32_t inserted = 0;
        if (here().prepared->translated.kind == StatementKind::Call) {
            here().cursor.reset();
            if (here().call_result_sets.empty()) return Status::end_of_data();
            auto next = translate_statement(dialect(), here().call_result_sets.front());
            here().call_result_sets.erase(here().call_result_sets.begin());
            if (!next) return failure(next.error());
            query = next->sqlite;
            known = next->columns;
        } else if (here().prepared->translated.kind == StatementKind::Query &&
                   !here().prepared->translated.inserting.empty()) {
            // A query over the rows its INSERT writes: the INSERT first.
            auto rows = insert_for_query(inserted);
            if (!rows) return failure(rows.error());
            query = here().prepared->translated.sqlite + *rows + ") ORDER BY rowid";
            known = here().prepared->translated.columns;
        } else if (here().prepared->translated.kind == StatementKind::Query) {
            query = here().prepared->translated.sqlite;
            known = here().prepared->translated.columns;
        } else {
            return failure(sql_error(-507, "24501", "Cursor not valid for a statement that is not a query."));
        }
        auto s = prepare_sqlite(query, here().prepared->text);
        if (!s) return failure(s.error());
        // (the markers of a query over an INSERT's rows went to the INSERT)
        std::vector<Argument> markers;
        if (here().prepared->translated.kind == StatementKind::Query && here().prepared->translated.inserting.empty()) {
            auto values = marker_values();
            if (!values) return failure(values.error());
            if (values->rows.size() > 1)
                return failure(sql_error(-313, "07001", "A query takes one row of marker values."));
            markers = values->first();
            for (std::size_t i = 0; i < markers.size(); ++i) bind(s->get(), static_cast<int>(i + 1), markers[i]);
        }
        // At cursor stability and above only committed rows are read:
        // the query waits for a table another job's unit of work made or
        // dropped, and for the rows it reaches that another unit holds.
        if (reads_committed_rows(commitment_)) {
            if (auto held = wait_for_committed_rows(undo_, query, *control_, host_.clock(),
                                                    host_.state->limits().lock_wait,
                                                    [&] { return host_.state->stopping(); })) {
                return failure(row_in_use(*held));
            }
            if (auto reached = wait_for_committed_rows_reached(query, markers); !reached) return failure(reached.error());
        }
        Cursor c;
        c.columns = describe(s->get(), known);
        c.stmt = std::move(*s);
        c.for_update =
            here().prepared->translated.kind == StatementKind::Query && here().prepared->translated.for_update;
        // The first row is read at open, so a statement fails (or is
        // cancelled) here as the host's open would.
        if (auto r = step(c); !r) return failure(r.error());
        // The statement reads from its first row on what the data files held
        // then: a row changed or deleted before that, which the committed
        // values looked at did not hold yet, is looked at too.
        while (reads_committed_rows(commitment_)) {
            const auto looked_at = committed_rows_looked_at_;
            if (held_committed_rows(query) == looked_at) break;
            sqlite3_reset(c.stmt.get());
            c.has_row = false;
            c.done = false;
            c.stepped = 0;
            c.count.reset();
            if (auto reached = wait_for_committed_rows_reached(query, markers); !reached) return failure(reached.error());
            if (auto r = step(c); !r) return failure(r.error());
        }
        c.inserted = inserted;
        here().cursor = std::move(c);
        return std::nullopt;
    }

    // The rows of the data files `query` names that other jobs' units of
    // work changed or deleted (and so hold committed values of).
    std::set<std::pair<std::string, std::int64_t>> held_committed_rows(const std::string& query) const {
        std::set<std::pair<std::string, std::int64_t>> out;
        for (const auto& [table, rows] : state::UndoLog::committed_rows_elsewhere(&undo_, query))
            for (const auto& r : rows) out.emplace(table, r.row);
        return out;
    }

    // The INSERT of a query over the rows it writes (NEW TABLE), run as an
    // execute runs a change (one row of marker values, in the unit of work);
    // the row ids of the rows written, as a list for the query.
    std::expected<std::string, SqlError> insert_for_query(std::int32_t& inserted) {
        auto& p = *here().prepared;
        auto s = prepare_sqlite(p.translated.inserting + " RETURNING rowid", p.text);
        if (!s) return std::unexpected(s.error());
        auto values = marker_values();
        if (!values) return std::unexpected(values.error());
        if (values->rows.size() > 1) return std::unexpected(sql_error(-313, "07001", "A query takes one row of marker values."));
        auto first = values->first();
        for (std::size_t i = 0; i < first.size(); ++i) bind(s->get(), static_cast<int>(i + 1), first[i]);
        begin_unit_of_work();
        (void)host_.state->exec("SAVEPOINT dbstmt");
        const auto mark = undo_.size();
        std::string rows;
        int rc;
        {
            std::optional<state::RecordingChanges> recording;
            if (unit_of_work_) recording.emplace(undo_);
            while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
                if (!rows.empty()) rows += ", ";
                rows += std::to_string(sqlite3_column_int64(s->get(), 0));
                if (inserted < INT32_MAX) ++inserted;
            }
        }
        if (rc != SQLITE_DONE) {
            auto e = undo_.exceeded() ? sql_error(-904, "57011", "Resource limit exceeded.")
                                      : sqlite_error(sqlite3_errmsg(host_.state->db()), p.text);
            s->reset();
            (void)host_.state->exec("ROLLBACK TO dbstmt; RELEASE dbstmt");
            undo_.truncate(mark);
            return std::unexpected(e);
        }
        s->reset();  // finalized: the savepoint ends after it
        // The unit of work's log of the rows goes into the state with them.
        if (unit_of_work_) undo_.persist(host_.state->db());
        (void)host_.state->exec("RELEASE dbstmt");
        return rows.empty() ? std::string("NULL") : rows;
    }

    std::optional<wire::Bytes> open(const wire::Request& req, const Template& t) {
        RunningRequest running(*control_);
        if (auto failed = open_cursor()) return answer(req, t, *failed);
        Status opened;
        opened.rows = here().cursor->inserted;
        return answer(req, t, opened, [&](StatementReply& reply) {
            if (t.ors & ors::kDataFormat) add_format(reply, here().cursor->columns, false);
        });
    }

    // Open, describe and the first rows in one reply: the fetch count's rows
    // (one when the client asks no block) within the block size (0x3834, in
    // KB). A result that ends inside them answers end of data (class 2, 700)
    // beside its rows.
    std::optional<wire::Bytes> open_describe_fetch(const wire::Request& req, const Template& t) {
        RunningRequest running(*control_);
        if (auto failed = open_cursor()) return answer(req, t, *failed);
        const auto wanted = fetch_count();
        std::size_t budget = kReplyBudget;
        if (auto kb = u32_param(0x3834); kb && *kb) budget = std::min<std::uint64_t>(budget, std::uint64_t{*kb} * 1024);
        auto& c = *here().cursor;
        auto rows = fill_rows(c, wanted, budget);
        if (!rows) return error(req, t, rows.error());
        lock_current_row(c);
        Status s = c.has_row ? Status{} : Status::end_of_data();
        s.rows = static_cast<std::int32_t>(*rows);
        return answer(req, t, s, [&](StatementReply& reply) {
            if (t.ors & ors::kDataFormat) add_format(reply, c.columns, false);
            if ((t.ors & ors::kResultData) && *rows > 0) add_rows(reply, c.columns, *rows, true);
        });
    }

    // Steps the cursor's statement to its next row.
    // The rows another job's unit of work changed or deleted that the query
    // would reach in their committed values (which the data files no longer
    // hold): it waits for each such row, and reads the committed values
    // again after every release, until it reaches none.
    std::expected<void, SqlError> wait_for_committed_rows_reached(const std::string& query,
                                                                  const std::vector<Argument>& markers) {
        auto* db = host_.state->db();
        for (;;) {
            // (what is held at least: a row held later is looked at again)
            committed_rows_looked_at_ = held_committed_rows(query);
            std::vector<std::string> made;
            auto committed = state::UndoLog::committed_image_query(db, &undo_, query, made);
            if (!committed) return {};
            std::string error;
            {
                sqlite3_stmt* probe = nullptr;
                if (sqlite3_prepare_v2(db, committed->c_str(), -1, &probe, nullptr) == SQLITE_OK) {
                    for (std::size_t i = 0; i < markers.size(); ++i) bind(probe, static_cast<int>(i + 1), markers[i]);
                    int rc;
                    while ((rc = sqlite3_step(probe)) == SQLITE_ROW) {
                    }
                    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
                }
                sqlite3_finalize(probe);
            }
            state::UndoLog::drop_committed_images(db, made);
            if (error == sql::kReadAgain) continue;
            // (a lock wait that timed out fails the open; the committed
            // values themselves are not what the query reads)
            if (auto host = sql::host_error_of(error); host && host->message_id == "SQL0913")
                return std::unexpected(sqlite_error(error, here().prepared->text));
            return {};
        }
    }

    // The next row; a statement that waited for a row another job's unit of
    // work held reads again from its start, up to that row.
    std::expected<void, SqlError> step(Cursor& c) {
        const auto wanted = c.stepped + 1;
        for (;;) {
            std::optional<sql::NotingRows> noting;
            if (c.for_update) noting.emplace();
            int rc = sqlite3_step(c.stmt.get());
            if (rc == SQLITE_ROW) {
                c.has_row = true;
                ++c.stepped;
                if (c.for_update) {
                    if (auto row = located_row(*noting)) {
                        // A row another cursor holds for update is waited
                        // for, then read again.
                        if (!state::UndoLog::update_locked_elsewhere(&undo_, row->table, row->row)) {
                            c.located[c.stepped] = std::move(*row);
                        } else {
                            if (!wait_until(
                                    [&] {
                                        return !state::UndoLog::update_locked_elsewhere(&undo_, row->table, row->row);
                                    },
                                    *control_, host_.clock(), host_.state->limits().lock_wait,
                                    [&] { return host_.state->stopping(); }))
                                return std::unexpected(row_in_use(row->table));
                            sqlite3_reset(c.stmt.get());
                            c.stepped = 0;
                            continue;
                        }
                    } else {
                        c.located.erase(c.stepped);
                    }
                }
                if (c.stepped < wanted) continue;
                return {};
            }
            c.has_row = false;
            if (rc == SQLITE_DONE) {
                c.done = true;
                c.count = c.stepped;
                return {};
            }
            const std::string message = sqlite3_errmsg(host_.state->db());
            if (message == sql::kReadAgain) {
                sqlite3_reset(c.stmt.get());
                c.stepped = 0;
                continue;
            }
            return std::unexpected(sqlite_error(message, here().prepared ? here().prepared->text : ""));
        }
    }

    // The one row of a data file a step read, if it read exactly one.
    static std::optional<sql::NotingRows::Row> located_row(const sql::NotingRows& noting) {
        if (noting.rows().size() != 1) return std::nullopt;
        return noting.rows().front();
    }

    // SQL0913 for a row of `table` ("T:LIB.NAME") that stayed locked.
    static SqlError row_in_use(const std::string& table) {
        return sql_error(-913, "57033", sql::row_in_use_text(table));
    }

    // A FOR UPDATE cursor locks the row the client's position is on.
    void lock_current_row(Cursor& c) {
        if (!c.for_update) return;
        auto it = c.located.find(c.position);
        if (it == c.located.end()) return c.row_lock.release();
        c.row_lock.take(&undo_, it->second.table, it->second.row);
        // (rows behind the client's position are no longer asked for)
        while (!c.located.empty() && c.located.begin()->first + 1 < c.position) c.located.erase(c.located.begin());
    }

    // Moves the statement to row `target` (1-based): forward from where it
    // is, or from the start again when that row is behind. False when the
    // result has fewer rows.
    std::expected<bool, SqlError> seek(Cursor& c, std::uint64_t target) {
        if (c.count && target > *c.count) return false;
        if (!c.has_row || c.stepped > target) {
            sqlite3_reset(c.stmt.get());
            c.has_row = false;
            c.done = false;
            c.stepped = 0;
            if (auto r = step(c); !r) return std::unexpected(r.error());
        }
        while (c.has_row && c.stepped < target)
            if (auto r = step(c); !r) return std::unexpected(r.error());
        return c.has_row && c.stepped == target;
    }

    // The number of rows of the result (stepping to its end once).
    std::expected<std::uint64_t, SqlError> row_count(Cursor& c) {
        while (!c.count) {
            if (!c.has_row && !c.done) {
                if (auto r = seek(c, 1); !r) return std::unexpected(r.error());
                continue;
            }
            if (auto r = step(c); !r) return std::unexpected(r.error());
        }
        return *c.count;
    }

    // The row a fetch of `orientation` starts at, or none when it leaves the
    // cursor before the first or after the last row.
    std::expected<std::optional<std::uint64_t>, SqlError> scroll_target(Cursor& c, Orientation orientation,
                                                                        std::int32_t distance) {
        std::int64_t target = 0;
        const auto position = static_cast<std::int64_t>(c.position);
        auto count = [&]() -> std::expected<std::int64_t, SqlError> {
            auto n = row_count(c);
            if (!n) return std::unexpected(n.error());
            return static_cast<std::int64_t>(*n);
        };
        switch (orientation) {
            case Orientation::Next:
                target = position + 1;
                break;
            case Orientation::Prior:
                target = position - 1;
                break;
            case Orientation::First:
                target = 1;
                break;
            case Orientation::Last: {
                auto n = count();
                if (!n) return std::unexpected(n.error());
                target = *n;
                break;
            }
            case Orientation::BeforeFirst:
                target = 0;
                break;
            case Orientation::AfterLast: {
                auto n = count();
                if (!n) return std::unexpected(n.error());
                c.position = static_cast<std::uint64_t>(*n) + 1;
                return std::nullopt;
            }
            case Orientation::Current:
                target = position;
                break;
            case Orientation::Relative:
                target = position + distance;
                break;
            case Orientation::Absolute:
                if (distance >= 0) {
                    target = distance;
                } else {
                    auto n = count();
                    if (!n) return std::unexpected(n.error());
                    target = *n + 1 + distance;
                }
                break;
        }
        if (target < 1) {
            c.position = 0;
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(target);
    }

    // The rows a fetch or an open-describe-fetch sends: its fetch count
    // (0x380C), at most kMaxFetchRows; none or 0 is one row. A client that
    // asks no count counts its moves from the row it is on, which is where
    // the cursor stands only when no more rows came.
    std::uint32_t fetch_count() const {
        const auto asked = u32_param(0x380C).value_or(0);
        return asked == 0 ? 1 : std::min(asked, kMaxFetchRows);
    }

    // 0x380E of a fetch: the orientation (2 bytes), with a distance (4
    // bytes, signed) for relative and absolute ones; none sent is next.
    std::expected<std::pair<Orientation, std::int32_t>, Status> scroll_param() const {
        auto it = params_.find(0x380E);
        if (it == params_.end()) return std::pair{Orientation::Next, 0};
        wire::Reader r(it->second);
        auto o = r.u16(0);
        if (!o || *o > static_cast<std::uint16_t>(Orientation::Absolute) || (it->second.size() != 2 && it->second.size() != 6))
            return std::unexpected(Status::request_error(-401, "Fetch orientation not valid."));
        auto orientation = static_cast<Orientation>(*o);
        bool with_distance = orientation == Orientation::Relative || orientation == Orientation::Absolute;
        if (with_distance != (it->second.size() == 6))
            return std::unexpected(Status::request_error(-401, "Fetch orientation and distance disagree."));
        std::int32_t distance = with_distance ? static_cast<std::int32_t>(*r.u32(2)) : 0;
        return std::pair{orientation, distance};
    }

    // Rows from where the statement stands into the buffers: at most
    // `wanted`, within `budget` bytes (one row always); the cursor's
    // position follows the rows.
    std::expected<std::uint32_t, SqlError> fill_rows(Cursor& c, std::uint32_t wanted, std::size_t budget) {
        buffers_.clear();
        return fill_rows(c, wanted, budget, buffers_, 0);
    }
    // The same after the `count` rows `out` holds already; on a failure,
    // `out` keeps the rows written before it.
    std::expected<std::uint32_t, SqlError> fill_rows(Cursor& c, std::uint32_t wanted, std::size_t budget,
                                                     RowBuffers& out, std::uint32_t count) {
        std::size_t width = static_cast<std::size_t>(row_width(c.columns));
        std::uint32_t limit = faults_.extra_row() ? wanted + 1 : wanted;
        auto locator = [this](const SqlType& type, const Value& v) { return new_locator(type, v); };
        while (count < limit && c.has_row) {
            if (count > 0 && (out.rows.size() + width + out.indicators.size() + 2 * c.columns.size()) > budget)
                break;
            const auto rows_at = out.rows.size(), indicators_at = out.indicators.size();
            if (auto r = encode_row(c.stmt.get(), c.columns, out, locator); !r) {
                out.rows.resize(rows_at);
                out.indicators.resize(indicators_at);
                return std::unexpected(r.error());
            }
            ++count;
            c.position = c.stepped;
            if (auto r = step(c); !r) return std::unexpected(r.error());
        }
        return count;
    }

    std::uint32_t new_locator(const SqlType& type, const Value& v) {
        Lob lob;
        lob.ccsid = type.ccsid;
        std::string storage;
        std::string_view text = v.text;
        if (v.kind == SQLITE_INTEGER || v.kind == SQLITE_FLOAT) {
            storage = v.kind == SQLITE_INTEGER ? std::to_string(v.integer) : fmt::format("{}", v.real);
            text = storage;
        }
        if (type.code == code::kBlobLocator || type.ccsid == kBinaryCcsid) {
            lob.bytes.assign(text.begin(), text.end());
        } else {
            std::uint16_t ccsid = type.ccsid == 13488 ? 1200 : type.ccsid;
            (void)encode_text(text, ccsid, lob.bytes);
            if (type.code == code::kDbclobLocator) lob.unit = 2;
        }
        auto id = ++next_locator_;
        locators_[id] = std::move(lob);
        return id;
    }

    // The result-data block of the rows in the buffers.
    void add_rows(StatementReply& reply, const std::vector<Described>& columns, std::uint32_t count, bool indicators) {
        bool original = form() == DescriptorForm::Original;
        auto width = static_cast<std::uint32_t>(row_width(columns));
        wire::Writer w;
        w.u32(1);
        w.u32(faults_.row_count(count));
        w.u16(static_cast<std::uint16_t>(columns.size()));
        w.u16(indicators ? 2 : 0);
        if (original) {
            w.u16(static_cast<std::uint16_t>(faults_.row_size(width)));
        } else {
            w.u32(0);
            w.u32(faults_.row_size(width));
        }
        faults_.indicators(buffers_.indicators);
        auto& buf = reply.builder().templ();
        reply.builder().item_header(original ? 0x3806 : 0x380E,
                                    w.size() + buffers_.indicators.size() + buffers_.rows.size());
        buf.bytes(w.buffer());
        buf.bytes(buffers_.indicators);
        buf.bytes(buffers_.rows);
    }

    // ---- rows encoded ahead

    // After a fetch's reply went out: the cursor's next block of the same
    // count, under the same cancel control and memory bound as a fetch. The
    // statement's failure is kept for the fetch that reaches it.
    void encode_ahead() {
        auto h = handles_.find(rpb_now_);
        if (h == handles_.end() || !h->second.cursor || !h->second.cursor->ahead_wanted || !control_) return;
        auto& c = *h->second.cursor;
        const auto wanted = *std::exchange(c.ahead_wanted, std::nullopt);
        if (!c.has_row || c.block_rows != 0) return;
        RunningRequest running(*control_);
        state::StatementMemory memory(host_.config.statement_memory_bytes);
        const auto position = c.position;
        c.block.clear();
        c.block_first = c.stepped;
        try {
            auto rows = fill_rows(c, wanted, kReplyBudget, c.block, 0);
            const auto width = static_cast<std::size_t>(row_width(c.columns));
            c.block_rows = rows ? *rows
                                : static_cast<std::uint32_t>(width ? c.block.rows.size() / width
                                                                   : c.block.indicators.size() / (2 * c.columns.size()));
            if (!rows) c.block_error = rows.error();
        } catch (const std::exception& e) {
            // Nothing kept: the next fetch runs the statement again to its row.
            spdlog::error("database: job {} reading rows ahead failed: {}", job_->number, e.what());
            c.block_rows = 0;
            c.block_error.reset();
            c.has_row = false;
        }
        c.position = position;
        control_->cancel.store(false);
    }

    // Answers a fetch of `wanted` rows from row `target` with rows of the
    // block when it holds that row (continuing from the statement when the
    // block ends before `wanted`); none when it does not, and the block is
    // thrown away (the statement stands after it: a seek from there reads
    // as it would have without the block).
    std::optional<std::expected<std::uint32_t, SqlError>> from_block(Cursor& c, std::uint64_t target,
                                                                     std::uint32_t wanted) {
        const auto end = c.block_first + c.block_rows;
        const bool held = c.block_rows != 0 && target >= c.block_first && target < end;
        const auto skip = held ? static_cast<std::uint32_t>(target - c.block_first) : 0;
        const auto n = held ? std::min(wanted, c.block_rows - skip) : 0;
        // Rows after the block come from the statement only while it stands
        // right after the block (a count of the rows moves it to the end).
        const bool continues = c.block_error || (c.has_row ? c.stepped == end : c.done && c.count == end - 1);
        if (!held || faults_.extra_row() || (n < wanted && !continues)) {
            c.block_rows = 0;
            c.block_error.reset();
            return std::nullopt;
        }
        const auto width = static_cast<std::size_t>(row_width(c.columns));
        const auto indicators = 2 * c.columns.size();
        buffers_.clear();
        if (skip == 0 && n == c.block_rows) {
            std::swap(buffers_, c.block);
        } else {
            buffers_.rows.assign(c.block.rows.begin() + static_cast<std::ptrdiff_t>(skip * width),
                                 c.block.rows.begin() + static_cast<std::ptrdiff_t>((skip + n) * width));
            buffers_.indicators.assign(c.block.indicators.begin() + static_cast<std::ptrdiff_t>(skip * indicators),
                                       c.block.indicators.begin() + static_cast<std::ptrdiff_t>((skip + n) * indicators));
        }
        c.position = target + n - 1;
        if (skip + n < c.block_rows) return n;
        c.block_rows = 0;
        // As a fetch that reads the block's rows itself: the statement's
        // failure on the row after them fails this fetch.
        if (c.block_error) return std::unexpected(*std::exchange(c.block_error, std::nullopt));
        if (n == wanted) return n;
        return fill_rows(c, wanted, kReplyBudget, buffers_, n);
    }

    std::optional<wire::Bytes> fetch(const wire::Request& req, const Template& t) {
        if (!here().cursor) return error(req, t, sql_error(-501, "24501", "Cursor not open."));
        const auto wanted = fetch_count();
        auto scroll = scroll_param();
        if (!scroll) return answer(req, t, scroll.error());
        RunningRequest running(*control_);
        auto& c = *here().cursor;
        auto target = scroll_target(c, scroll->first, scroll->second);
        if (!target) return error(req, t, target.error());
        if (!*target) return answer(req, t, Status::end_of_data());
        auto served = from_block(c, **target, wanted);
        if (!served) {
            auto found = seek(c, **target);
            if (!found) return error(req, t, found.error());
            if (!*found) {
                c.position = c.count.value_or(0) + 1;
                return answer(req, t, Status::end_of_data());
            }
            served = fill_rows(c, wanted, kReplyBudget);
        }
        auto& count = *served;
        if (!count) return error(req, t, count.error());
        lock_current_row(c);
        // The next block is encoded while this reply travels (not for LOB
        // columns: locators are made only for rows a client receives; not
        // for a FOR UPDATE cursor, which locks the rows it reaches).
        if (c.has_row && c.block_rows == 0 && !faults_.extra_row() && !c.for_update &&
            std::ranges::none_of(c.columns, [](const Described& d) { return d.type.is_locator(); }))
            c.ahead_wanted = wanted;
        Status s;
        s.rows = static_cast<std::int32_t>(*count);
        return answer(req, t, s, [&](StatementReply& reply) {
            if (t.ors & ors::kResultData) add_rows(reply, c.columns, *count, true);
        });
    }

    // ---- execute

    void begin_unit_of_work() {
        if (commitment_ == 0 || unit_of_work_) return;
        unit_of_work_ = true;
    }

    // Each statement commits in SQLite as it ends; a unit of work's row
    // changes and the tables it makes and drops are logged so that a
    // rollback undoes them.
    Status finish_unit_of_work(bool commit) {
        unit_of_work_ = false;
        savepoints_.clear();
        state::UndoLog::release_read_locks(&undo_);
        if (commit) {
            undo_.commit(host_.state->db());
            return Status{};
        }
        if (auto r = undo_.undo(host_.state->db()); !r) {
            auto e = sqlite_error(r.error(), "");
            return Status::sql(e.sqlcode, e.sqlstate, e.message_id, e.text);
        }
        return Status{};
    }

    // A savepoint marks the unit of work's changes so far: ROLLBACK TO undoes
    // the changes after it (it stays, the later ones go), RELEASE forgets it
    // and the later ones. Setting one without commitment control, or naming
    // one the unit of work does not have, is SQL0880.
    Status savepoint(const Translated& s) {
        const auto& name = s.savepoint_name;
        auto named = [&] {
            if (name.empty()) return savepoints_.empty() ? savepoints_.end() : savepoints_.end() - 1;
            return std::ranges::find(savepoints_, name, &Savepoint::name);
        };
        auto missing = [&] {
            return failure(sql_error(-880, "3B001",
                                     fmt::format("Savepoint {} does not exist or is invalid in this context.",
                                                 name.empty() ? "*N" : name)));
        };
        switch (s.savepoint) {
            case SavepointAction::Set: {
                if (commitment_ == 0) return missing();
                auto it = named();
                if (it != savepoints_.end()) {
                    if (it->unique || s.savepoint_unique)
                        return failure(sql_error(-881, "3B501", fmt::format("Savepoint {} already exists.", name)));
                    savepoints_.erase(it);  // a savepoint of the same name moves to now
                }
                begin_unit_of_work();
                savepoints_.push_back(Savepoint{name, undo_.size(), s.savepoint_unique});
                return Status{};
            }
            case SavepointAction::Release: {
                auto it = named();
                if (it == savepoints_.end()) return missing();
                savepoints_.erase(it, savepoints_.end());
                return Status{};
            }
            case SavepointAction::RollbackTo: {
                auto it = named();
                if (it == savepoints_.end()) return missing();
                if (auto r = undo_.undo(host_.state->db(), it->mark); !r) {
                    auto e = sqlite_error(r.error(), "");
                    return Status::sql(e.sqlcode, e.sqlstate, e.message_id, e.text);
                }
                savepoints_.erase(it + 1, savepoints_.end());
                return Status{};
            }
        }
        return Status{};
    }

    std::optional<wire::Bytes> execute(const wire::Request& req, const Template& t) {
        if (!here().prepared) return answer(req, t, Status::request_error(-406, "No statement prepared."));
        RunningRequest running(*control_);
        auto& p = *here().prepared;
        switch (p.translated.kind) {
            case StatementKind::SetSchema:
                current_schema_ = p.translated.schema;
                return answer(req, t, Status{});
            case StatementKind::Commit:
                return answer(req, t, finish_unit_of_work(true));
            case StatementKind::Rollback:
                return answer(req, t, finish_unit_of_work(false));
            case StatementKind::Savepoint:
                return answer(req, t, savepoint(p.translated));
            case StatementKind::Ddl:
                return run_ddl(req, t);
            case StatementKind::Call:
                return call(req, t);
            default:
                break;
        }
        std::string sqlite = p.translated.sqlite;
        Cursor* positioned = nullptr;
        if (!p.current_of.empty()) {
            auto row = positioned_row(p.current_of, sqlite);
            if (!row) return error(req, t, row.error());
            positioned = row->first;
            sqlite += fmt::format(" WHERE rowid = {}", row->second);
            end_cursor_reads();
        }
        auto s = prepare_sqlite(sqlite, p.text);
        if (!s) return error(req, t, s.error());
        auto values = marker_values();
        if (!values) return error(req, t, values.error());
        begin_unit_of_work();
        // Each row of a batch is a statement of its own: a failing row ends
        // the batch, the rows before it stay done and are counted.
        std::int64_t changed = 0;
        const std::size_t batch = std::max<std::size_t>(values->rows.size(), 1);
        for (std::size_t row = 0; row < batch; ++row) {
            if (row < values->rows.size()) {
                const auto& v = values->rows[row];
                for (std::size_t i = 0; i < v.size(); ++i) bind(s->get(), static_cast<int>(i + 1), v[i]);
            }
            (void)host_.state->exec("SAVEPOINT dbstmt");
            const auto mark = undo_.size();
            int rc;
            std::optional<state::CheckingLocks::Row> blocked;
            {
                std::optional<state::RecordingChanges> recording;
                if (unit_of_work_) recording.emplace(undo_);
                state::CheckingLocks checking(undo_);
                while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
                }
                blocked = checking.blocked();
            }
            if (rc != SQLITE_DONE && blocked) {
                // A row another unit of work locks: the row's statement is
                // taken back and runs again once the lock is gone.
                sqlite3_reset(s->get());
                (void)host_.state->exec("ROLLBACK TO dbstmt; RELEASE dbstmt");
                undo_.truncate(mark);
                if (!wait_until(
                        [&] {
                            return !state::UndoLog::change_blocked(&undo_, blocked->table, blocked->row,
                                                                   blocked->insert);
                        },
                        *control_, host_.clock(), host_.state->limits().lock_wait,
                        [&] { return host_.state->stopping(); }))
                    return answer(req, t, failure(row_in_use(blocked->table), static_cast<std::int32_t>(changed)));
                --row;
                continue;
            }
            if (rc != SQLITE_DONE) {
                auto e = undo_.exceeded() ? sql_error(-904, "57011", "Resource limit exceeded.")
                                          : sqlite_error(sqlite3_errmsg(host_.state->db()), p.text);
                sqlite3_reset(s->get());
                (void)host_.state->exec("ROLLBACK TO dbstmt; RELEASE dbstmt");
                undo_.truncate(mark);
                return answer(req, t, failure(e, static_cast<std::int32_t>(changed)));
            }
            if (p.translated.kind == StatementKind::Change) changed += sqlite3_changes(host_.state->db());
            sqlite3_reset(s->get());
            // The unit of work's log of the row goes into the state with it.
            if (unit_of_work_) undo_.persist(host_.state->db());
            (void)host_.state->exec("RELEASE dbstmt");
        }
        // A cursor whose row a positioned DELETE took stands before the
        // next row, and holds no row.
        if (positioned && changed > 0 && p.positioned_delete && positioned->position > 0) {
            --positioned->position;
            positioned->row_lock.release();
        }
        Status st;
        st.rows = static_cast<std::int32_t>(std::min<std::int64_t>(changed, INT32_MAX));
        return answer(req, t, st);
    }

    // The row a positioned statement changes: the one the cursor named
    // `name` is on, of the data file `sqlite` changes.
    std::expected<std::pair<Cursor*, std::int64_t>, SqlError> positioned_row(const std::string& name,
                                                                             const std::string& sqlite) {
        Cursor* cursor = nullptr;
        for (auto& [handle, h] : handles_)
            if (h.cursor_name == name && h.cursor) cursor = &*h.cursor;
        if (!cursor) return std::unexpected(sql_error(-504, "34000", fmt::format("Cursor {} not declared.", name)));
        auto it = cursor->located.find(cursor->position);
        if (!cursor->for_update || it == cursor->located.end() ||
            sqlite.find(sql::quote_identifier(it->second.table)) == std::string::npos)
            return std::unexpected(
                sql_error(-508, "24504", fmt::format("Cursor {} not positioned on a locked row.", name)));
        return std::pair{cursor, it->second.row};
    }

    // The job's open cursors give up the reads they stand in (SQLite lets
    // a connection write only from the latest snapshot): each reads again
    // from its start up to the client's position at its next fetch.
    void end_cursor_reads() {
        for (auto& [handle, h] : handles_) {
            if (!h.cursor || !h.cursor->has_row) continue;
            auto& c = *h.cursor;
            sqlite3_reset(c.stmt.get());
            c.has_row = false;
            c.done = false;
            c.stepped = 0;
            c.count.reset();
            c.located.clear();
        }
    }

    std::optional<wire::Bytes> run_ddl(const wire::Request& req, const Template& t) {
        begin_unit_of_work();
        // Unqualified names of a DDL statement go to the current schema.
        auto saved = job_->current_library;
        if (current_schema_) job_->current_library = *current_schema_;
        std::optional<sql::SqlResult> ran;
        {
            // Under commitment control the tables made and dropped and their
            // catalog entries are part of the unit of work.
            std::optional<state::RecordingChanges> recording;
            if (unit_of_work_) recording.emplace(undo_);
            ran = sql::run_statement(host_, *job_, here().prepared->translated.sqlite);
        }
        const auto& r = *ran;
        job_->current_library = saved;
        if (r.ok) return answer(req, t, Status{});
        static const std::map<std::string, std::pair<int, std::string>> codes = {
            {"SQL0204", {-204, "42704"}}, {"SQL0601", {-601, "42710"}}, {"SQL0104", {-104, "42601"}},
            {"SQL0084", {-84, "42612"}},  {"SQL0206", {-206, "42703"}}, {"SQL0551", {-551, "42501"}},
            {"SQL0803", {-803, "23505"}}, {"SQL0407", {-407, "23502"}}, {"SQL0545", {-545, "23513"}},
            {"SQL0798", {-798, "428C9"}}, {"SQL0802", {-802, "22012"}}, {"SQL0406", {-406, "22003"}},
            {"SQL0904", {-904, "57011"}}, {"SQL0913", {-913, "57033"}}, {"SQL0952", {-952, "57014"}},
            {"SQL0612", {-612, "42711"}}, {"SQL0205", {-205, "42703"}}, {"SQL0602", {-602, "54008"}},
            {"SQL0603", {-603, "23515"}}};
        auto it = codes.find(r.message_id);
        auto [code, state] = it == codes.end() ? std::pair<int, std::string>{-901, "58004"} : it->second;
        auto e = sql_error(code, state, r.text);
        if (code == -104) e.position = 1;
        return error(req, t, e);
    }

    std::optional<wire::Bytes> call(const wire::Request& req, const Template& t) {
        auto& p = *here().prepared;
        const auto& proc = *p.procedure;
        auto values = marker_values();
        if (!values) return error(req, t, values.error());
        if (values->rows.size() > 1)
            return error(req, t, sql_error(-313, "07001", "A CALL takes one row of marker values."));
        const auto inputs = values->first();
        ProcedureCall c{host_, *job_, {}, {}};
        std::size_t marker = 0;
        for (std::size_t i = 0; i < proc.parameters.size(); ++i) {
            const auto& arg = p.translated.arguments[i];
            Argument a;
            if (arg.marker) {
                a = inputs[marker++];
                if (proc.parameters[i].direction == kOut) a = Argument{};
            } else {
                a.null = std::holds_alternative<std::monostate>(arg.literal.value);
                a.scalar = arg.literal;
                if (!a.null) {
                    auto type = parse_type(proc.parameters[i].type, type_context());
                    if (type) {
                        if (auto e = assign_constant(*type, a.scalar, proc.parameters[i].name); !e)
                            return error(req, t, e.error());
                    }
                }
            }
            c.arguments.push_back(std::move(a));
        }
        begin_unit_of_work();
        {
            // A procedure does what the host's commands and programs do.
            auto lock = host_.state->lock();
            if (auto r = proc.run(c); !r) return error(req, t, r.error());
        }
        here().call_result_sets = std::move(c.result_sets);
        here().cursor.reset();
        Status s;
        s.result_sets = static_cast<std::int32_t>(here().call_result_sets.size());
        if (s.result_sets > 0) {
            s = Status::sql(466, "0100C", "SQL0466", fmt::format("{} result sets are available.", s.result_sets));
            s.result_sets = static_cast<std::int32_t>(here().call_result_sets.size());
        }
        // Outputs of the markers, in marker order.
        std::vector<Argument> outputs;
        marker = 0;
        for (std::size_t i = 0; i < proc.parameters.size(); ++i)
            if (p.translated.arguments[i].marker) outputs.push_back(c.arguments[i]);
        bool any_output = false, any_array = false;
        for (const auto& m : p.markers) {
            any_output |= m.direction != kIn;
            any_array |= m.type.array;
        }
        auto reply_status = s;
        std::optional<SqlError> failure;
        wire::Bytes block;
        if (any_output && (t.ors & ors::kResultData)) {
            if (any_array) block = variable_outputs(p.markers, outputs);
            else if (auto r = plain_outputs(p.markers, outputs); r) block = std::move(*r);
            else failure = r.error();
        }
        if (failure) return error(req, t, *failure);
        return answer(req, t, reply_status, [&](StatementReply& reply) {
            if (block.empty()) return;
            std::uint16_t cp = any_array ? 0x3901 : form() == DescriptorForm::Original ? 0x3806 : 0x380E;
            reply.section(cp, block);
        });
    }

    // A constant argument assigned to its parameter's type, as the host
    // assigns it: a number into a numeric parameter must fit it (SQL0406), a
    // character constant must be a number (SQL0420).
    static std::expected<void, SqlError> assign_constant(const SqlType& type, BoundValue& v, const std::string& name) {
        bool integer = type.code == code::kSmallint || type.code == code::kInteger || type.code == code::kBigint;
        if (!integer) return {};
        auto out_of_range = [&] {
            return std::unexpected(
                sql_error(-406, "22003", fmt::format("Conversion error on assignment to column or variable {}.", name)));
        };
        std::int64_t lo = type.width == 2 ? INT16_MIN : type.width == 4 ? INT32_MIN : INT64_MIN;
        std::int64_t hi = type.width == 2 ? INT16_MAX : type.width == 4 ? INT32_MAX : INT64_MAX;
        if (auto* text = std::get_if<std::string>(&v.value)) {
            std::string_view s = *text;
            while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
            while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
            if (!s.empty() && s.front() == '+') s.remove_prefix(1);
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            bool digits = s.find_first_of("0123456789") != std::string_view::npos &&
                          s.find_first_not_of("-0123456789") == std::string_view::npos &&
                          s.find('-', 1) == std::string_view::npos;
            if (!digits || end != s.data() + s.size()) {
                if (digits) return out_of_range();
                return std::unexpected(sql_error(-420, "22018", "Value for cast argument not valid."));
            }
            if (ec == std::errc::result_out_of_range) return out_of_range();
            v.value = n;
        } else if (auto* real = std::get_if<double>(&v.value)) {
            if (!(*real >= static_cast<double>(lo) && *real < static_cast<double>(hi) + 1.0)) return out_of_range();
            v.value = static_cast<std::int64_t>(*real);
        }
        if (auto* n = std::get_if<std::int64_t>(&v.value); n && (*n < lo || *n > hi)) return out_of_range();
        return {};
    }

    static std::optional<Value> value_of(const Argument& a, const BoundValue& b, std::string& storage) {
        (void)a;
        Value v;
        std::visit(
            [&](const auto& x) {
                using V = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<V, std::int64_t>) {
                    v.kind = SQLITE_INTEGER;
                    v.integer = x;
                } else if constexpr (std::is_same_v<V, double>) {
                    v.kind = SQLITE_FLOAT;
                    v.real = x;
                } else if constexpr (std::is_same_v<V, std::string>) {
                    storage = x;
                    v.kind = SQLITE_TEXT;
                    v.text = storage;
                } else if constexpr (std::is_same_v<V, wire::Bytes>) {
                    storage.assign(x.begin(), x.end());
                    v.kind = SQLITE_BLOB;
                    v.text = storage;
                }
            },
            b.value);
        if (v.kind == SQLITE_NULL) return std::nullopt;
        return v;
    }

    std::expected<wire::Bytes, SqlError> plain_outputs(const std::vector<Described>& markers,
                                                       const std::vector<Argument>& outputs) {
        bool original = form() == DescriptorForm::Original;
        // The fields sent, by marker index: the markers, or with the
        // output knob the first output twice or the last one left out.
        std::vector<std::size_t> sent;
        for (std::size_t i = 0; i < markers.size(); ++i) sent.push_back(i);
        std::vector<std::size_t> output_fields;
        for (std::size_t i : sent)
            if (markers[i].direction != kIn) output_fields.push_back(i);
        if (!output_fields.empty() && faults_.call_outputs() == 1) sent.push_back(output_fields.front());
        if (!output_fields.empty() && faults_.call_outputs() == 2) sent.erase(sent.begin() + output_fields.back());
        std::size_t width = 0;
        for (std::size_t i : sent) width += markers[i].type.width;
        wire::Writer w;
        w.u32(1);
        w.u32(1);
        w.u16(static_cast<std::uint16_t>(sent.size()));
        w.u16(2);
        if (original) w.u16(static_cast<std::uint16_t>(width));
        else {
            w.u32(0);
            w.u32(static_cast<std::uint32_t>(width));
        }
        wire::Bytes row(width, 0);
        std::size_t at = 0;
        for (std::size_t i : sent) {
            const auto& m = markers[i];
            std::string storage;
            std::optional<Value> v;
            if (m.direction != kIn && !outputs[i].null) v = value_of(outputs[i], outputs[i].scalar, storage);
            w.u16(m.direction != kIn && !v ? 0xFFFF : 0);
            if (v) {
                if (auto r = write_field(m.type, *v, row.data() + at); !r)
                    return std::unexpected(sql_error(r.error().sqlcode, r.error().sqlstate, r.error().text));
            }
            at += m.type.width;
        }
        w.bytes(row);
        return w.take();
    }

    wire::Bytes variable_outputs(const std::vector<Described>& markers, const std::vector<Argument>& outputs) {
        wire::Writer entries, indicators, data;
        std::uint16_t count = 0;
        // The outputs sent, by marker index: with the output knob the first
        // one twice or the last one left out.
        std::vector<std::size_t> sent;
        for (std::size_t i = 0; i < markers.size(); ++i)
            if (markers[i].direction != kIn) sent.push_back(i);
        if (!sent.empty() && faults_.call_outputs() == 1) sent.push_back(sent.front());
        if (!sent.empty() && faults_.call_outputs() == 2) sent.pop_back();
        for (std::size_t i : sent) {
            const auto& m = markers[i];
            ++count;
            const auto& a = outputs[i];
            auto put = [&](const std::optional<BoundValue>& b) {
                std::string storage;
                std::optional<Value> v;
                if (b) v = value_of(a, *b, storage);
                indicators.u16(v ? 0 : 0xFFFF);
                wire::Bytes field(m.type.width, 0);
                if (v) (void)write_field(m.type, *v, field.data());
                data.bytes(field);
            };
            if (m.type.array) {
                if (a.null) {
                    entries.u16(0x9911);
                    entries.u16(0xFFFF);
                    continue;
                }
                entries.u16(0x9911);
                entries.u16(m.type.wire_code() & 0xFFFE);
                entries.u32(m.type.width);
                entries.u32(static_cast<std::uint32_t>(a.elements.size()));
                for (const auto& e : a.elements) put(e);
            } else {
                entries.u16(0x9912);
                entries.u16(m.type.wire_code() & 0xFFFE);
                entries.u32(m.type.width);
                put(a.null ? std::nullopt : std::optional<BoundValue>(a.scalar));
            }
        }
        wire::Writer w;
        w.u32(1);
        w.u16(count);
        w.bytes(entries.buffer());
        w.bytes(indicators.buffer());
        w.bytes(data.buffer());
        return w.take();
    }

    // ---- LOBs, cancel

    std::optional<wire::Bytes> retrieve_lob(const wire::Request& req, const Template& t) {
        auto locator = u32_param(0x3818);
        auto size = u32_param(0x3819);
        auto offset = u32_param(0x381A).value_or(0);
        if (!locator || !size) return answer(req, t, Status::request_error(-407, "Locator request not valid."));
        auto it = locators_.find(*locator);
        if (it == locators_.end()) return error(req, t, sql_error(-423, "0F001", "Locator value not valid."));
        const auto& lob = it->second;
        std::uint64_t length = lob.bytes.size() / lob.unit;
        std::uint64_t from = std::min<std::uint64_t>(offset, length);
        std::uint64_t count = std::min<std::uint64_t>(*size, length - from);
        return answer(req, t, Status{}, [&](StatementReply& reply) {
            wire::Writer current;
            faults_.lob_length(current, length);
            reply.section(0x3810, current.buffer());
            wire::Writer data;
            data.u16(lob.ccsid);
            data.u32(faults_.lob_count(static_cast<std::uint32_t>(count)));
            data.bytes(wire::ByteView(lob.bytes).subspan(from * lob.unit, count * lob.unit));
            reply.section(0x380F, data.buffer());
        });
    }

    // 0x1817: part of a LOB value written through its locator: the locator
    // (0x3818), the length (0x3819) and start (0x381A, default 0) in
    // characters, the data (0x381D: CCSID, 4-byte byte length, bytes in
    // the locator's CCSID; a client sends its whole piece buffer, so the
    // item may hold more than the length, and the bytes past it are not
    // part of the value) and the truncation indicator (0x3822: 0xF0 the
    // value ends where the write ends, as a client's truncate or a rewrite
    // of the whole value asks; 0xF1 or none, what lies past the write is
    // kept). The value grows to hold what is written; it may not start past
    // its end nor grow past the LOB's length, and the values of a job's
    // locators together stay within 64 MiB.
    std::optional<wire::Bytes> write_lob(const wire::Request& req, const Template& t) {
        auto locator = u32_param(0x3818);
        auto size = u32_param(0x3819);
        auto offset = u32_param(0x381A).value_or(0);
        auto data = params_.find(0x381D);
        if (!locator || !size || data == params_.end())
            return answer(req, t, Status::request_error(-407, "Locator request not valid."));
        bool truncate = false;
        if (auto flag = params_.find(0x3822); flag != params_.end()) {
            if (flag->second.size() != 1 || (flag->second[0] != 0xF0 && flag->second[0] != 0xF1))
                return answer(req, t, Status::request_error(-401, "LOB truncation indicator not valid."));
            truncate = flag->second[0] == 0xF0;
        }
        auto it = locators_.find(*locator);
        if (it == locators_.end()) return error(req, t, sql_error(-423, "0F001", "Locator value not valid."));
        auto& lob = it->second;
        wire::Reader r(data->second);
        auto ccsid = r.u16(0);
        auto length = r.u32(2);
        if (!ccsid || !length || std::uint64_t{*length} + 6 > data->second.size() ||
            std::uint64_t{*length} != std::uint64_t{*size} * lob.unit)
            return answer(req, t, Status::request_error(-407, "LOB data and its length disagree."));
        // CCSID 0 and 65535 (the client's bytes as they are) mean the
        // locator's own CCSID.
        if (*ccsid != lob.ccsid && *ccsid != 0 && *ccsid != kBinaryCcsid && lob.ccsid != kBinaryCcsid)
            return error(req, t,
                         sql_error(-332, "57017",
                                   fmt::format("Character conversion between CCSID {} and CCSID {} not valid.", *ccsid,
                                               lob.ccsid)));
        const std::uint64_t start = std::uint64_t{offset} * lob.unit;
        const std::uint64_t end = start + *length;
        if (start > lob.bytes.size())
            return answer(req, t, Status::request_error(-407, "LOB write starts past the value's end."));
        if (end > lob.max_bytes) return error(req, t, sql_error(-302, "22001", "Value too long for the LOB."));
        std::uint64_t held = 0;
        for (const auto& [id, other] : locators_) held += other.bytes.size();
        if (end > lob.bytes.size() && held + (end - lob.bytes.size()) > kMaxWrittenLobBytes)
            return error(req, t, sql_error(-904, "57011", "Resource limit exceeded: LOB storage of the job."));
        if (end > lob.bytes.size() || truncate) lob.bytes.resize(end);
        auto bytes = data->second.subspan(6, *length);
        std::copy(bytes.begin(), bytes.end(), lob.bytes.begin() + static_cast<std::ptrdiff_t>(start));
        return answer(req, t, Status{});
    }

    std::optional<wire::Bytes> free_lob(const wire::Request& req, const Template& t) {
        auto locator = u32_param(0x3818);
        if (!locator || !locators_.erase(*locator))
            return error(req, t, sql_error(-423, "0F001", "Locator value not valid."));
        return answer(req, t, Status{});
    }

    std::optional<wire::Bytes> cancel(const wire::Request& req, const Template& t) {
        auto target = text_param(0x3826);
        if (!target || target->size() != 26)
            return answer(req, t, Status::request_error(-408, "Job identifier not valid."));
        if (faults_.cancel_late() || !request_cancel(*target))
            return answer(req, t, Status::request_error(-409, "The job runs no request to cancel."));
        spdlog::info("database: job {} cancels the request of {}", job_->number, *target);
        return answer(req, t, Status{});
    }

    // ---- native database requests (0xE005)

    // 0x3813: the CCSID of the names (2 bytes; 0: the job's), an entry count
    // (2 bytes), then per entry an indicator byte ('C' the current library,
    // 'L' a library of the list, in that CCSID), a length (2 bytes) and the
    // name. The 'L' entries, in order, become the user part of the library
    // list. Names the host does not know are left out and reported (CPF2110)
    // after the others are set.
    std::optional<wire::Bytes> add_library_list(const wire::Request& req, const Template& t) {
        auto it = params_.find(cp::kLibraryList);
        if (it == params_.end()) return answer(req, t, Status::request_error(-401, "Library list missing."));
        wire::Reader r(it->second);
        auto sent_ccsid = r.u16(0);
        auto count = r.u16(2);
        if (!sent_ccsid || !count || *count > state::kMaxLibraryListEntries + 1)
            return answer(req, t, Status::request_error(-401, "Library list count not valid."));
        const std::uint16_t ccsid = *sent_ccsid ? *sent_ccsid : static_cast<std::uint16_t>(job_->ccsid);
        if (!wire::ccsid_supported(ccsid))
            return answer(req, t, Status::request_error(-189, fmt::format("CCSID {} not valid.", ccsid)));
        auto letter = [&](char c) {
            auto b = wire::encode(std::string(1, c), ccsid);
            return b && b->size() == 1 ? (*b)[0] : std::uint8_t{0};
        };
        const std::uint8_t current_mark = letter('C'), list_mark = letter('L');
        std::optional<std::string> current;
        std::vector<std::string> list;
        std::size_t at = 4;
        for (std::uint16_t i = 0; i < *count; ++i) {
            auto indicator = r.u8(at);
            auto length = r.u16(at + 1);
            if (!indicator || !length || *length == 0 || *length > 10)
                return answer(req, t, Status::request_error(-401, "Library list entry not valid."));
            auto name_bytes = r.bytes(at + 3, *length);
            if (!name_bytes) return answer(req, t, Status::request_error(-401, "Library list entry cut short."));
            at += 3u + *length;
            auto name = wire::decode(*name_bytes, ccsid);
            if (!name) return answer(req, t, Status::request_error(-401, "Library name not convertible."));
            while (!name->empty() && name->back() == ' ') name->pop_back();
            std::ranges::transform(*name, name->begin(), [](char c) {
                return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            });
            if (*indicator == current_mark) current = *name;
            else if (*indicator == list_mark) list.push_back(*name);
            else return answer(req, t, Status::request_error(-401, "Library list indicator not valid."));
        }
        if (at != it->second.size())
            return answer(req, t, Status::request_error(-401, "Library list longer than its entries."));
        std::vector<std::string> missing;
        auto known = [&](const std::string& lib) {
            if (host_.state->library_exists(job_->resolve_library(lib))) return true;
            missing.push_back(lib);
            return false;
        };
        std::vector<std::string> user_part;
        for (const auto& lib : list)
            if (known(lib) && std::ranges::find(user_part, lib) == user_part.end()) user_part.push_back(lib);
        job_->library_list = std::move(user_part);
        if (current && known(*current)) job_->current_library = *current;
        if (missing.empty()) return answer(req, t, Status{});
        Status s = Status::sql(-204, "42704", "CPF2110", fmt::format("Library {} not found.", missing.front()));
        return answer(req, t, s);
    }

    Host& host_;
    net::Connection& conn_;
    const config::DatabaseServer& cfg_;
    std::optional<auth::Seed> client_seed_, server_seed_;
    std::shared_ptr<state::Job> job_;
    std::string job_identifier_;
    std::shared_ptr<JobControl> control_;
    std::map<std::uint16_t, wire::ByteView> params_;
    SessionFaults faults_;
    std::uint16_t naming_ = 0;
    std::uint16_t commitment_ = 0;
    std::set<std::uint32_t> unsupported_logged_;  // server id << 16 | request id
    // The held rows whose committed values the open of a query looked at last.
    std::set<std::pair<std::string, std::int64_t>> committed_rows_looked_at_;
    bool extended_profile_ = false;
    std::optional<std::string> current_schema_;
    // Statements by RPB handle (template bytes 14-15) and the marker formats
    // a client sent by descriptor handle (bytes 16-17).
    std::map<std::uint16_t, StatementHandle> handles_;
    std::map<std::uint16_t, ClientFormat> client_formats_;
    std::uint16_t rpb_now_ = 0;            // the RPB of the request being served
    std::uint16_t marker_descriptor_ = 0;  // and the marker descriptor it names
    std::map<std::uint32_t, Lob> locators_;
    std::uint32_t next_locator_ = 0;
    bool unit_of_work_ = false;
    state::UndoLog undo_;
    // The savepoints of the unit of work, oldest first, each with the size of
    // the undo log when it was set.
    struct Savepoint {
        std::string name;
        std::size_t mark = 0;
        bool unique = false;
    };
    std::vector<Savepoint> savepoints_;
    // The status of each RPB's last request with a return code other than 0.
    std::map<std::uint16_t, Status> last_failure_;
    // The parameters of the current compressed request, expanded.
    wire::Bytes expanded_;
    std::uint16_t client_ccsid_ = 0;
    // Reused by every fetch: no allocation per row once they have grown.
    RowBuffers buffers_;
};

asio::awaitable<void> serve(Host& host, net::Connection& conn) {
    DatabaseJob job(host, conn);
    co_await job.serve();
}

const ServerRegistrar registrar{ServerDef{"database", serve}};

}  // namespace
}  // namespace hostsim::database
