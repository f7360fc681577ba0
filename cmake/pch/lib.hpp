// Headers precompiled for every library and test: the standard library, fmt,
// spdlog, Boost.System/JSON and the Asio coroutine core. Only third-party and
// standard headers belong here; changing this file rebuilds everything.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

// fmt's formatting core is compiled once, in the fmt library, which exports
// it. Without this declaration every source that formats (fmt::format,
// format_to, every log call) instantiated it anew, with the writers of every
// argument type (integers, floating point, strings); with it, host-sim's
// largest batch took 7% less CPU time. The library is the one these headers
// come from, so the code that runs is the same.
// The library is built by g++, and clang names this instantiation otherwise
// (the std::is_same<...>::value in its argument type): a clang source that
// relied on the library's copy would find none when linked, so clang's
// sources (the fuzz build) instantiate it themselves.
#if !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, string_view,
                                      basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

// Read by a third to two thirds of the compile steps, through base/async and
// the components' own headers: their parse took each of those steps 0.6-0.7 s
// of CPU time of its own; a step that reads none of them loads the larger
// header in about 0.5 s more (the few small programs' own sources).
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <future>
#include <list>
#include <numeric>
#include <random>
#include <semaphore>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "asio_instances.hpp"
