#include "zoredidaruv/src/debugger/dap/native/sources.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/interface/cl_header.hpp"
#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"

#include "rudiv/src/qsys/commands.hpp"

#include "base/bytes.hpp"
#include "base/secure_buffer.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace zoredidaruv::debugger::dap::native::sources {

namespace json = boost::json;

namespace {

void wipe_text(std::string& text) {
    if (text.capacity() > 0) base::secure_wipe(text.data(), text.capacity());
    text.clear();
}

void wipe_text(std::optional<std::string>& text) {
    if (text) wipe_text(*text);
    text.reset();
}

bool same_target(const CompiledSources& sources, const ProgramViewRow& row) {
    return row.program == sources.program && row.library == sources.library &&
           row.program_kind == sources.program_kind;
}

bool same_module(const ProgramViewRow& a, const ProgramViewRow& b) {
    return a.program == b.program && a.library == b.library && a.program_kind == b.program_kind &&
           a.module == b.module;
}

// The candidate test of the main view.
bool is_main_candidate(const CompiledSources& sources, const ProgramViewRow& view,
                       const std::optional<std::string>& requested_module) {
    if (!same_source_binding(sources, view)) return false;
    if (requested_module && view.module != *requested_module) return false;
    if (sources.opm_preview) return true;
    if (sources.program_kind == 1) return true;
    return view.has_main;
}

// The languages of compiled views: the Source object's `language`, the
// extension of its presentation name and the label of its detail line.
struct Language {
    std::uint32_t compiler;
    std::string_view language;
    std::string_view extension;
    std::string_view label;
};
constexpr std::array<Language, 8> kLanguages = {{
    {0x50000, "c", "cle", "ILE C"},
    {0x50001, "cpp", "cpp", "ILE C++"},
    {0x60000, "clle", "clle", "ILE CL"},
    {0x60001, "cl", "clp", "OPM CL"},
    {0x70000, "cobol", "cbl", "OPM COBOL"},
    {0x70001, "cobol", "cblle", "ILE COBOL"},
    {0x170001, "rpg", "rpg", "OPM RPG"},
    {0x170002, "rpgle", "rpgle", "ILE RPG"},
}};

const Language* language_of(std::uint32_t compiler) {
    for (const auto& l : kLanguages)
        if (l.compiler == compiler) return &l;
    return nullptr;
}

bool has_control_character(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < utf8.size()) {
            const auto next = static_cast<unsigned char>(utf8[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

std::string_view view_word(const ProgramViewRow& view) {
    return view.view_kind == kListingView ? "LISTING" : "SOURCE";
}

// Listed first under "auto" and "listing": the view the client would open.
bool is_preferred_view(const CompiledSources& sources, const ProgramViewRow& view) {
    if (!same_target(sources, view)) return false;
    switch (sources.view_preference) {
    case ViewPreference::Source: return view.view_kind == kSourceView;
    case ViewPreference::Listing: return view.view_kind == kListingView;
    case ViewPreference::Auto:
        return view.view_kind == kSourceView || (view.view_kind == kListingView && !has_source_view(sources, view));
    }
    return false;
}

Result<std::string> binding_token() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto drawn = rudiv::qsys::random_token(bytes); !drawn)
        return std::unexpected(zezuz::error::from_io_error(base::IoError(base::IoErrorKind::Other, drawn.error())));
    std::string token = base::to_hex(bytes, base::HexCase::Upper);
    base::secure_wipe(bytes.data(), bytes.size());
    return token;
}

// Splits a text into its lines after the format checks of the comparison.
std::optional<std::vector<std::string_view>> checked_lines(std::string_view text, std::int32_t line_count) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (!text.empty() && text.back() == '\r') return std::nullopt;
    for (std::size_t i = text.find('\r'); i != std::string_view::npos; i = text.find('\r', i + 1))
        if (i + 1 >= text.size() || text[i + 1] != '\n') return std::nullopt;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lines.size() > static_cast<std::size_t>(line_count)) return std::nullopt;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (lines.size() != static_cast<std::size_t>(line_count)) return std::nullopt;
    return lines;
}

// An absent key counts as JSON null.
const json::value& member_or_null(const json::object& object, std::string_view key) {
    static const json::value kNull;
    const auto* found = object.if_contains(key);
    return found ? *found : kNull;
}

}  // namespace

CompiledSource& CompiledSource::operator=(CompiledSource&& other) noexcept {
    if (this != &other) {
        wipe_text(content);
        view = std::move(other.view);
        source_binding = std::move(other.source_binding);
        content = std::move(other.content);
        final_line_gap = std::move(other.final_line_gap);
        changed_since_compile = other.changed_since_compile;
    }
    return *this;
}

