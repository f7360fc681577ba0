#include "base/async/deadline.hpp"

namespace base::async {

BoxedError timed_out_error(std::string message) { return box<IoError>(IoErrorKind::TimedOut, std::move(message)); }

}  // namespace base::async
