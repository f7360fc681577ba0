#pragma once
// The read-only inspections of a stop as one family: what is forgotten when
// the program runs again, whether a receipt of one of them is still in
// doubt, the answer of an inspection whose deadline passed (its slot dies
// for the rest of the stop and its late receipt is dropped when it comes),
// and the sending of an inspection request. Owner task only.

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include "base/async/core.hpp"
#include "base/secure_buffer.hpp"

#include <chrono>

namespace zoredidaruv::debugger::dap::native::runtime {

// Every wait for native work is bounded by 15 seconds from its admission.
inline constexpr auto kInspectionBudget = std::chrono::seconds(15);
TimePoint deadline_from_now(const NativeRuntimeState& state);

// One inspection request (class 2) over the native round trip.
base::async::Awaitable<Result<void>> send_inspection(NativeRuntimeState& state, std::uint32_t kind,
                                                     base::SecureBuffer payload);

// Forgets the values, references and monitors of the stop (not the work in
// flight, nor the waiting requests).
void clear_inspection_state(NativeRuntimeState& state);

// A Locals read, an evaluated page read or an evaluation whose receipt is being drained.
bool inspection_receipts_draining(const NativeRuntimeState& state);

// Answers every read-only inspection whose deadline passed and retires it;
// what is still overdue afterwards (a breakpoint write, a variable change
// already written, a start-up receipt) ends the session.
Messages expire_overdue_inspections(NativeRuntimeState& state);

// Answers every request still waiting for native work when the session
// ends on a failure (the host connection lost among them): nothing will
// answer them any more, and nothing of them is answered as done. An
// assignment is answered as not completed or verified.
Messages answer_open_work(NativeRuntimeState& state);

// Whether a Locals read retired by its deadline may still be answered. The
// channel admits one Locals receipt at a time, so no other Locals read is
// sent until that one has come (and been dropped).
bool expired_locals_receipt_outstanding(const NativeRuntimeState& state);

// Forgets the reads retired at the stop before, at a new stop: the host
// answers in order, so their receipts would have come before it. A Locals
// receipt is the exception: while it has not come, the channel still holds
// its one Locals allowance, and it is kept.
void forget_expired_receipts(NativeRuntimeState& state);

// Whether a receipt belongs to an inspection retired by its deadline; it
// is then dropped (and forgotten).
bool drop_expired_receipt(NativeRuntimeState& state, const protocol::NativeEvent& event);
// The receipts the host may still send for the reads and writes in flight
// and for the expired reads: what a cleanup taking the runtime over drops
// when they come.
std::vector<protocol::NativeEventKind> receipts_in_flight(const NativeRuntimeState& state);

}  // namespace zoredidaruv::debugger::dap::native::runtime
