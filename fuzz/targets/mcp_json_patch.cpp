// JSON Patch: the first line is a document, the rest a patch. The reader
// either refuses the patch or the operations apply or fail with a message; an
// applied document is written and read back to the same value.

#include "fuzz/support/check.hpp"
#include "product-mcp/src/tools/workspace/json/patch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return 0;
    auto doc = mcp::json::read(text.substr(0, nl), {.max_bytes = 1 << 20, .max_depth = 127});
    auto patch = mcp::json::read(text.substr(nl + 1), {.max_bytes = 1 << 20, .max_depth = 127});
    if (!doc || !patch) return 0;
    mcp::json::Object args;
    args.set("path", "x");
    args.set("patch", *patch);
    quovanta_mcp::tools::workspace::JsonPatchArgs decoded;
    if (quovanta_mcp::tools::workspace::decode_json_patch_args(args, decoded)) return 0;
    if (decoded.patch.size() > 256) return 0;
    // Bounded as the tool bounds it, within what a fuzzer may allocate.
    if (!quovanta_mcp::tools::workspace::apply_patch(*doc, decoded.patch, 1 << 20)) return 0;
    const std::string written = mcp::json::write_pretty(*doc);
    auto again = mcp::json::read(written, {.max_bytes = 64 << 20, .max_depth = 100000});
    FUZZ_CHECK(again.has_value(), "a patched document does not read back: " + written);
    FUZZ_CHECK(*again == *doc, "a patched document reads back differently: " + written);
    return 0;
}
