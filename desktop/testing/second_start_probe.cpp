// A desktop start as far as the single instance goes, for the tests: the
// first start prints "first" and then one JSON line per second start it is
// handed ({"args", "cwd", "link", "present"}); a second start prints
// "handed-over" and ends with 0; a start that can do neither prints the
// reason on standard error and ends with 1.

#include "desktop/src/deep_link/second_start.hpp"

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <future>
#include <iostream>

int main(int argc, char** argv) {
    using namespace quovanta_lib::second_start;
    Handover mine;
    for (int i = 0; i < argc; ++i) mine.args.emplace_back(argv[i]);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) mine.cwd = cwd;

    base::async::Runtime runtime({.worker_threads = 1});
    auto instance = claim(runtime.executor(), mine);
    if (!instance) {
        std::cerr << instance.error()->display() << std::endl;
        return 1;
    }
    if (*instance == nullptr) {
        std::cout << "handed-over" << std::endl;
        return 0;
    }
    (*instance)->serve(runtime.executor(), [](Handover handover) {
        const auto link = running_instance_link(handover.args);
        bool present = false;
        on_second_instance(handover.args, handover.cwd, [&] { present = true; });
        std::string line = encode_handover(handover);
        line.pop_back();
        line += ",\"link\":";
        if (link) base::json::append_string(line, *link);
        else line += "null";
        line += present ? ",\"present\":true}" : ",\"present\":false}";
        std::cout << line << std::endl;
    });
    std::cout << "first" << std::endl;
    // Serves until its standard input ends, then ends as the desktop does.
    while (std::cin.get() != std::char_traits<char>::eof()) {
    }
    runtime.shutdown();
    instance->reset();
    std::cout << "ended" << std::endl;
    return 0;
}
