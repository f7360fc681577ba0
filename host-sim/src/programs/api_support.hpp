#pragma once
// What the host's list and retrieve APIs share: reading their name
// parameters, resolving qualified names for the calling job, host dates,
// text fields in the job CCSID, the error-code parameter and the fault knobs
// that make an API answer like a broken host.

#include "host-sim/src/programs/registry.hpp"
#include "host-sim/src/state/job.hpp"
#include "host-sim/src/state/state.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace hostsim::programs {

// A name field of a parameter: QSYS names travel as invariant CCSID 37
// bytes whatever the job CCSID, so "#" stays "#" for a CCSID 277 job (which
// shows it as "Æ"). Upper-cased, trailing blanks removed.
std::string name_param(const ProgramCall& call, std::size_t index, std::size_t offset, std::size_t length);

// CYYMMDDHHMMSS, the host's form of a date and time.
std::string host_timestamp(std::int64_t seconds);

// Byte images of fields: a QSYS name in CCSID 37, a text in the job CCSID
// (characters the CCSID cannot hold become its substitute), both blank padded.
wire::Bytes name_bytes(std::string_view name, std::size_t width);
wire::Bytes text_bytes(std::string_view text, std::size_t width, std::uint32_t ccsid);

// A fixed-layout structure built in memory before it goes to a receiver.
class Structure {
public:
    explicit Structure(std::size_t size, std::uint32_t ccsid) : data_(size, 0), ccsid_(ccsid) {}
    void u32(std::size_t at, std::uint32_t v);
    void u16(std::size_t at, std::uint16_t v);
    void name(std::size_t at, std::size_t width, std::string_view v) { bytes(at, name_bytes(v, width)); }
    void text(std::size_t at, std::size_t width, std::string_view v) { bytes(at, text_bytes(v, width, ccsid_)); }
    void bytes(std::size_t at, wire::ByteView v);
    void blanks(std::size_t at, std::size_t width);
    wire::Bytes& data() { return data_; }

private:
    wire::Bytes data_;
    std::uint32_t ccsid_;
};

// Copies as much of `image` as the receiver (its max length and the caller's
// declared receiver length) holds.
void fill_receiver(ProgramCall& call, std::size_t receiver, std::int64_t declared_length, wire::ByteView image);

// Completes a successful call: an error code with room reports no error.
bool succeed(ProgramCall& call, std::optional<std::size_t> error_param);
// Fails the call with a host message: into the error code when it has room,
// else as an escape message.
bool api_error(ProgramCall& call, std::optional<std::size_t> error_param, const std::string& id,
               const std::string& text, const std::string& data = {});

// The receiver length of a retrieve API in format `format`: the declared
// length when it is 8 or more and the receiver holds it and the format
// parameter names that format; otherwise the call fails (CPF3C24, CPF3C21)
// and the unexpected value is the handler's result.
std::expected<std::int32_t, bool> checked_receiver(ProgramCall& call, std::size_t receiver, std::size_t length,
                                                   std::size_t format_param, std::string_view format,
                                                   std::optional<std::size_t> error);

// The error-code parameter when the caller passed one.
std::optional<std::size_t> error_param(const ProgramCall& call, std::size_t index);

// Fault knobs of the host APIs, matched on server "command" with the
// program name as the request point.
std::optional<std::int64_t> api_fault(ProgramCall& call, std::string_view program, std::string_view fault);
// The "api-exception" knob: the message id "CPF" + 4 hex digits of its
// value, or `fallback` when the value is absent.
std::optional<std::string> api_exception(ProgramCall& call, std::string_view program, std::string_view fallback);

// A qualified object name of a parameter resolved for the job: the library
// key that holds it, *LIBL and *CURLIB through the job's library list.
struct Located {
    std::string library;  // library key
    std::string name;
};
std::optional<std::string> locate_object(ProgramCall& call, const std::string& library, const std::string& name,
                                         const std::string& type);

// Whether another job holds a lock on the object (or member) that keeps
// this job from reading it (*EXCL).
bool locked_by_other_job(ProgramCall& call, const std::string& library, const std::string& name,
                         const std::string& type, const std::string& member = {});

// The user-facing spelling of a library key (QTEMP for a job's own).
std::string shown_library(const std::string& key);

}  // namespace hostsim::programs
