// The application package manifest (quovanta.package.json) and the version
// requirements it names: any text reads as a manifest or is refused with
// one line that ends with the reader's position; a manifest that reads is
// written in the form discovery answers, which reads back to the same
// manifest and is written again the same. A requirement and a version are
// each read or refused, and a requirement that reads matches without fault.

#include "desktop/src/packages/application/manifest.hpp"
#include "desktop/src/packages/application/semver.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace manifest = quovanta::application::manifest;
    namespace semver = quovanta::application::semver;
    const auto text = fuzz::as_text(data, size);
    if (auto req = semver::parse_requirement(text)) {
        (void)semver::matches(*req, *semver::parse_version("1.1.24"));
        (void)semver::matches(*req, *semver::parse_version("1.2.0-rc.1"));
    }
    if (auto version = semver::parse_version(text)) {
        auto again = semver::parse_version(semver::to_string(*version));
        FUZZ_CHECK(again.has_value() && semver::compare(*again, *version) == 0, semver::to_string(*version));
    }
    auto m = manifest::read_manifest_text(text);
    if (!m) {
        FUZZ_CHECK(m.error().find(" at line ") != std::string::npos, m.error());
        FUZZ_CHECK(m.error().find('\n') == std::string::npos, m.error());
        return 0;
    }
    std::string written;
    manifest::write_manifest(written, *m);
    auto again = manifest::read_manifest_text(written);
    FUZZ_CHECK(again.has_value(), written);
    std::string rewritten;
    manifest::write_manifest(rewritten, *again);
    FUZZ_CHECK(rewritten == written, written);
    return 0;
}
