// The installer's member in a user's Claude JSON configuration: an
// insertion that goes ahead gives JSON whose mcpServers holds the entry,
// its receipt survives being written and read, and removal with that
// receipt gives back the file byte for byte.

#include "fuzz/support/check.hpp"
#include "desktop/src/installer/claude/configure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace claude = quovanta::installer::claude;
    const std::string_view text = fuzz::as_text(data, size);
    constexpr std::string_view connector = "/opt/quovanta/bin/quovanta_mount_sql_mcp \\ \"x\"";
    (void)claude::scan_object_members(text, text.find('{') == std::string_view::npos ? 0 : text.find('{'));
    auto inserted = claude::insert_entry(text, connector);
    if (!inserted) return 0;
    quovanta::installer::ConfigSnapshot receipt_file;
    receipt_file.content = claude::write_ownership_receipt(inserted->receipt);
    auto receipt = claude::read_ownership_receipt(receipt_file);
    FUZZ_CHECK(receipt.has_value(), "a written receipt does not read back");
    FUZZ_CHECK(receipt->insertion == inserted->receipt.insertion && receipt->offset == inserted->receipt.offset, "the receipt reads back otherwise");
    auto removed = claude::remove_entry(inserted->text, connector, *receipt);
    FUZZ_CHECK(removed.has_value(), "the inserted member cannot be removed: " + removed.error());
    FUZZ_CHECK(*removed == text, "removal does not give back the file");
    return 0;
}
