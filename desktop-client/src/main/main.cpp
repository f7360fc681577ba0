// quovanta_client: the window in which the user sees the environment
// manager's web interface (see app.hpp).

#include "desktop-client/src/main/app.hpp"

// What fontconfig and JavaScriptCore allocate once and keep for the life of
// the process is no leak of the client's (a sanitized build's leak check
// still sees everything else).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return quovanta_client::run_client(std::move(arguments));
}