CompiledSource::~CompiledSource() { wipe_text(content); }

PendingSourceRead& PendingSourceRead::operator=(PendingSourceRead&& other) noexcept {
    if (this != &other) {
        wipe_text(text);
        wipe_text(overlap);
        view = std::move(other.view);
        first = other.first;
        last = other.last;
        text = std::move(other.text);
        overlap = std::move(other.overlap);
        deferred_failure = std::move(other.deferred_failure);
        final_line_message = std::move(other.final_line_message);
        final_line = other.final_line;
        probing = other.probing;
        overlap_offset = other.overlap_offset;
        source_reference = other.source_reference;
        page_sent = other.page_sent;
        changed = other.changed;
    }
    return *this;
}

PendingSourceRead::~PendingSourceRead() {
    wipe_text(text);
    wipe_text(overlap);
}

// ---- creation, preference and references -------------------------------------------

Result<CompiledSources> new_compiled_sources(std::string_view library, std::string_view program,
                                             std::uint8_t program_kind) {
    auto checked_program = interface::validate_object_name(program);
    if (!checked_program) return std::unexpected(std::move(checked_program).error());
    auto checked_library = interface::validate_object_name(library);
    if (!checked_library) return std::unexpected(std::move(checked_library).error());
    CompiledSources sources;
    sources.program = std::move(*checked_program);
    sources.library = std::move(*checked_library);
    sources.program_kind = program_kind;
    return sources;
}

Result<void> bind_view_preference(CompiledSources& sources, ViewPreference preference) {
    if (!sources.sources.empty() || sources.pending_read)
        return std::unexpected(conflict_error("compiled view preference is already bound"));
    sources.view_preference = preference;
    return {};
}

Result<std::int32_t> ReferenceCounter::allocate() {
    auto current = next_.load(std::memory_order_relaxed);
    while (true) {
        if (current > 0x7FFFFFFEu) return std::unexpected(protocol_error("DAP native reference space exhausted"));
        if (next_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed))
            return static_cast<std::int32_t>(current);
    }
}

ReferenceCounter& process_references() {
    static ReferenceCounter counter;
    return counter;
}

Result<void> register_source_inventory(CompiledSources& sources, std::vector<ProgramViewRow> inventory) {
    if (!sources.sources.empty() || sources.pending_read)
        return std::unexpected(protocol_error("native source inventory cannot replace an existing binding"));
    if (sources.opm_preview) {
        for (const auto& row : inventory)
            if (row.library == sources.library && row.program == sources.program && row.program_kind == 0 &&
                row.view_kind == kSourceView && row.compiler != kOpmClCompiler)
                return std::unexpected(protocol_error("actual OPM CLP compiler profile is unsupported"));
    }
    const auto kept = matching_bindings(sources, inventory);
    const auto refuse = [] {
        return std::unexpected(protocol_error("native compiled view inventory is absent, ambiguous or oversized"));
    };
    if (kept.empty() || kept.size() > kMaxInventoryViews) return refuse();
    if (sources.opm_preview && kept.size() > 1) return refuse();
    if (sources.view_preference == ViewPreference::Listing &&
        std::none_of(kept.begin(), kept.end(), [](const auto* row) { return row->view_kind == kListingView; }))
        return refuse();
    std::set<std::string_view> view_ids;
    for (const auto* row : kept) {
        if (row->view_id.empty() || row->view_id.size() > kMaxViewIdBytes || row->line_count < 1) return refuse();
        if (!view_ids.insert(row->view_id).second) return refuse();
    }
    std::vector<ProgramViewRow> rows;
    for (const auto* row : kept) rows.push_back(*row);
    auto registered = assign_source_references(rows);
    if (!registered) return std::unexpected(std::move(registered).error());
    sources.sources = std::move(*registered);
    return {};
}

Result<std::map<std::int32_t, CompiledSource>> assign_source_references(const std::vector<ProgramViewRow>& views) {
    std::map<std::int32_t, CompiledSource> registered;
    for (const auto& row : views) {
        auto token = binding_token();
        if (!token) return std::unexpected(std::move(token).error());
        auto reference = allocate_reference();
        if (!reference) return std::unexpected(std::move(reference).error());
        CompiledSource source;
        source.view = row;
        source.source_binding = std::move(*token);
        registered.emplace(*reference, std::move(source));
    }
    return registered;
}

