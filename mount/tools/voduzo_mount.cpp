// voduzo-mount: mounts a ZID i host's files at a directory (see the README).
// Named so that it does not shadow the system's mount(8) on PATH.

#include "mount/src/main/driver.hpp"
#include "mount/src/main/entry.hpp"

int main(int argc, char** argv) {
    auto driver = voduzo::main::system_driver();
    return voduzo::main::run_mount_program(argc, argv, *driver);
}
