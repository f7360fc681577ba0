#pragma once
// The compiled sources of one native debug session: the views the debug
// server lists for the debugged program (source and listing views), each
// shown to the DAP client as a source without a file, named by a positive
// sourceReference. The registry records which program the session debugs,
// which views belong to it, the text read so far and the one source read
// in progress; it chooses the main view (where the entry stop is shown) and
// keeps the explicit parameter profile of an OPM CL preview launch.
//
// The registry is a plain value inside the session's runtime state and is
// touched only by the session's owner task: no locks, no waits. Every text
// it releases is overwritten with zeros first.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zoredidaruv::debugger::dap::native::sources {

using protocol::ProgramViewRow;
using ViewPreference = arguments::CompiledViewPreference;

inline constexpr std::uint32_t kSourceView = 1;
inline constexpr std::uint32_t kListingView = 2;
// The compiler code of OPM CL.
inline constexpr std::uint32_t kOpmClCompiler = 0x60001;

inline constexpr std::size_t kMaxInventoryViews = 256;
inline constexpr std::size_t kMaxViewIdBytes = 1024;
inline constexpr std::uint32_t kMaxPageLines = 512;
inline constexpr std::uint64_t kMaxCachedTextBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMaxViewTextBytes = 512 * 1024;

inline constexpr std::string_view kUnknownReference = "unknown or foreign compiled sourceReference";

// The last line of a view that the host did not return.
struct FinalLineGap {
    std::string message_id;
    std::uint32_t line = 0;
};

struct CompiledSource {
    ProgramViewRow view;
    // 32 upper-case hexadecimal digits the client echoes in adapterData.
    std::string source_binding;
    // The text once read from the host; wiped whenever it is released.
    std::optional<std::string> content;
    std::optional<FinalLineGap> final_line_gap;
    bool changed_since_compile = false;

    CompiledSource() = default;
    CompiledSource(CompiledSource&&) noexcept = default;
    CompiledSource& operator=(CompiledSource&&) noexcept;
    CompiledSource(const CompiledSource&) = delete;
    CompiledSource& operator=(const CompiledSource&) = delete;
    ~CompiledSource();
};

// The native read of one source's text, page by page: the page scheduled
// (lines first to last, at most 512), the text joined so far through the
// one line consecutive pages share, and the refusal of a SOURCE view's
// final line, kept while the line is probed alone.
struct PendingSourceRead {
    ProgramViewRow view;
    std::int32_t first = 1;
    std::int32_t last = 0;
    std::string text;
    // The last line of the previous page, which the next page repeats.
    std::string overlap;
    std::optional<ZezuzError> deferred_failure;
    std::optional<std::string> final_line_message;
    std::int32_t final_line = 0;
    // The scheduled page is the final line alone, asked for after a refusal.
    bool probing = false;
    // Where the overlap line begins in `text`.
    std::uint64_t overlap_offset = 0;
    std::int32_t source_reference = 0;
    // The request of the scheduled page has been written.
    bool page_sent = false;
    bool changed = false;

    PendingSourceRead() = default;
    PendingSourceRead(PendingSourceRead&&) noexcept = default;
    PendingSourceRead& operator=(PendingSourceRead&&) noexcept;
    PendingSourceRead(const PendingSourceRead&) = delete;
    PendingSourceRead& operator=(const PendingSourceRead&) = delete;
    ~PendingSourceRead();
};

struct CompiledSources {
    std::string program;
    std::string library;
    // Explicit parameter definitions of an OPM CL preview launch.
    std::vector<boost::json::object> profile;
    std::optional<PendingSourceRead> pending_read;
    std::map<std::int32_t, CompiledSource> sources;
    std::uint64_t cached_text_bytes = 0;
    std::uint8_t program_kind = 0;
    bool opm_preview = false;
    bool entry_without_parameters = false;
    ViewPreference view_preference = ViewPreference::Source;
};

// ---- creation, preference and references ----

// An empty registry for the program (names checked and upper-cased).
Result<CompiledSources> new_compiled_sources(std::string_view library, std::string_view program,
                                             std::uint8_t program_kind);

// Conflict "compiled view preference is already bound" once a source is
// registered or a read is pending.
Result<void> bind_view_preference(CompiledSources& sources, ViewPreference preference);

// Hands out the DAP reference numbers of the whole process: 1, 2, ... up to
// 2,147,483,646, never reused; then Protocol "DAP native reference space
// exhausted".
class ReferenceCounter {
public:
    explicit ReferenceCounter(std::uint32_t next = 1) : next_(next) {}
    Result<std::int32_t> allocate();

private:
    std::atomic<std::uint32_t> next_;
};
ReferenceCounter& process_references();

// Registers the views of an inventory that belong to the binding, each under
// a new reference with a fresh binding token; refuses an inventory when the
// registry is bound already, when an OPM preview meets a source view that is
// not OPM CL, and when the kept views are none, too many, ambiguous or
// malformed. The registry is unchanged on failure.
Result<void> register_source_inventory(CompiledSources& sources, std::vector<ProgramViewRow> inventory);

// Records for the views under fresh references and binding tokens; nothing
// is kept when the reference space runs out.
Result<std::map<std::int32_t, CompiledSource>> assign_source_references(const std::vector<ProgramViewRow>& views);

