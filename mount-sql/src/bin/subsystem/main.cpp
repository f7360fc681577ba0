// plovern: the mount-SQL broker, a subsystem program of the desktop
// application. Standard output carries its event lines, standard input the
// supervisor's control lines; standard error only the parser's messages and
// the failure line.

#include "mount-sql/src/bin/subsystem/options.hpp"

#include <cstdio>
#include <variant>

int main(int argc, char** argv) {
    auto parsed = mount_sql::bin::subsystem::parse_options(argc, argv);
    if (auto* early = std::get_if<mount_sql::bin::subsystem::EarlyExit>(&parsed)) {
        std::fputs(early->text.c_str(), early->status == 0 ? stdout : stderr);
        return early->status;
    }
    std::fputs("Mount SQL subsystem failed; inspect local permissions and lifecycle state. No SQL was retried.\n",
               stderr);
    return 1;
}
