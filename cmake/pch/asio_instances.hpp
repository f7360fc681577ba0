// Asio's and Boost's templates that nearly every source instantiates for the
// same arguments (the coroutine machinery over any_io_executor, its
// completion handlers and function wrappers, the exceptions Asio throws):
// declared here as instantiated elsewhere, and instantiated once, in
// base_asio (base/asio/instances.cpp). Without it every unity batch that uses
// coroutines compiled and emitted its own copy of each.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/bad_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/throw_exception.hpp>

#include <functional>
#include <new>

namespace qv_shared_instances {
// The time traits of steady_timer, the timer of every clock and deadline.
using SteadyTraits =
    boost::asio::detail::chrono_time_traits<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>>;
using SteadyQueue = boost::asio::detail::timer_queue<SteadyTraits>;
}  // namespace qv_shared_instances

// One list serves both the declarations and the definitions, because `how` is pasted in front of
// each entry. With `extern template` the fifth entry becomes `extern template class
// boost::asio::awaitable<void, ...>;`, and with plain `template` the same text instantiates it.
// Instantiating a class does not cover its member templates, so functions such as `complete`,
// `execute` and `schedule_timer` have entries of their own. Their signatures must match Asio's
// declarations exactly, or the build fails. Many names are from Asio's `detail` namespace, which
// may change with a Boost upgrade, and `epoll_reactor` ties the list to Linux's epoll backend.
// Names are fully qualified, and each entry carries its own semicolon.
#define QV_SHARED_ASIO_INSTANCES(how)                                                                                 \
    how class boost::asio::detail::awaitable_thread<boost::asio::any_io_executor>;                                   \
    how class boost::asio::detail::awaitable_frame_base<boost::asio::any_io_executor>;                               \
    how class boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>;                                  \
    how class boost::asio::detail::awaitable_handler<boost::asio::any_io_executor, boost::system::error_code>;       \
    how class boost::asio::awaitable<void, boost::asio::any_io_executor>;                                            \
    how class boost::asio::awaitable<bool, boost::asio::any_io_executor>;                                            \
    how class boost::asio::detail::executor_op<boost::asio::detail::executor_function, std::allocator<void>,         \
                                               boost::asio::detail::scheduler_operation>;                            \
    how class boost::asio::detail::executor_op<boost::asio::detail::executor_function_view, std::allocator<void>,    \
                                               boost::asio::detail::scheduler_operation>;                            \
    how void boost::asio::detail::executor_function::complete<                                                       \
        boost::asio::detail::binder0<boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>>,          \
        std::allocator<void>>(boost::asio::detail::executor_function::impl_base*, bool);                             \
    how void boost::asio::detail::executor_function::complete<                                                       \
        boost::asio::detail::work_dispatcher<boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>,   \
                                             boost::asio::any_io_executor, void>,                                    \
        std::allocator<void>>(boost::asio::detail::executor_function::impl_base*, bool);                             \
    how void boost::asio::detail::executor_function_view::complete<                                                  \
        boost::asio::detail::binder0<boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>>>(void*);  \
    how void boost::asio::detail::executor_function_view::complete<                                                  \
        boost::asio::detail::work_dispatcher<boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>,   \
                                             boost::asio::any_io_executor, void>>(void*);                            \
    how void boost::asio::io_context::basic_executor_type<std::allocator<void>, 0>::execute<                         \
        boost::asio::detail::executor_function>(boost::asio::detail::executor_function&&) const;                     \
    how void boost::asio::io_context::basic_executor_type<std::allocator<void>, 4>::execute<                         \
        boost::asio::detail::executor_function>(boost::asio::detail::executor_function&&) const;                     \
    how void boost::asio::io_context::basic_executor_type<std::allocator<void>, 0>::execute<                         \
        boost::asio::detail::executor_function_view&>(boost::asio::detail::executor_function_view&) const;           \
    how void boost::asio::io_context::basic_executor_type<std::allocator<void>, 4>::execute<                         \
        boost::asio::detail::executor_function_view&>(boost::asio::detail::executor_function_view&) const;           \
    how void boost::asio::detail::any_completion_handler_call_fn<void(boost::system::error_code)>::impl<            \
        boost::asio::detail::awaitable_handler<boost::asio::any_io_executor, boost::system::error_code>>(           \
        boost::asio::detail::any_completion_handler_impl_base*, boost::system::error_code);                          \
    how boost::asio::any_completion_executor boost::asio::detail::any_completion_handler_executor_fn::impl<         \
        boost::asio::detail::awaitable_handler<boost::asio::any_io_executor, boost::system::error_code>>(           \
        boost::asio::detail::any_completion_handler_impl_base*, const boost::asio::any_completion_executor&);        \
    how void* boost::asio::detail::any_completion_handler_allocate_fn::impl<                                         \
        boost::asio::detail::awaitable_handler<boost::asio::any_io_executor, boost::system::error_code>>(           \
        boost::asio::detail::any_completion_handler_impl_base*, std::size_t, std::size_t);                           \
    how void boost::asio::detail::any_completion_handler_destroy_fn::impl<                                           \
        boost::asio::detail::awaitable_handler<boost::asio::any_io_executor, boost::system::error_code>>(           \
        boost::asio::detail::any_completion_handler_impl_base*);                                                      \
    how struct boost::asio::detail::executor_function::impl<                                                         \
        boost::asio::detail::binder0<boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>>,          \
        std::allocator<void>>;                                                                                       \
    how struct boost::asio::detail::executor_function::impl<                                                         \
        boost::asio::detail::work_dispatcher<boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>,   \
                                             boost::asio::any_io_executor, void>,                                    \
        std::allocator<void>>;                                                                                       \
    how void* boost::asio::detail::thread_info_base::allocate<                                                       \
        boost::asio::detail::thread_info_base::executor_function_tag>(                                               \
        boost::asio::detail::thread_info_base::executor_function_tag, boost::asio::detail::thread_info_base*,        \
        std::size_t, std::size_t);                                                                                   \
    how void* boost::asio::detail::thread_info_base::allocate<boost::asio::detail::thread_info_base::default_tag>(   \
        boost::asio::detail::thread_info_base::default_tag, boost::asio::detail::thread_info_base*, std::size_t,      \
        std::size_t);                                                                                                \
    how class boost::asio::detail::timer_queue<qv_shared_instances::SteadyTraits>;                                   \
    how void boost::asio::detail::epoll_reactor::schedule_timer<qv_shared_instances::SteadyTraits>(                  \
        qv_shared_instances::SteadyQueue&, const qv_shared_instances::SteadyTraits::time_type&,                      \
        qv_shared_instances::SteadyQueue::per_timer_data&, boost::asio::detail::wait_op*);                           \
    how std::size_t boost::asio::detail::epoll_reactor::cancel_timer<qv_shared_instances::SteadyTraits>(             \
        qv_shared_instances::SteadyQueue&, qv_shared_instances::SteadyQueue::per_timer_data&, std::size_t);          \
    how void boost::asio::detail::epoll_reactor::cancel_timer_by_key<qv_shared_instances::SteadyTraits>(             \
        qv_shared_instances::SteadyQueue&, qv_shared_instances::SteadyQueue::per_timer_data*, void*);                \
    how void boost::asio::detail::epoll_reactor::move_timer<qv_shared_instances::SteadyTraits>(                      \
        qv_shared_instances::SteadyQueue&, qv_shared_instances::SteadyQueue::per_timer_data&,                        \
        qv_shared_instances::SteadyQueue::per_timer_data&);                                                          \
    how class boost::wrapexcept<std::bad_alloc>;                                                                     \
    how class boost::wrapexcept<boost::asio::execution::bad_executor>;                                               \
    how class boost::wrapexcept<std::bad_function_call>;

// From here on the compiler may still inline these functions but does not emit its own copies, so
// a program that needs one must link the object that defines it, or the linker reports an
// undefined symbol. The expansion has to stay at global scope, since an explicit instantiation
// must stand in a namespace enclosing its template, and after the includes and aliases it names.
// In a source that also instantiates the list with plain `template`, that use must come after this
// line, and only one source in a program may do so. The last entry ends in a semicolon, so none
// follows the call.
QV_SHARED_ASIO_INSTANCES(extern template)
