// The metadata pipe's request reader. Checked: a request read from the bytes
// reads the same from its own compact form; every refusal becomes a reply line
// that is one line of valid, compact JSON with the refusal's sentence.

#include "fuzz/support/check.hpp"
#include "mount/src/metadata_pipe/metadata_pipe.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/object.hpp>

namespace mp = voduzo::metadata_pipe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto request = mp::read_request(text);
    if (request) {
        FUZZ_CHECK(text.size() <= mp::kMaxRequestBytes, "a request over the limit was read");
        boost::json::object again;
        again["version"] = request->version;
        again["method"] = request->method;
        again["path"] = request->path;
        auto written = base::json::write_sorted(again);
        FUZZ_CHECK(written.has_value(), "a request that cannot be written back");
        auto reread = mp::read_request(*written);
        FUZZ_CHECK(reread && reread->version == request->version && reread->method == request->method &&
                       reread->path == request->path,
                   *written);
        return 0;
    }
    const std::string line = mp::refusal_line(0x1A2B, request.error());
    FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, line);
    auto parsed = base::json::read(std::string_view(line).substr(0, line.size() - 1), {.max_bytes = 1 << 20, .max_depth = 4});
    FUZZ_CHECK(parsed && parsed->is_object(), line);
    const auto& reply = parsed->as_object();
    FUZZ_CHECK(reply.at("ok") == false && reply.at("code") == "invalidRequest" && reply.at("zizirUr") == "00001A2B" &&
                   reply.at("error") == boost::json::string_view(request.error()),
               line);
    return 0;
}