// An inventory that describes exactly the registered views (the views it
// may register, compared field by field).
bool inventory_consistent(const CompiledSources& sources, const std::vector<ProgramViewRow>& inventory);

// ---- membership ----

// Whether a view belongs to the session's binding: same program, library
// and kind, and a view kind the preference admits (under "auto" a listing
// view only where its module has no registered source view).
bool same_source_binding(const CompiledSources& sources, const ProgramViewRow& row);
// Some registered source view has the row's program, library, kind and module.
bool has_source_view(const CompiledSources& sources, const ProgramViewRow& row);
// The rows an inventory may register, in order (looks at the rows alone).
std::vector<const ProgramViewRow*> matching_bindings(const CompiledSources& sources,
                                                     const std::vector<ProgramViewRow>& rows);
// The rows of one program, in order.
std::vector<const ProgramViewRow*> rows_of_program(const std::vector<ProgramViewRow>& rows, std::string_view program,
                                                   std::string_view library, std::uint32_t program_kind);

// ---- lookups ----

const CompiledSource* find_source(const CompiledSources& sources, std::int32_t reference);
// The first source registered under that view name, by ascending reference.
std::optional<std::pair<std::int32_t, ProgramViewRow>> find_reference_by_name(const CompiledSources& sources,
                                                                             std::string_view view_id);
// The same without a copy of the view's row (which stays where the sources keep it).
std::optional<std::pair<std::int32_t, const ProgramViewRow*>> find_view_by_name(const CompiledSources& sources,
                                                                                std::string_view view_id);
// The line is the final line of the view that the host did not return.
bool final_line_unavailable(const CompiledSources& sources, std::int32_t reference, std::uint32_t line);
// Any of the lines is.
bool any_final_line_unavailable(const std::vector<std::uint32_t>& lines, const CompiledSources& sources,
                                std::int32_t reference);

// ---- texts ----

// Whether an editor's text is the compiled text: both free of NUL, every
// carriage return followed by a line feed and none at the end, exactly
// `line_count` lines (one final line feed is no line of its own), equal
// line by line.
bool is_valid_source_text(std::string_view compiled, std::string_view mounted, std::int32_t line_count);

enum class MountedTextMatch : std::uint8_t { NotComparable = 0, Same = 1, NotRead = 2 };
Result<MountedTextMatch> mounted_text_matches(const CompiledSources& sources, std::int32_t reference,
                                              std::string_view mounted);

// The cached text of the registered OPM CL source under that view name.
Result<std::string_view> resolve_opm_compiled_source(const CompiledSources& sources, std::string_view view_id);

// Starts the read of a source's text: Conflict "native source read is
// already pending", InvalidInput for an unknown reference; pages of at most
// 512 lines. Returns a copy of the source's view.
Result<ProgramViewRow> begin_source_read(CompiledSources& sources, std::int32_t reference);

// After an attach cleanup: no read pending, every text wiped and dropped;
// the sources and their references stay.
void reset_compiled_sources(CompiledSources& sources);

// ---- DAP bodies ----

// The DAP Source object of a registered source.
Result<boost::json::object> compiled_source_object(const CompiledSources& sources, std::int32_t reference);
// {"sources": [...]} in the order the client lists them.
Result<boost::json::object> loaded_sources_body(const CompiledSources& sources);
// {"content", "mimeType"}, or nothing while the text is not read.
Result<std::optional<boost::json::object>> source_content_body(const CompiledSources& sources,
                                                               std::int32_t reference);
// The console notice of a source whose text is incomplete or changed since
// compilation, or nothing.
Result<std::optional<boost::json::object>> held_source_warning(const CompiledSources& sources,
                                                               std::int32_t reference);
// One loadedSource event ("new") per Source object, appended in order.
void loaded_source_events(const std::vector<boost::json::object>& source_objects,
                          std::vector<boost::json::object>& output);

// ---- main view and OPM preview profile ----

struct MainViewChoice {
    std::int32_t reference = 0;
    ProgramViewRow view;
};

// The one registered view that shows the entry stop: of the binding, of the
// requested module when one is asked for, and (for a program outside an
// OPM preview) the view of the module holding the entry.
Result<MainViewChoice> preferred_main_view(const CompiledSources& sources,
                                           const std::optional<std::string>& requested_module);

struct MainViewCandidates {
    bool requested_module_matched = false;
    std::uint64_t candidate_count = 0;
};
// Nothing while no source is registered.
std::optional<MainViewCandidates> main_view_candidates(const CompiledSources& sources,
                                                       const std::optional<std::string>& requested_module);

// Binds the explicit parameter definitions of an OPM CL preview launch to a
// fresh registry (preference source, a program, nothing registered).
Result<void> apply_opm_preview_profile(CompiledSources& sources, std::vector<boost::json::object> definitions,
                                       bool entry_without_parameters);

// Compares the explicit definitions with the parameters the compiled CL
// header declares, pair by pair over the shorter list.
Result<void> check_explicit_cl_arguments(const CompiledSources& sources, std::string_view main_view_id);

}  // namespace zoredidaruv::debugger::dap::native::sources

namespace zoredidaruv::debugger::dap::native {

// A DAP reference number (a variables or source reference, a frame or
// thread id) from the process's one counter.
inline Result<std::int32_t> allocate_reference() { return sources::process_references().allocate(); }

}  // namespace zoredidaruv::debugger::dap::native
