// The one instantiation of the templates cmake/pch/asio_instances.hpp declares
// (the precompiled header every source reads declares them instantiated
// here).
#include "../../cmake/pch/asio_instances.hpp"

QV_SHARED_ASIO_INSTANCES(template)
