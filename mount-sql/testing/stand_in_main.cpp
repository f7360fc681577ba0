// mount-sql-stand-in: stand-in drives as a program of their own, for the
// tests and benchmarks that run plovern as its own process.
//
//   mount-sql-stand-in --directory <socket dir> [--mount-table <file>]
//                      [--mount-root <dir>] [--drives <n>] [--first <hex id>]
//                      [--fault <name>] [--commands-disallowed]
//
// Serves <n> drives (ids counting up from --first, default 0000ABCD; mount
// points <mount-root>/drive-<i>), prints "ready" once all listen, and ends
// when its standard input ends.

#include "mount-sql/testing/stand_in_drive.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::string directory, table, root = "/tmp", first = "0000ABCD";
    std::size_t drives = 1;
    mount_sql_testing::DriveOptions base;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value of %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--directory") directory = value();
        else if (a == "--mount-table") table = value();
        else if (a == "--mount-root") root = value();
        else if (a == "--drives") drives = std::stoul(value());
        else if (a == "--first") first = value();
        else if (a == "--fault") base.fault = value();
        else if (a == "--commands-disallowed") base.commandsAllowed = false;
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (directory.empty()) {
        std::fprintf(stderr, "--directory is required\n");
        return 2;
    }
    std::vector<std::unique_ptr<mount_sql_testing::StandInDrive>> served;
    const unsigned long start = std::stoul(first, nullptr, 16);
    for (std::size_t i = 0; i < drives; ++i) {
        auto options = base;
        char id[9];
        std::snprintf(id, sizeof id, "%08lX", start + i);
        options.zizirUr = id;
        auto instance = platform::local_pipe::random_id();
        if (!instance) return 1;
        options.instanceId = *instance;
        options.label = "Stand-in " + std::to_string(i + 1);
        served.push_back(std::make_unique<mount_sql_testing::StandInDrive>(directory, options, table,
                                                                            root + "/drive-" + std::to_string(i + 1)));
    }
    std::cout << "ready" << std::endl;
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    served.clear();
    return 0;
}
