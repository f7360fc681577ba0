// lumevard: the native process of the SDK's example applications. Started
// plainly it reports that it runs; with `--remove-app <id>` it removes a
// generated example application's folder from the local applications
// folder, and refuses any other id.

#include "desktop/src/packages/application/roots.hpp"

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExamplePrefix = "dev.quovanta.example.";

int fail(std::string_view text) {
    std::cerr << text << '\n';
    return 1;
}

int remove_app(std::string_view id) {
    if (!id.starts_with(kExamplePrefix) || id.find_first_of("/\\:") != std::string_view::npos)
        return fail("only generated SDK example applications can be removed");
    auto applications = quovanta::application::local_applications_dir();
    if (!applications) return fail("the local application data folder is not available");
    // The id is one plain name below the applications folder ("." and ".."
    // cannot follow the prefix's final dot as whole names).
    const fs::path folder = *applications / std::string(id);
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) {
        fs::remove_all(folder, ec);
        if (ec) return fail("could not remove application: " + ec.message());
    }
    std::cout << "Application removed successfully.\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
    if (args.size() == 2 && args[0] == "--remove-app") return remove_app(args[1]);
    std::cout << "Quovanta Examples native process started successfully.\n";
    return 0;
}
