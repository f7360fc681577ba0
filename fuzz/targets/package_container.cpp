// The save package's container check: any bytes are refused with an error or
// accepted with two entries whose data lie inside the file, before the
// directory and apart from each other; reading an accepted entry never goes
// past the file.

#include "mount/src/archive_import/package/container.hpp"
#include "fuzz/support/check.hpp"

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = fuzz::as_memory_file(data, size, "package");
    if (fd < 0) return 0;
    namespace pkg = voduzo::archive_import::package;
    auto container = pkg::check_container(fd);
    if (container) {
        const auto& a = container->archive;
        const auto& m = container->manifest;
        FUZZ_CHECK(a.name == "objects.savf" && m.name == "manifest.json", "entry names");
        for (const auto* e : {&a, &m}) {
            FUZZ_CHECK(e->data_offset + e->size <= container->directory.offset, "entry reaches into the directory");
            FUZZ_CHECK(container->directory.offset + container->directory.size <= size, "directory outside the file");
        }
        const auto* first = a.header_offset < m.header_offset ? &a : &m;
        const auto* second = first == &a ? &m : &a;
        FUZZ_CHECK(first->data_offset + first->size <= second->header_offset, "entries overlap");
        for (const auto* e : {&a, &m}) {
            std::size_t seen = 0;
            (void)pkg::read_entry(fd, *e, [&](std::span<const char> chunk) -> base::Result<void> {
                seen += chunk.size();
                return {};
            });
            FUZZ_CHECK(seen <= e->size, "read past the entry");
        }
    }
    ::close(fd);
    return 0;
}
