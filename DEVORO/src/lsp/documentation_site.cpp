/*
 * Builds documentation links by joining a topic path to a base address that is checked and given
 * its closing slash once, when configured, so that linking is plain concatenation.
 */
#include "DEVORO/src/lsp/documentation_site.hpp"

namespace devoro::lsp {

base::Result<DocumentationSite> DocumentationSite::from_base(std::string_view base) {
    const bool http = base.starts_with("http://") || base.starts_with("https://");
    const std::size_t scheme = base.starts_with("https://") ? 8 : 7;
    bool clean = true;
    for (const char c : base) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) clean = false;
    }
    // Longest accepted input leaves room for the slash that may be added.
    if (!http || base.size() <= scheme || base.size() >= kMaxDocumentationBaseBytes || !clean) {
        return std::unexpected(
            base::text_error("documentation base address must be an http or https address of at most 1023 bytes "
                             "without blanks or control characters"));
    }
    std::string value(base);
    if (!value.ends_with('/')) value.push_back('/');
    return DocumentationSite(std::move(value));
}

// The topic is appended as given, so it should not start with a slash of its own.
std::string DocumentationSite::link(std::string_view topic) const {
    std::string out;
    out.reserve(base_.size() + topic.size());
    out.append(base_);
    out.append(topic);
    return out;
}

}  // namespace devoro::lsp
