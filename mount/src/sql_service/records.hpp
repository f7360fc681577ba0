#pragma once
// The records of the SQL pipe that the service reads or writes itself: the
// client's Hello, the greeting, language-server control records and their
// replies. Pure functions, no I/O.

#include "mount/src/sql_service/settings.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::sql_service {

struct Hello {
    std::uint32_t version = 0;
    std::string zizir_ur;
    std::string instance_id;
    std::uint32_t idle_timeout_minutes = 0;
};

// Reads a Hello: an object with exactly version, zizirUr, instanceId and
// idleTimeoutMinutes, or an array of those four values in that order. Only the
// shape is checked here.
std::optional<Hello> read_hello(std::string_view frame);

// Whether a Hello opens a session under these settings: version 1, the
// settings' zizirUr and instanceId byte for byte, 1 to 1440 minutes.
bool hello_is_accepted(const Hello& hello, const SqlPipeSettings& settings);

boost::json::object greeting(const SqlPipeSettings& settings, const Hello& hello, std::string_view owner_id);

// The longest control record.
inline constexpr std::size_t kControlBudget = 16'384;

enum class ControlOperation { Authorize, ReleaseDocument, Detach };

struct Control {
    std::uint32_t version = 0;
    std::string type;
    std::string request_id;
    ControlOperation operation = ControlOperation::Detach;
    std::optional<std::string> document_uri;
    std::optional<std::string> context_id;
    std::optional<std::string> context_revision;
};

// Reads a control record by its reading rules (members, types, at most
// 16,384 bytes); version, type and requestId values are checked by the caller.
std::optional<Control> read_control(std::string_view frame);

// The reply words of refused control records.
enum class ControlRefusal {
    InvalidRequest,
    Busy,
    TransactionNeedsRollback,
    ContextChanged,
    Unavailable,
    Limit,
    TransportUnavailable,
};
std::string_view reply_word(ControlRefusal refusal);
// Owner refusal codes 1-6 to reply words; every other code is "unavailable".
ControlRefusal refusal_for_owner_code(std::uint8_t code);

// The reply to a control record: `result` is {"ok":true,...} or a refusal.
boost::json::object control_reply(const SqlPipeSettings& settings, const std::optional<std::string>& request_id,
                                  boost::json::object result);
boost::json::object refused_result(ControlRefusal refusal);

}  // namespace voduzo::sql_service
