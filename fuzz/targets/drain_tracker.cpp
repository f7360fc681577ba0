// The drain tracker fed a subsystem's output: a ready line with an instance
// id, then any bytes with a drain under way; whatever comes, an outcome the
// tracker records is one of its own codes and counts no more receipts than
// lines it read.

#include "desktop/src/system/subsystem/drain.hpp"
#include "fuzz/support/check.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace sys = quovanta::system;
    sys::DrainTracker tracker("s");
    tracker.feed(R"({"event":"ready","instanceId":"4f6c1f1a-6d2e-4b9a-8c1d-0a1b2c3d4e5f","protocolVersion":1,"subsystem":"s"})"
                 "\n");
    {
        std::lock_guard lock(tracker.state_mutex());
        auto& s = tracker.state();
        s.phase = sys::DrainTracker::Phase::Requested;
        s.expected_drain = *base::uuid::parse("9d1e5c3a-1b2c-4d5e-8f90-123456789abc");
    }
    const auto text = fuzz::as_text(data, size);
    tracker.feed(text);
    const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    std::lock_guard lock(tracker.state_mutex());
    const auto& s = tracker.state();
    FUZZ_CHECK(s.receipts <= lines && s.unverified <= s.receipts, "receipts counted beyond the lines read");
    if (s.outcome) {
        const std::string& c = s.outcome->code;
        FUZZ_CHECK(c == "acknowledged" || c == "invalid-evidence" || c == "generation-changed", "an unknown outcome: " + c);
        FUZZ_CHECK(c != "acknowledged" || s.phase == sys::DrainTracker::Phase::Requested, "acknowledged though tainted");
    }
    return 0;
}
