#pragma once
// host-sim as its own process for the drive's host operations: library DRVLIB
// with a source file, an IFS tree on disk, a signed-on user and command/file
// session pairs.

#include "rudiv/tests/support/sim_suite.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace drive_test {

using rudiv::testing::run;
using Pair = rudiv::testing::SessionPair;
namespace fs = std::filesystem;

inline constexpr std::uint64_t kNoLimit = 64ull * 1024 * 1024;

inline boost::json::object host_config() {
    return boost::json::parse(R"({
      "ifsRoot": "ifs",
      "libraries": [
        {"name": "DRVLIB", "text": "Drive", "sourceFiles": [
          {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "text": "RPG", "members": [
            {"name": "HELLO", "type": "RPGLE", "text": "Say hello", "lines": ["**FREE", "dsply 'hello';"]},
            {"name": "ORDERS", "type": "RPGLE", "text": "Orders", "lines": ["**FREE"]}]}]}]
    })")
        .as_object();
}

class HostFixture : public rudiv::testing::SimSuite<HostFixture> {
public:
    static boost::json::object host_config() { return drive_test::host_config(); }
    static void prepare_host() { write_disk("docs/a.txt", "0123456789"); }
};

// Runs the tests' I/O context (where their sessions were opened) on
// background threads, so that the test thread can start tasks, move a manual
// clock and wait for answers. Every task started must have ended before it
// is destroyed.
class BackgroundIo {
public:
    explicit BackgroundIo(unsigned threads = 2) : work_(boost::asio::make_work_guard(rudiv::testing::test_io())) {
        rudiv::testing::test_io().restart();
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([] { rudiv::testing::test_io().run(); });
    }
    BackgroundIo(const BackgroundIo&) = delete;
    BackgroundIo& operator=(const BackgroundIo&) = delete;
    ~BackgroundIo() {
        work_.reset();
        for (auto& thread : threads_) thread.join();
    }

    // Each task on a strand of its own, as the runtime runs them: the
    // branches of a race inside it never run on two threads at once.
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(boost::asio::make_strand(rudiv::testing::test_io()), std::move(task),
                                     boost::asio::use_future);
    }

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

template <class T>
bool is_ready(const std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The bytes of a text, borrowed.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace drive_test
