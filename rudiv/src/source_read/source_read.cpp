/*
 * Builds the errors that end a source read without a value, each a base::IoError whose kind
 * differs from the others, so deadline, cancellation, repeated collection and lost producer stay
 * distinguishable.
 */
#include "rudiv/src/source_read/source_read.hpp"

namespace rudiv::source_read {

zezuz::ZezuzError deadline_exceeded_error(std::string message) {
    return zezuz::error::with_category(zezuz::ErrorCategory::Connection,
                                       base::IoError(base::IoErrorKind::TimedOut, std::move(message)));
}

zezuz::ZezuzError read_cancelled_error() {
    return zezuz::error::from_io_error(base::IoError(base::IoErrorKind::Interrupted, "source read was cancelled"));
}

zezuz::ZezuzError outcome_consumed_error() {
    return zezuz::error::from_io_error(
        base::IoError(base::IoErrorKind::InvalidInput, "source read outcome has already been consumed"));
}

// SourceRead::outcome() returns this when joining the producer yields no result, hence category
// Unknown.
zezuz::ZezuzError producer_terminated_error() {
    return zezuz::error::with_category(
        zezuz::ErrorCategory::Unknown,
        base::IoError(base::IoErrorKind::Other, "source read producer terminated; remote outcome is unknown"));
}

}  // namespace rudiv::source_read
