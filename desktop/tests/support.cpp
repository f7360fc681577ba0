#include "support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quovanta_test {

base::async::Runtime& runtime() {
    static base::async::Runtime rt({.worker_threads = 2});
    return rt;
}

bool run_until_done(base::async::Awaitable<void> body, std::chrono::seconds limit) {
    auto handle = runtime().spawn(std::move(body));
    std::promise<base::async::JoinResult<void>> done;
    auto future = done.get_future();
    runtime().spawn([](base::async::JoinHandle<void> h, std::promise<base::async::JoinResult<void>>& p) -> base::async::Awaitable<void> {
        p.set_value(co_await h.join());
    }(handle, done));
    if (future.wait_for(limit) != std::future_status::ready) {
        handle.abort();
        ADD_FAILURE() << "test body did not finish";
        future.wait();
    }
    auto outcome = future.get();
    if (!outcome) {
        ADD_FAILURE() << outcome.error().display();
        return false;
    }
    return true;
}

base::async::Awaitable<bool> advance_when_asleep(base::async::ManualClock& clock, base::async::Duration step,
                                                 std::size_t sleepers, std::chrono::milliseconds limit) {
    auto& real = base::async::steady_clock();
    const auto until = real.now() + limit;
    while (clock.sleepers() < sleepers) {
        if (real.now() >= until) co_return false;
        co_await real.sleep_for(std::chrono::milliseconds(2));
    }
    clock.advance(step);
    co_return true;
}

bool eventually_blocking(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quovanta-test-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

}  // namespace quovanta_test
