/*
 * Builds the JSON answer for one signature record, or refuses it with a failure value. The
 * record's label, parameter count and active index are checked before use, and each parameter's
 * range is then checked and converted as its entry is built. The two support flags only change the
 * form of the answer: how a parameter is labelled and whether the active index is repeated inside
 * the signature. The finished object is serialized at the end so that its size can be held against
 * the limit.
 */
#include "DEVORO/src/lsp/signature_help/signature_help.hpp"

#include <boost/json/array.hpp>

#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/unicode.hpp"
#include "base/json/writer.hpp"

namespace devoro::lsp::signature_help {
namespace {

// No C0 or C1 control character and no DEL.
bool is_clean_label(std::string_view label) {
    // Steps by decoded length, so a C1 control such as U+0085, two bytes in UTF-8, is judged as
    // one code point. An empty label passes.
    for (std::size_t offset = 0; offset < label.size();) {
        const auto c = tokenizer::decode_utf8(label, offset);
        if (c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F)) return false;
        offset += c.length;
    }
    return true;
}

boost::json::object plain_text(std::string_view value) {
    boost::json::object out;
    out["kind"] = "plaintext";
    out["value"] = value;
    return out;
}

}  // namespace

std::expected<boost::json::object, AnswerFailure> signature_help(const SignatureAtPosition& at,
                                                                 bool label_offset_support,
                                                                 bool active_parameter_support,
                                                                 const DocumentationSite& site) {
    if (at.signature == nullptr) return std::unexpected(AnswerFailure::Internal);
    const FunctionSignature& signature = *at.signature;
    const std::string_view label = signature.label;
    if (label.size() > kMaxLabelBytes || !is_clean_label(label)) return std::unexpected(AnswerFailure::Internal);
    if (signature.parameters.empty() || signature.parameters.size() > kMaxParameters ||
        at.active_parameter >= signature.parameters.size()) {
        return std::unexpected(AnswerFailure::Internal);
    }

    boost::json::array parameters;
    std::uint32_t previous_end = 0;
    for (const SignatureParameter& parameter : signature.parameters) {
        // Ranges must be non-empty and ascending without overlap, though they may touch: after [4,
        // 9] a start of 9 passes and a start of 8 is refused.
        if (parameter.label_start < previous_end || parameter.label_start >= parameter.label_end) {
            return std::unexpected(AnswerFailure::Internal);
        }
        // The label holds no line break, so line 0 is all of it.
        const auto start = text::position_to_offset(label, 0, parameter.label_start);
        const auto end = text::position_to_offset(label, 0, parameter.label_end);
        // Checked again on the converted offsets, because the substr length below is their
        // difference and must be positive.
        if (!start || !end || *start >= *end) return std::unexpected(AnswerFailure::Internal);
        previous_end = parameter.label_end;

        boost::json::object item;
        if (label_offset_support) {
            item["label"] = boost::json::array{parameter.label_start, parameter.label_end};
        } else {
            item["label"] = label.substr(static_cast<std::size_t>(*start), static_cast<std::size_t>(*end - *start));
        }
        item["documentation"] = plain_text(parameter.documentation);
        parameters.push_back(std::move(item));
    }

    boost::json::object information;
    information["label"] = label;
    information["documentation"] = plain_text(signature_documentation(signature, site));
    information["parameters"] = std::move(parameters);
    // This flag governs only the copy inside the signature; the index at the top level of the
    // result is written either way.
    if (active_parameter_support) information["activeParameter"] = at.active_parameter;

    boost::json::object result;
    result["signatures"] = boost::json::array{std::move(information)};
    result["activeSignature"] = 0;
    result["activeParameter"] = at.active_parameter;

    // Written once to measure it; a text that cannot be written (not UTF-8) is internal.
    const auto written = base::json::write(result);
    if (!written) return std::unexpected(AnswerFailure::Internal);
    // An answer of exactly kMaxAnswerBytes still passes. The caller gets the object, not the
    // measured text.
    if (written->size() > kMaxAnswerBytes) return std::unexpected(AnswerFailure::ResponseLimit);
    return result;
}

}  // namespace devoro::lsp::signature_help
