#pragma once
// Where documentation links point: one configurable base address below which each
// documentation topic lives. Hover cards and signature help build their links
// from it, so a deployment can point them at another copy of the reference.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace devoro::lsp {

inline constexpr std::string_view kDefaultDocumentationBase = "https://docs.zid-i.example/sql/7.5/";
// Longest base address accepted (the hover text must stay within 4096 bytes).
inline constexpr std::size_t kMaxDocumentationBaseBytes = 1024;

class DocumentationSite {
public:
    // The built-in default address.
    DocumentationSite() : base_(kDefaultDocumentationBase) {}

    // A configured address: http:// or https://, at most 1024 bytes, no blanks or
    // control characters. A missing trailing slash is added.
    static base::Result<DocumentationSite> from_base(std::string_view base);

    const std::string& base() const { return base_; }
    // The full link of a topic path.
    std::string link(std::string_view topic) const;

private:
    explicit DocumentationSite(std::string base) : base_(std::move(base)) {}
    std::string base_;
};

}  // namespace devoro::lsp
