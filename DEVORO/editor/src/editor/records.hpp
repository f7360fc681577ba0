#pragma once
// The records of the SQL editor protocol: one request per line of the SQL
// pipe, the document snapshot of a completion, the statement record of a run,
// parameter inputs with their tagged values, and the version probe. Readers
// give the whole record or a failure, never a part; the failure's text stays
// inside the session (callers answer with a status word of their own).

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devoro::text {
class JsonCursor;
}

namespace devoro::editor {

using text::JsonCursor;

// Records nest at most this deep, the outermost object counted as the first.
inline constexpr std::size_t kMaxRecordDepth = 127;

struct ReadError {
    std::string message;
};
template <class T>
using ReadResult = std::expected<T, ReadError>;

struct PositionDto {
    std::uint32_t line = 0;
    // Counted in UTF-16 code units.
    std::uint32_t character = 0;
    friend bool operator==(const PositionDto&, const PositionDto&) = default;
};

struct RangeDto {
    PositionDto start;
    PositionDto end;
    friend bool operator==(const RangeDto&, const RangeDto&) = default;
};

struct StampDto {
    std::string documentId;
    std::string documentRevision;
    std::string requestId;
    std::string contextId;
    std::string contextRevision;
    PositionDto cursor;
    friend bool operator==(const StampDto&, const StampDto&) = default;
};

enum class Trigger : std::uint8_t { manual, space, dot };

struct SnapshotDto {
    std::uint32_t version = 0;
    StampDto stamp;
    std::string text;
    Trigger trigger = Trigger::manual;
    friend bool operator==(const SnapshotDto&, const SnapshotDto&) = default;
};

struct StatementDto {
    std::uint32_t version = 0;
    StampDto stamp;
    std::string text;
    // Absent: the stamp's cursor alone places the run.
    std::optional<RangeDto> selection;
    friend bool operator==(const StatementDto&, const StatementDto&) = default;
};

// One parameter input: the marker's position and its tagged value's raw text.
struct Input {
    std::uint16_t ordinal = 0;
    std::string value;
    friend bool operator==(const Input&, const Input&) = default;
};

// The members of a tagged value, each kept as raw JSON text.
struct ValueFields {
    std::string type;
    std::optional<std::string> value;
    std::optional<std::string> encoding;
};

enum class RequestType : std::uint8_t {
    open,
    complete,
    run,
    cancel,
    parameters,
    commit,
    rollback,
    transaction_state,
    ping,
    close,
};
std::string_view to_string(RequestType type);

enum class Mode : std::uint8_t { normal, manual };

struct Request {
    std::uint32_t version = 0;
    std::int32_t seq = 0;
    RequestType type = RequestType::ping;
    // Raw JSON text, read later by the operation that takes it.
    std::optional<std::string> snapshot;
    std::optional<std::string> runId;
    std::optional<std::int32_t> runSeq;
    std::optional<std::uint64_t> index;
    std::optional<std::string> challengeId;
    std::optional<std::vector<Input>> inputs;
    std::optional<Mode> mode;
    std::optional<std::uint32_t> valueProfile;
};

// The readers of a JSON text; after the record only white space may follow.
ReadResult<Request> read_request(std::string_view frame);
ReadResult<SnapshotDto> read_snapshot_dto(std::string_view text);
ReadResult<StatementDto> read_statement_dto(std::string_view text);
// The snapshot of a completion from a value already read as JSON.
ReadResult<SnapshotDto> read_snapshot_dto(const boost::json::value& value);
// Only the `version` of a record; other members are passed over unread.
ReadResult<std::uint32_t> read_version_probe(std::string_view text);
ReadResult<Input> read_input(std::string_view text);
// A request's `inputs` array at the cursor, element by element as parameter
// inputs; the first failing element's error ends it ("invalid request" for a
// list that is not an array).
ReadResult<std::vector<Input>> read_parameter_inputs(JsonCursor& cursor);
ReadResult<ValueFields> read_value_fields(std::string_view text);

}  // namespace devoro::editor
