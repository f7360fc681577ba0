// The tool modes' request lines: whatever arrives on standard input, every
// line handed on ends in its line feed and holds at most 65,536 bytes, and
// the lines and limit items come in input order, the bytes of a line never
// split into a second line.

#include "mount/src/tool_lines/request_lines.hpp"
#include "fuzz/support/check.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = fuzz::as_memory_file(data, size, "lines");
    if (fd < 0) return 0;
    ::lseek(fd, 0, SEEK_SET);
    namespace lines = voduzo::tool_lines;
    const std::string input(fuzz::as_text(data, size));
    for (auto after : {lines::AfterLimit::NextLine, lines::AfterLimit::Stop}) {
        ::lseek(fd, 0, SEEK_SET);
        std::size_t position = 0;  // where the next line may start in the input
        bool stopped = false;
        lines::read_lines(
            fd, lines::LineRules{.limit_text = "limit", .after_limit = after},
            [&](std::string_view line) {
                FUZZ_CHECK(!stopped, "a line after the import mode's stop");
                FUZZ_CHECK(!line.empty() && line.size() <= lines::kMaxLineBytes && line.back() == '\n', line);
                // A line starts the input or follows a line feed: never a fragment.
                auto at = input.find(line, position);
                while (at != std::string::npos && at != 0 && input[at - 1] != '\n') at = input.find(line, at + 1);
                FUZZ_CHECK(at != std::string::npos, line);
                position = at + line.size();
                return true;
            },
            [&](std::string_view limit) {
                FUZZ_CHECK(limit == "limit", limit);
                if (after == lines::AfterLimit::Stop) stopped = true;
                return true;
            });
    }
    ::close(fd);
    return 0;
}
