/*
 * Instantiates the watch templates for bool, the counterpart of the header's extern template
 * declarations.
 */
#include "base/async/watch.hpp"

namespace base::async {

namespace detail {
template struct WatchState<bool>;
}  // namespace detail
template class WatchReceiver<bool>;
template class WatchSender<bool>;
template std::pair<WatchSender<bool>, WatchReceiver<bool>> watch<bool>(bool);

}  // namespace base::async