bool inventory_consistent(const CompiledSources& sources, const std::vector<ProgramViewRow>& inventory) {
    if (sources.sources.empty()) return false;
    const auto kept = matching_bindings(sources, inventory);
    if (kept.size() != sources.sources.size()) return false;
    std::set<std::string_view> names;
    for (const auto* row : kept) {
        if (!names.insert(row->view_id).second) return false;
        const bool known = std::any_of(sources.sources.begin(), sources.sources.end(),
                                       [&](const auto& entry) { return entry.second.view == *row; });
        if (!known) return false;
    }
    return true;
}

// ---- membership -------------------------------------------------------------------------

bool has_source_view(const CompiledSources& sources, const ProgramViewRow& row) {
    return std::any_of(sources.sources.begin(), sources.sources.end(), [&](const auto& entry) {
        return entry.second.view.view_kind == kSourceView && same_module(entry.second.view, row);
    });
}

bool same_source_binding(const CompiledSources& sources, const ProgramViewRow& row) {
    if (!same_target(sources, row)) return false;
    switch (sources.view_preference) {
    case ViewPreference::Source: return row.view_kind == kSourceView;
    case ViewPreference::Auto:
        if (row.view_kind == kSourceView) return true;
        return row.view_kind == kListingView && !has_source_view(sources, row);
    case ViewPreference::Listing: return row.view_kind == kListingView;
    }
    return false;
}

std::vector<const ProgramViewRow*> matching_bindings(const CompiledSources& sources,
                                                     const std::vector<ProgramViewRow>& rows) {
    std::vector<const ProgramViewRow*> kept;
    for (const auto& row : rows) {
        if (!same_target(sources, row)) continue;
        const bool admitted =
            sources.opm_preview
                ? row.view_kind == kSourceView && row.compiler == kOpmClCompiler
                : row.view_kind == kSourceView ||
                      (row.view_kind == kListingView && sources.view_preference != ViewPreference::Source);
        if (admitted) kept.push_back(&row);
    }
    return kept;
}

std::vector<const ProgramViewRow*> rows_of_program(const std::vector<ProgramViewRow>& rows, std::string_view program,
                                                   std::string_view library, std::uint32_t program_kind) {
    std::vector<const ProgramViewRow*> kept;
    for (const auto& row : rows)
        if (row.program == program && row.library == library && row.program_kind == program_kind)
            kept.push_back(&row);
    return kept;
}

// ---- lookups ------------------------------------------------------------------------------

const CompiledSource* find_source(const CompiledSources& sources, std::int32_t reference) {
    const auto found = sources.sources.find(reference);
    return found == sources.sources.end() ? nullptr : &found->second;
}

std::optional<std::pair<std::int32_t, ProgramViewRow>> find_reference_by_name(const CompiledSources& sources,
                                                                             std::string_view view_id) {
    const auto found = find_view_by_name(sources, view_id);
    if (!found) return std::nullopt;
    return std::pair{found->first, *found->second};
}

std::optional<std::pair<std::int32_t, const ProgramViewRow*>> find_view_by_name(const CompiledSources& sources,
                                                                                std::string_view view_id) {
    for (const auto& [reference, source] : sources.sources)
        if (source.view.view_id == view_id) return std::pair{reference, &source.view};
    return std::nullopt;
}

bool final_line_unavailable(const CompiledSources& sources, std::int32_t reference, std::uint32_t line) {
    const auto* source = find_source(sources, reference);
    return source && source->final_line_gap && source->final_line_gap->line == line;
}

bool any_final_line_unavailable(const std::vector<std::uint32_t>& lines, const CompiledSources& sources,
                                std::int32_t reference) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](std::uint32_t line) { return final_line_unavailable(sources, reference, line); });
}

// ---- texts --------------------------------------------------------------------------------

bool is_valid_source_text(std::string_view compiled, std::string_view mounted, std::int32_t line_count) {
    if (line_count < 1) return false;
    const auto a = checked_lines(compiled, line_count);
    if (!a) return false;
    const auto b = checked_lines(mounted, line_count);
    if (!b) return false;
    return *a == *b;
}

Result<MountedTextMatch> mounted_text_matches(const CompiledSources& sources, std::int32_t reference,
                                              std::string_view mounted) {
    const auto* source = find_source(sources, reference);
    if (!source) return std::unexpected(invalid_input_error(kUnknownReference));
    if (source->view.view_kind != kSourceView || source->changed_since_compile || source->final_line_gap)
        return MountedTextMatch::NotComparable;
    if (!source->content) return MountedTextMatch::NotRead;
    return is_valid_source_text(*source->content, mounted, source->view.line_count) ? MountedTextMatch::Same
                                                                                     : MountedTextMatch::NotComparable;
}

