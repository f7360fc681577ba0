#pragma once
// Turning a test's own I/O context by hand, for tests on a clock that moves
// only when told.

#include <boost/asio/io_context.hpp>

namespace turn_test {

// Runs what is ready on `io` until `done` holds; false when it does not
// within `rounds` rounds.
template <class F>
bool turn_until(boost::asio::io_context& io, F done, int rounds = 100000) {
    for (int i = 0; i < rounds; ++i) {
        if (done()) return true;
        if (io.stopped()) io.restart();
        io.poll();
    }
    return false;
}

// A few rounds of whatever is ready, for a check that nothing has happened.
inline void settle(boost::asio::io_context& io) {
    turn_until(io, [] { return false; }, 2000);
}

}  // namespace turn_test
