#pragma once
// The native command step: every CL command, program call and listing of a
// transfer runs on its endpoint's command session through this one gate. The
// gate refuses at once when the session's flag is clear, clears it while the
// work runs under the command limit (600 s), and sets it again only when the
// request completed: its exchange ended with a reply, whatever the reply said.
// A time-out, a failure of the exchange itself or an abandoned step leaves the
// flag clear and closes the connection, so that the host ends the job and
// nothing more is sent on it.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "base/async/deadline.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/reports.hpp"

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace rudiv::transfer::native {

// "library-copy command transport is unusable" (Connection).
zezuz::error::ZezuzError command_transport_unusable();
// An I/O error of kind TimedOut carrying `text`, converted.
zezuz::error::ZezuzError timed_out(std::string text);

// Closes the command connection of an endpoint whose flag is clear.
void end_unusable_command_session(NativeEndpoint& endpoint);

namespace detail {
// Closes the connection when the step leaves with the flag clear, also when
// the step is abandoned.
struct CommandGate {
    NativeEndpoint& endpoint;
    ~CommandGate() { end_unusable_command_session(endpoint); }
};
}  // namespace detail

// Runs `make_op(session)` (an awaitable of a zezuz::Result) under the gate.
template <class MakeOp>
auto run_native_command(NativeEndpoint& endpoint, MakeOp make_op)
    -> base::async::Awaitable<typename std::invoke_result_t<MakeOp, qsys::CommandSession&>::value_type> {
    using ResultType = typename std::invoke_result_t<MakeOp, qsys::CommandSession&>::value_type;
    if (!endpoint.command_transport_usable || !endpoint.command) {
        co_return ResultType(std::unexpected(command_transport_unusable()));
    }
    endpoint.command_transport_usable = false;
    detail::CommandGate gate{endpoint};
    auto op = make_op(*endpoint.command);
    auto raced = co_await base::async::timeout(*endpoint.limits.clock, endpoint.limits.command, std::move(op));
    if (!raced) {
        co_return ResultType(std::unexpected(timed_out("library-copy native command timed out")));
    }
    // A request completed when its exchange ended: a reply (a command's with
    // any return code, an error the host reported for a call or a listing)
    // leaves the connection in step. An exchange cut short leaves it pending.
    if (raced->has_value() || !endpoint.command->channel.broken()) {
        endpoint.command_transport_usable = true;
    }
    co_return std::move(*raced);
}

// Runs one CL command, records it when a reply came and checks its return code.
base::async::Awaitable<zezuz::Result<void>> run_copy_command(NativeEndpoint& endpoint, std::string command,
                                                            OperationRecord& record);

// A clean-up command within the clean-up limit (5 s); a failure whose reply
// carries `tolerated_id` (the object was already gone) counts as success.
base::async::Awaitable<zezuz::Result<void>> run_cleanup_command(NativeEndpoint& endpoint, std::string command,
                                                               std::string_view tolerated_id, OperationRecord& record);

}  // namespace rudiv::transfer::native

namespace rudiv::transfer::restore {

// Every object of a library (the object list of *ALL), in list order; an
// empty library gives an empty list. Nothing is restored.
base::async::Awaitable<zezuz::Result<std::vector<qsys::ObjectListEntry>>> run_restore_command(NativeEndpoint& endpoint,
                                                                                              std::string library);

// The objects of a library: (name, "*TYPE") -> attribute.
base::async::Awaitable<zezuz::Result<std::map<ObjectKey, std::string>>> list_library_objects(NativeEndpoint& endpoint,
                                                                                            std::string library);

}  // namespace rudiv::transfer::restore
