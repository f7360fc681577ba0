// Asio's own compiled code (its schedulers, reactors, socket and descriptor
// operations, error categories), once for the whole build: every source is
// compiled with BOOST_ASIO_SEPARATE_COMPILATION (top-level CMakeLists.txt), so
// Asio's headers only declare these functions. Header-only, every unity batch
// compiled and emitted its own copy of them.
#include <boost/asio/impl/src.hpp>
