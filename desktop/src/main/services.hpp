#pragma once
// The program's shared services, one instance each for the life of the
// program, reached by the commands, the set-up, the boot and the shutdown.
// The assembly creates them in this order; each is guarded by its own
// lock. Those whose work comes with the installed applications and the
// SDK services hold, for now, only what the shutdown and the commands
// served today touch.

#include "desktop/src/mount_command/launches.hpp"
#include "desktop/src/mount_copy/launches.hpp"
#include "desktop/src/mount_import/launches.hpp"
#include "desktop/src/packages/application/manager.hpp"
#include "desktop/src/packages/application/registry.hpp"
#include "desktop/src/sdk/answer_bodies.hpp"
#include "desktop/src/sdk/process.hpp"
#include "desktop/src/sdk/terminal/service.hpp"
#include "desktop/src/packages/application/local_file_grants.hpp"
#include "desktop/src/sdk/window.hpp"
#include "desktop/src/system/process/manager.hpp"

#include "product-mcp/src/tools/shared/http.hpp"

#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quovanta::app {

// The registered installed applications by id, with their permissions:
// the installed applications' own registry.
using ApplicationPackageRegistry = application::ApplicationPackageRegistry;

// The application manager's state: one removal at a time, and the stop
// acknowledgements the host interface owes a removal.
using ApplicationPackageManager = application::ApplicationPackageManager;

// One of the two HTTP clients of the installed applications' requests: the
// tools' HTTP client with the program's User-Agent and redirects followed.
// Both verify the server's certificate and its host name; a probe that
// accepted any certificate would report a server reachable that is not the
// one named. Blocking: run on the blocking pool.
class HttpClient {
public:
    explicit HttpClient(std::string user_agent, unsigned max_redirects = 10)
        : user_agent_(std::move(user_agent)), max_redirects_(max_redirects) {}

    // `timeout` bounds the whole exchange, redirects and the whole body
    // included (none when zero); a reply body past `max_body_bytes` fails
    // the exchange.
    std::expected<mcp::http::Response, mcp::http::Failure> fetch(
        mcp::http::Request request, std::chrono::milliseconds timeout,
        std::size_t max_body_bytes = mcp::http::kMaxBodyBytes) const;
    const std::string& user_agent() const { return user_agent_; }

private:
    std::string user_agent_;
    unsigned max_redirects_;
};

struct ApplicationHttpService {
    HttpClient request_client{""};
    HttpClient probe_client{""};
};

// The application processes and terminals: the SDK's services, created
// by the application handle (they deliver their events through it).
using ApplicationProcessService = sdk::programs::ApplicationProcessService;
using ApplicationTerminalService = sdk::terminal::ApplicationTerminalService;

using ApplicationWindowService = application::sdk::window::ApplicationWindowService;

struct Services {
    ApplicationPackageRegistry registry;
    ApplicationPackageManager package_manager;
    ApplicationHttpService http;
    // The large answers of the file and HTTP commands, waiting for their fetch.
    sdk::answer_bodies::AnswerBodies answer_bodies;
    // Where the processes' and terminals' events go (closed with the handle).
    std::shared_ptr<sdk::EventSink> events;
    std::unique_ptr<ApplicationProcessService> processes;
    std::unique_ptr<ApplicationTerminalService> terminals;
    ApplicationWindowService windows;
    // The local folders that applications' windows and views may load from.
    application::LocalFileGrants local_file_grants;
    // Pending launches parked for the Mount application, one queue per kind.
    quovanta_lib::mount_copy::Launches mount_copy;
    quovanta_lib::mount_import::Launches mount_import;
    quovanta_lib::mount_command::Launches mount_command;
};

// Builds the two HTTP clients' settings; an error text when one cannot be
// built ("could not initialize HTTP client: ...").
std::expected<ApplicationHttpService, std::string> build_http_service();

}  // namespace quovanta::app