Result<std::string_view> resolve_opm_compiled_source(const CompiledSources& sources, std::string_view view_id) {
    for (const auto& [reference, source] : sources.sources) {
        if (source.view.view_id != view_id) continue;
        if (!sources.opm_preview || source.view.view_kind != kSourceView || source.view.compiler != kOpmClCompiler)
            return std::unexpected(protocol_error("OPM compiled-source names are not admitted"));
        if (source.final_line_gap || source.changed_since_compile)
            return std::unexpected(protocol_error("OPM compiled-source binding changed or is incomplete"));
        if (!source.content) return std::unexpected(protocol_error("OPM compiled source is not cached"));
        return std::string_view(*source.content);
    }
    return std::unexpected(protocol_error("foreign OPM compiled source"));
}

Result<ProgramViewRow> begin_source_read(CompiledSources& sources, std::int32_t reference) {
    if (sources.pending_read) return std::unexpected(conflict_error("native source read is already pending"));
    const auto* source = find_source(sources, reference);
    if (!source) return std::unexpected(invalid_input_error(kUnknownReference));
    PendingSourceRead read;
    read.view = source->view;
    read.first = 1;
    read.last = std::min<std::int32_t>(std::max(source->view.line_count, 0), static_cast<std::int32_t>(kMaxPageLines));
    read.source_reference = reference;
    sources.pending_read.emplace(std::move(read));
    return source->view;
}

void reset_compiled_sources(CompiledSources& sources) {
    sources.pending_read.reset();
    for (auto& [reference, source] : sources.sources) {
        wipe_text(source.content);
        source.final_line_gap.reset();
    }
    sources.cached_text_bytes = 0;
}

// ---- DAP bodies -------------------------------------------------------------------------

Result<json::object> compiled_source_object(const CompiledSources& sources, std::int32_t reference) {
    const auto* source = find_source(sources, reference);
    if (!source) return std::unexpected(invalid_input_error(kUnknownReference));
    const auto& view = source->view;
    const auto word = view_word(view);
    std::string name = view.library + "/" + view.program + ":" + view.module + " (" + std::string(word) + ")";
    const auto* language = language_of(view.compiler);

    json::object zezuz;
    zezuz["contractVersion"] = 1;
    zezuz["sourceBinding"] = source->source_binding;
    if (language) zezuz["language"] = language->language;

    std::string presentation_name = view.program;
    if (language) presentation_name += "." + std::string(language->extension);
    if (view.view_kind == kListingView) presentation_name += ".listing";
    presentation_name += view.program_kind == 1 ? ".srvpgm" : ".pgm";
    std::string detail = view.library + "/" + view.program + " \u2014 Module: " +
                         (view.module.empty() ? std::string("none") : view.module) + " \u2014 " + std::string(word) +
                         " \u2014 View language: " + std::string(language ? language->label : "unknown");
    if (presentation_name.size() <= 128 && detail.size() <= 512 && !has_control_character(presentation_name) &&
        !has_control_character(detail)) {
        json::object presentation;
        presentation["name"] = presentation_name;
        presentation["detail"] = detail;
        zezuz["presentation"] = std::move(presentation);
    }

    json::object object;
    object["name"] = std::move(name);
    object["sourceReference"] = reference;
    object["origin"] = view.view_kind == kListingView ? "ZID i compiled LISTING view" : "ZID i compiled SOURCE view";
    object["presentationHint"] = "normal";
    json::object adapter;
    adapter["zezuz"] = std::move(zezuz);
    object["adapterData"] = std::move(adapter);
    return object;
}

Result<json::object> loaded_sources_body(const CompiledSources& sources) {
    std::vector<std::pair<std::int32_t, const CompiledSource*>> listed;
    for (const auto& [reference, source] : sources.sources) listed.emplace_back(reference, &source);
    if (sources.view_preference != ViewPreference::Source) {
        std::stable_sort(listed.begin(), listed.end(), [&](const auto& a, const auto& b) {
            const auto& va = a.second->view;
            const auto& vb = b.second->view;
            if (va.library != vb.library) return va.library < vb.library;
            if (va.program != vb.program) return va.program < vb.program;
            if (va.module != vb.module) return va.module < vb.module;
            const bool pa = is_preferred_view(sources, va);
            const bool pb = is_preferred_view(sources, vb);
            if (pa != pb) return pa;
            return va.view_kind < vb.view_kind;
        });
    }
    json::array objects;
    for (const auto& [reference, source] : listed) {
        auto object = compiled_source_object(sources, reference);
        if (!object) return std::unexpected(std::move(object).error());
        objects.emplace_back(std::move(*object));
    }
    json::object body;
    body["sources"] = std::move(objects);
    return body;
}

