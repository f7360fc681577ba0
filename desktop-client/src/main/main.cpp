// quovanta_client: the window in which the user sees the environment
// manager's web interface (see app.hpp).

#include "desktop-client/src/main/app.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return quovanta_client::run_client(std::move(arguments));
}
