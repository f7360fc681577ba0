#pragma once
// Where the SDK services deliver their events ("application://terminal",
// "application://process"): the shell's main web view. A sink holds at most a
// fixed number of events on their way to the web view; `emit` waits for room
// (the caller is a dedicated reader thread or a blocking job), so a producer
// that outruns the web view is slowed down instead of growing a queue.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quovanta::app {
class Application;
}

namespace quovanta::sdk {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Delivers one event; false when the events can no longer be delivered
    // (the window system has gone). Blocking; any thread.
    virtual bool emit(std::string_view event, std::string payload_json) = 0;
    // From now on every emit fails at once (its owner is going away); a
    // waiting one is released.
    virtual void close() {}
};

// The events that may be on their way to the web view at once.
inline constexpr std::size_t kEventsInFlight = 64;

// The program's sink: each event posted to the UI thread and emitted to the
// web views labelled "main".
std::shared_ptr<EventSink> main_view_events(app::Application& app, std::size_t in_flight = kEventsInFlight);

// The JSON array of numbers 0 to 255 that carries bytes in an event.
void append_byte_array(std::string& out, std::string_view bytes);

}  // namespace quovanta::sdk
