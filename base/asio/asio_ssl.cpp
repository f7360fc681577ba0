// Asio's TLS layer's compiled code (its OpenSSL engine, context and error
// category), once for the whole build, like asio.cpp. A source of its own, so
// that only programs that use TLS take it (and OpenSSL's TLS library) from
// the archive.
#include <boost/asio/ssl/impl/src.hpp>