Result<std::optional<json::object>> source_content_body(const CompiledSources& sources, std::int32_t reference) {
    const auto* source = find_source(sources, reference);
    if (!source) return std::unexpected(invalid_input_error(kUnknownReference));
    if (!source->content) return std::optional<json::object>();
    json::object body;
    body["content"] = *source->content;
    body["mimeType"] = source->view.view_kind == kListingView ? "text/x-ibmi-listing" : "text/plain";
    return std::optional<json::object>(std::move(body));
}

Result<std::optional<json::object>> held_source_warning(const CompiledSources& sources, std::int32_t reference) {
    const auto* source = find_source(sources, reference);
    if (!source) return std::unexpected(invalid_input_error(kUnknownReference));
    if (!source->content || (!source->final_line_gap && !source->changed_since_compile))
        return std::optional<json::object>();
    std::string output;
    if (source->final_line_gap)
        output += "Final source line " + std::to_string(source->final_line_gap->line) +
                  " is unavailable. Only text returned by ZID i is shown.\n";
    if (source->changed_since_compile) output += "Source has changed since compilation. Line positions may differ.\n";
    auto object = compiled_source_object(sources, reference);
    if (!object) return std::unexpected(std::move(object).error());
    json::object body;
    body["category"] = "console";
    body["output"] = std::move(output);
    body["source"] = std::move(*object);
    json::object event;
    event["type"] = "event";
    event["event"] = "output";
    event["body"] = std::move(body);
    return std::optional<json::object>(std::move(event));
}

void loaded_source_events(const std::vector<json::object>& source_objects, std::vector<json::object>& output) {
    for (const auto& source : source_objects) {
        json::object body;
        body["reason"] = "new";
        body["source"] = source;
        json::object event;
        event["type"] = "event";
        event["event"] = "loadedSource";
        event["body"] = std::move(body);
        output.push_back(std::move(event));
    }
}

// ---- main view and OPM preview profile ----------------------------------------------------

Result<MainViewChoice> preferred_main_view(const CompiledSources& sources,
                                           const std::optional<std::string>& requested_module) {
    auto it = sources.sources.begin();
    for (; it != sources.sources.end(); ++it)
        if (is_main_candidate(sources, it->second.view, requested_module)) break;
    if (it == sources.sources.end()) return std::unexpected(unsupported_error("preferred compiled main view is unavailable"));
    for (auto rest = std::next(it); rest != sources.sources.end(); ++rest)
        if (is_main_candidate(sources, rest->second.view, requested_module))
            return std::unexpected(unsupported_error("preferred compiled main view is ambiguous"));
    return MainViewChoice{it->first, it->second.view};
}

std::optional<MainViewCandidates> main_view_candidates(const CompiledSources& sources,
                                                       const std::optional<std::string>& requested_module) {
    if (sources.sources.empty()) return std::nullopt;
    MainViewCandidates result;
    for (const auto& [reference, source] : sources.sources) {
        if (requested_module && source.view.module == *requested_module) result.requested_module_matched = true;
        if (is_main_candidate(sources, source.view, requested_module)) ++result.candidate_count;
    }
    return result;
}

Result<void> apply_opm_preview_profile(CompiledSources& sources, std::vector<json::object> definitions,
                                       bool entry_without_parameters) {
    if (sources.view_preference != ViewPreference::Source || sources.program_kind != 0 || !sources.sources.empty())
        return std::unexpected(protocol_error("OPM preview source profile cannot replace an existing binding"));
    sources.opm_preview = true;
    sources.profile = std::move(definitions);
    sources.entry_without_parameters = entry_without_parameters;
    return {};
}

Result<void> check_explicit_cl_arguments(const CompiledSources& sources, std::string_view main_view_id) {
    auto text = resolve_opm_compiled_source(sources, main_view_id);
    if (!text) return std::unexpected(std::move(text).error());
    if (sources.entry_without_parameters) return {};
    const auto count = static_cast<std::uint32_t>(sources.profile.size());
    auto hints = interface::cl_header::parse_cl_header(*text, count, count);
    if (!hints) return std::unexpected(std::move(hints).error());
    static constexpr std::array<std::string_view, 6> kCompared = {"position", "type",    "byteLength",
                                                                  "scale",    "passing", "usage"};
    const auto pairs = std::min(hints->size(), sources.profile.size());
    for (std::size_t i = 0; i < pairs; ++i)
        for (auto key : kCompared)
            if (member_or_null((*hints)[i], key) != member_or_null(sources.profile[i], key))
                return std::unexpected(protocol_error("explicit arguments contradict the actual compiled CL header"));
    return {};
}

}  // namespace zoredidaruv::debugger::dap::native::sources
