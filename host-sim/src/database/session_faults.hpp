#pragma once
// Fault knobs of the database server, one per reply check a client makes:
// taken once per request (for its reply point) and applied while the reply
// is built or to the finished bytes. Knobs and their values are listed in
// host-sim/README.md.

#include "host-sim/src/database/replies.hpp"
#include "host-sim/src/faults/faults.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hostsim::database {

class SessionFaults {
public:
    static SessionFaults take(faults::FaultBoard& board, std::string_view server, std::string_view point);

    // Status knobs: contradictory SQLCODE/SQLSTATE, the ended-transaction flag.
    void status(Status& s) const;
    // Header, template and section knobs on the finished reply.
    void finish(wire::Bytes& reply, std::uint16_t ccsid) const;

    std::string functional_level(std::string level) const;
    std::string job_identifier(std::string id) const;
    void attributes(wire::Bytes& block) const;

    // Adds a data format section (and, with a descriptor knob, a conflicting one).
    void descriptor(StatementReply& reply, std::uint16_t cp, wire::Bytes bytes, const std::vector<Described>& fields,
                    std::uint16_t ccsid, bool markers) const;
    std::uint32_t row_count(std::uint32_t n) const;
    std::uint32_t row_size(std::uint32_t n) const;
    void indicators(wire::Bytes& indicators) const;
    bool extra_row() const { return extra_row_.has_value(); }
    void lob_length(wire::Writer& w, std::uint64_t length) const;
    std::uint32_t lob_count(std::uint32_t n) const;
    // The refusal a request is answered with before it runs (the request
    // does nothing), if a refusal knob is set.
    std::optional<Status> refusal_before() const;
    // Whether a cancel is answered as one that came after its request ended.
    bool cancel_late() const { return cancel_late_.has_value(); }
    // Array markers described without a maximum cardinality.
    void markers(std::vector<Described>& fields) const;
    // How a CALL's output data misnames its outputs: 0 as described, 1 the
    // first output sent twice, 2 the last output left out.
    int call_outputs() const { return call_outputs_ ? static_cast<int>(*call_outputs_) : 0; }
    // How long the request waits before it runs, in milliseconds of the
    // host's clock (0: until cancelled), when the slow-statement knob is set.
    std::optional<std::int64_t> slow() const { return slow_; }

private:
    std::optional<std::int64_t> correlation_, template_, ors_handle_, function_, compressed_, section_, short_sqlca_,
        frame_size_, padding_, sqlstate_, ended_, attribute_, descriptor_, row_count_, row_size_, indicator_,
        extra_row_, lob_length_, lob_count_, return_code_, end_of_data_, warning_, affected_rows_, result_sets_,
        refuse_, refuse_after_, cancel_late_, no_cardinality_, call_outputs_, slow_;
};

}  // namespace hostsim::database
