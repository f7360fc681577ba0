// The compiled-source registry of a native session: which views belong to
// the session, the registration of an inventory, source reads, the text
// comparison with an editor's copy, the DAP bodies, the main view and the
// OPM CL preview profile.

#include "zoredidaruv/src/debugger/dap/native/sources.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace sources_test {
namespace {

namespace json = boost::json;
using namespace zoredidaruv::debugger::dap::native::sources;
using zoredidaruv::debugger::protocol::ProgramViewRow;

// The defaults give a row that a registry made by registry() accepts: the folded names MYLIB and
// PAYROLL, program kind 0 and ten lines. A test therefore spells out only the fields its case
// turns on. View kind 1 is a source view and 2 a listing view, as the expected bodies further down
// show.
ProgramViewRow row(std::string module, std::string view_id, std::uint32_t view_kind, bool has_main = false,
                   std::uint32_t program_kind = 0, std::uint32_t compiler = 0x170002, std::int32_t lines = 10) {
    ProgramViewRow r;
    r.program = "PAYROLL";
    r.library = "MYLIB";
    r.module = std::move(module);
    r.view_id = std::move(view_id);
    r.view_text = "text";
    r.program_kind = program_kind;
    r.view_kind = view_kind;
    r.line_count = lines;
    r.compiler = compiler;
    r.has_main = has_main;
    return r;
}

// The names go in as lower case while row() writes them in upper case, so tests that register rows
// through this helper also depend on the folding. The preference is bound before a registration,
// because binding a different one afterwards is refused.
CompiledSources registry(ViewPreference preference = ViewPreference::Source, std::uint8_t kind = 0) {
    auto sources = new_compiled_sources("mylib", "payroll", kind).value();
    EXPECT_TRUE(bind_view_preference(sources, preference));
    return sources;
}

// The references come out in the container's own order. Tests use refs[0], refs[1] and so on as
// the order of registration, which holds because references increase and are walked in ascending
// order.
std::vector<std::int32_t> references(const CompiledSources& sources) {
    std::vector<std::int32_t> out;
    for (const auto& [reference, source] : sources.sources) out.push_back(reference);
    return out;
}

// Keys are written sorted, so an expected text does not depend on the order in which the code
// under test inserted them.
std::string dump(const json::value& value) { return base::json::write_sorted(value).value(); }

TEST(CompiledSources, NewRegistryChecksAndFoldsTheNames) {
    auto sources = new_compiled_sources("mylib", "payroll", 0).value();
    EXPECT_EQ(sources.library, "MYLIB");
    EXPECT_EQ(sources.program, "PAYROLL");
    // An IBM i object name cannot start with a digit, so this name is refused before a registry
    // exists.
    EXPECT_EQ(new_compiled_sources("1LIB", "PAYROLL", 0).error().display(),
              "invalid explicit debugger program/library name");
}

TEST(CompiledSources, BindingFollowsPreferenceProgramAndKind) {
    struct Case {
        ViewPreference preference;
        ProgramViewRow candidate;
        // When set, source view S of module M is already in the registry before the candidate is
        // compared.
        bool registered_source_view_of_module;
        bool belongs;
    };
    // The third and fourth rows differ only in the registry's state: under Auto the listing of M
    // belongs while M has no source view registered, and stops belonging once it has one. View
    // kind 3 belongs to neither group, so even Auto refuses it.
    const Case cases[] = {
        {ViewPreference::Source, row("M", "S", 1), false, true},
        {ViewPreference::Source, row("M", "L", 2), false, false},
        {ViewPreference::Auto, row("M", "L", 2), false, true},
        {ViewPreference::Auto, row("M", "L", 2), true, false},
        {ViewPreference::Listing, row("M", "S", 1), false, false},
        {ViewPreference::Listing, row("M", "L", 2), false, true},
        {ViewPreference::Auto, row("M", "X", 3), false, false},
        // The binding compares the program kind.
        {ViewPreference::Source, row("M", "S", 1, false, 1), false, false},
    };
    for (const auto& c : cases) {
        auto sources = registry(c.preference);
        // The entry is put into the map by hand, with an arbitrary key, so that the case depends
        // on the comparison alone and not on register_source_inventory.
        if (c.registered_source_view_of_module) sources.sources.emplace(1, CompiledSource{}).first->second.view = row("M", "S", 1);
        EXPECT_EQ(same_source_binding(sources, c.candidate), c.belongs)
            << static_cast<int>(c.preference) << " " << c.candidate.view_id;
    }
}

TEST(CompiledSources, MatchingBindingsLooksAtRowsAloneAndHonoursTheOpmPreview) {
    // S and R are source views, L is a listing, and O is a source view of program kind 1, which a
    // registry of kind 0 drops. Only S carries the compiler value that the OPM preview accepts.
    const std::vector<ProgramViewRow> rows = {row("M", "S", 1, false, 0, 0x60001), row("M", "R", 1), row("M", "L", 2),
                                              row("M", "O", 1, false, 1)};
    auto source_only = registry();
    EXPECT_EQ(matching_bindings(source_only, rows).size(), 2u);
    auto automatic = registry(ViewPreference::Auto);
    // S, R and L remain. L is kept although S is a source view of the same module, because the
    // rows are not weighed against each other; only a source view already in the registry would
    // push the listing out.
    EXPECT_EQ(matching_bindings(automatic, rows).size(), 3u);
    auto preview = registry();
    preview.opm_preview = true;
    // The preview narrows the two source views to the one with compiler 0x60001, so R with the
    // default compiler goes.
    const auto kept = matching_bindings(preview, rows);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->view_id, "S");
    // This filter looks at program, library and kind and not at the view kind: S, R and L count
    // for kind 0, and no row has kind 2.
    EXPECT_EQ(rows_of_program(rows, "PAYROLL", "MYLIB", 0).size(), 3u);
    EXPECT_TRUE(rows_of_program(rows, "PAYROLL", "MYLIB", 2).empty());
}

TEST(CompiledSources, RegistersAnInventoryOnceUnderIncreasingReferences) {
    auto sources = registry(ViewPreference::Auto);
    // The third row has another program kind. It is left out without failing the inventory, which
    // is why two references are expected from three rows. S and L of the same module both get one,
    // so a listing is not refused because of a source view that arrives in the same inventory.
    ASSERT_TRUE(register_source_inventory(sources, {row("M", "S", 1), row("M", "L", 2), row("N", "X", 1, false, 1)}));
    const auto refs = references(sources);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_LT(refs[0], refs[1]);
    EXPECT_EQ(sources.sources.at(refs[0]).view.view_id, "S");
    EXPECT_EQ(sources.sources.at(refs[1]).view.view_id, "L");
    // The binding is a 32-character text and differs between two views of the same module, so it
    // identifies a view and not just the module.
    EXPECT_EQ(sources.sources.at(refs[0]).source_binding.size(), 32u);
    EXPECT_NE(sources.sources.at(refs[0]).source_binding, sources.sources.at(refs[1]).source_binding);

    // The second inventory is refused although S2 is a view id the registry does not hold yet:
    // what counts is that something is registered at all. The refusal must leave the first
    // references as they were.
    EXPECT_EQ(register_source_inventory(sources, {row("M", "S2", 1)}).error().display(),
              "native source inventory cannot replace an existing binding");
    EXPECT_EQ(references(sources), refs);
}

TEST(CompiledSources, RefusesAbsentAmbiguousOrMalformedInventories) {
    struct Case {
        const char* what;
        ViewPreference preference;
        bool opm_preview;
        std::vector<ProgramViewRow> inventory;
        const char* error;
    };
    // Most of the cases share this one error text, so the `what` label is what tells a failing
    // case from the others.
    const char* kRefused = "native compiled view inventory is absent, ambiguous or oversized";
    // 257 views are one more than accepted. The loop after the table registers exactly 256, which
    // pins the limit from both sides.
    std::vector<ProgramViewRow> too_many;
    for (int i = 0; i < 257; ++i) too_many.push_back(row("M", "V" + std::to_string(i), 1));
    // The repeated id S sits in two different modules, so view ids have to be unique over the
    // whole inventory and not just within a module. The last two cases run with the preview on: a
    // source view of another compiler has its own error, while two acceptable CL views are
    // ambiguous, because the preview works with a single one.
    const Case cases[] = {
        {"nothing of the binding", ViewPreference::Source, false, {row("M", "L", 2)}, kRefused},
        {"no listing under listing", ViewPreference::Listing, false, {row("M", "S", 1)}, kRefused},
        {"repeated view id", ViewPreference::Source, false, {row("M", "S", 1), row("N", "S", 1)}, kRefused},
        {"empty view id", ViewPreference::Source, false, {row("M", "", 1)}, kRefused},
        {"long view id", ViewPreference::Source, false, {row("M", std::string(1025, 'V'), 1)}, kRefused},
        {"no lines", ViewPreference::Source, false, {row("M", "S", 1, false, 0, 0x170002, 0)}, kRefused},
        {"over 256 views", ViewPreference::Source, false, too_many, kRefused},
        {"OPM preview with a non-CL source view", ViewPreference::Source, true, {row("M", "S", 1)},
         "actual OPM CLP compiler profile is unsupported"},
        {"two OPM CL views", ViewPreference::Source, true,
         {row("M", "S", 1, false, 0, 0x60001), row("N", "T", 1, false, 0, 0x60001)}, kRefused},
    };
    for (const auto& c : cases) {
        auto sources = registry(c.preference);
        sources.opm_preview = c.opm_preview;
        auto result = register_source_inventory(sources, c.inventory);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().display(), c.error) << c.what;
        // A refused inventory registers nothing, not even the rows that were valid by themselves,
        // so a caller never sees half an inventory.
        EXPECT_TRUE(sources.sources.empty()) << c.what;
    }
    std::vector<ProgramViewRow> exactly;
    for (int i = 0; i < 256; ++i) exactly.push_back(row("M", "V" + std::to_string(i), 1));
    auto sources = registry();
    EXPECT_TRUE(register_source_inventory(sources, exactly));
}

TEST(CompiledSources, ReferenceCounterStopsBeforeTheReservedNumber) {
    // The start is one below the largest signed 32-bit value, 0x7FFFFFFF. One reference can still
    // be given out, and the next call fails instead of returning the maximum.
    ReferenceCounter counter(0x7FFFFFFE);
    EXPECT_EQ(counter.allocate().value(), 0x7FFFFFFE);
    EXPECT_EQ(counter.allocate().error().display(), "DAP native reference space exhausted");
    // Exhaustion lasts: a further call fails as well and does not wrap round to numbers that may
    // be in use.
    EXPECT_FALSE(counter.allocate());
}

TEST(CompiledSources, PreferenceCannotChangeOnceBound) {
    auto sources = registry();
    ASSERT_TRUE(register_source_inventory(sources, {row("M", "S", 1)}));
    // registry() has bound Source and a view is registered under it, so a switch to Auto would
    // leave the registry with views chosen by another rule.
    auto refused = bind_view_preference(sources, ViewPreference::Auto);
    EXPECT_EQ(refused.error().display(), "compiled view preference is already bound");
    EXPECT_EQ(refused.error().category(), zezuz::ErrorCategory::Conflict);
}

TEST(CompiledSources, SourceReadsAreOneAtATimeInPagesOfAtMost512Lines) {
    auto sources = registry();
    // One view is longer than a page and the other fills a page exactly, so both ways of arriving
    // at a last line of 512 are covered.
    ASSERT_TRUE(register_source_inventory(sources, {row("M", "S", 1, false, 0, 0x170002, 1000),
                                                    row("N", "T", 1, false, 0, 0x170002, 512)}));
    const auto refs = references(sources);
    auto view = begin_source_read(sources, refs[0]);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->view_id, "S");
    // Lines count from 1 and the range includes both ends: of the 1000 lines the first page asks
    // for 1 to 512.
    EXPECT_EQ(sources.pending_read->last, 512);
    EXPECT_EQ(sources.pending_read->first, 1);
    EXPECT_FALSE(sources.pending_read->page_sent);

    // The pending read blocks the whole registry: asking for the same view again is refused just
    // as asking for the other one is.
    for (auto reference : refs) {
        auto busy = begin_source_read(sources, reference);
        EXPECT_EQ(busy.error().display(), "native source read is already pending");
        EXPECT_EQ(busy.error().category(), zezuz::ErrorCategory::Conflict);
    }
    // The text and the byte count are set by hand as a finished read would leave them, four bytes
    // for "text". The reset has to clear both together, or the count would no longer agree with
    // the texts held.
    sources.sources.at(refs[0]).content = "text";
    sources.cached_text_bytes = 4;
    reset_compiled_sources(sources);
    EXPECT_FALSE(sources.pending_read);
    EXPECT_FALSE(sources.sources.at(refs[0]).content);
    EXPECT_EQ(sources.cached_text_bytes, 0u);
    // The reset drops reads and cached text but keeps the references, so those already handed to
    // an editor still name the same views.
    EXPECT_EQ(references(sources), refs);
    ASSERT_TRUE(begin_source_read(sources, refs[1]));
    EXPECT_EQ(sources.pending_read->last, 512);
    // The pending read is dropped first, so that the next refusal can only be about the reference
    // and not about a read in progress.
    reset_compiled_sources(sources);
    EXPECT_EQ(begin_source_read(sources, 0).error().display(), "unknown or foreign compiled sourceReference");
}

TEST(CompiledSources, FinalLineGapAndMountedTextComparison) {
    auto sources = registry(ViewPreference::Auto);
    ASSERT_TRUE(register_source_inventory(sources, {row("M", "S", 1, false, 0, 0x170002, 3), row("N", "L", 2)}));
    const auto refs = references(sources);
    // This is a reference into the registry, so the changes made to the view below are seen by the
    // calls that take `sources`.
    auto& source = sources.sources.at(refs[0]);
    // A text that has not been read is an answer of its own and not an error, so a caller can tell
    // "not known yet" from "different".
    EXPECT_EQ(mounted_text_matches(sources, refs[0], "a\nb\nc\n").value(), MountedTextMatch::NotRead);
    // The held text mixes a CRLF with a bare LF and has no line end after its last line. The
    // comparison must see the same three lines in it as in "a\nb\nc\n".
    source.content = "a\r\nb\nc";
    struct Case {
        std::string mounted;
        MountedTextMatch expected;
    };
    // One final line feed more or less makes no difference, but a second one adds an empty fourth
    // line and "a\nb\n" has a line too few. A carriage return without a line feed is not taken as
    // a line end, neither inside the text nor at its end. The text with the NUL is built with an
    // explicit length of 6, since a plain literal would stop at the NUL and test only "a\nb".
    const Case cases[] = {
        {"a\nb\nc\n", MountedTextMatch::Same},     {"a\nb\nc", MountedTextMatch::Same},
        {"a\nb\nx\n", MountedTextMatch::NotComparable}, {"a\nb\n", MountedTextMatch::NotComparable},
        {"a\nb\nc\n\n", MountedTextMatch::NotComparable}, {"a\rb\nc\n", MountedTextMatch::NotComparable},
        {"a\nb\nc\r", MountedTextMatch::NotComparable}, {std::string("a\nb\0\nc", 6), MountedTextMatch::NotComparable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mounted_text_matches(sources, refs[0], c.mounted).value(), c.expected) << c.mounted;
    // The second view is a listing whose text was never read, yet the answer is NotComparable and
    // not NotRead: an editor's file is not compared with a listing at all.
    EXPECT_EQ(mounted_text_matches(sources, refs[1], "x").value(), MountedTextMatch::NotComparable);
    EXPECT_EQ(mounted_text_matches(sources, 0, "x").error().display(), "unknown or foreign compiled sourceReference");

    source.final_line_gap = FinalLineGap{"CPF9565", 3};
    EXPECT_EQ(mounted_text_matches(sources, refs[0], "a\nb\nc\n").value(), MountedTextMatch::NotComparable);
    EXPECT_TRUE(final_line_unavailable(sources, refs[0], 3));
    EXPECT_FALSE(final_line_unavailable(sources, refs[0], 2));
    // An unknown reference is simply "not unavailable" here, whereas mounted_text_matches reports
    // it as an error.
    EXPECT_FALSE(final_line_unavailable(sources, 0, 3));
    EXPECT_TRUE(any_final_line_unavailable({1, 3}, sources, refs[0]));
    EXPECT_FALSE(any_final_line_unavailable({1, 2}, sources, refs[0]));
    EXPECT_FALSE(any_final_line_unavailable({3}, sources, refs[1]));
}

TEST(CompiledSources, SourceObjectAndBodies) {
    auto sources = registry(ViewPreference::Auto, 0);
    // The listing is registered before the source view of the same module, and a view without a
    // module name comes last. The order of loaded_sources_body checked below therefore cannot be
    // the order of registration.
    ASSERT_TRUE(register_source_inventory(
        sources, {row("PAYROLL", "L", 2, true), row("PAYROLL", "S", 1, true), row("", "U", 1, false, 0, 0x99)}));
    const auto refs = references(sources);
    const auto& listing = sources.sources.at(refs[0]);
    auto object = compiled_source_object(sources, refs[0]).value();
    EXPECT_EQ(object.at("name").as_string(), "MYLIB/PAYROLL:PAYROLL (LISTING)");
    EXPECT_EQ(object.at("origin").as_string(), "ZID i compiled LISTING view");
    const auto& zezuz = object.at("adapterData").at("zezuz").as_object();
    EXPECT_EQ(zezuz.at("sourceBinding").as_string(), listing.source_binding);
    // The language comes from the default compiler value of row(). It shows up again in the
    // presentation name and, in words, in the detail text.
    EXPECT_EQ(zezuz.at("language").as_string(), "rpgle");
    EXPECT_EQ(zezuz.at("presentation").at("name").as_string(), "PAYROLL.rpgle.listing.pgm");
    EXPECT_EQ(zezuz.at("presentation").at("detail").as_string(),
              "MYLIB/PAYROLL \u2014 Module: PAYROLL \u2014 LISTING \u2014 View language: ILE RPG");

    // The compiler value 0x99 is not recognised and the module name is empty. The language key is
    // then absent, not empty, and the presentation name loses that part, while the detail text
    // spells out "none" and "unknown".
    auto unknown = compiled_source_object(sources, refs[2]).value();
    const auto& unknown_zezuz = unknown.at("adapterData").at("zezuz").as_object();
    EXPECT_FALSE(unknown_zezuz.contains("language"));
    EXPECT_EQ(unknown_zezuz.at("presentation").at("name").as_string(), "PAYROLL.pgm");
    EXPECT_EQ(unknown_zezuz.at("presentation").at("detail").as_string(),
              "MYLIB/PAYROLL \u2014 Module: none \u2014 SOURCE \u2014 View language: unknown");

    // Under "auto" the source view of a module is listed before its listing.
    auto body = loaded_sources_body(sources).value();
    // The result is the reverse of the registration: the view without a module first, then the
    // source view of PAYROLL, then its listing.
    const auto& listed = body.at("sources").as_array();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].at("sourceReference").as_int64(), refs[2]);
    EXPECT_EQ(listed[1].at("sourceReference").as_int64(), refs[1]);
    EXPECT_EQ(listed[2].at("sourceReference").as_int64(), refs[0]);

    // The call succeeds with an empty optional while the text is not held, so "read it first" is
    // kept apart from the error for an unknown reference.
    EXPECT_FALSE(source_content_body(sources, refs[0]).value());
    sources.sources.at(refs[0]).content = "listing";
    EXPECT_EQ(dump(*source_content_body(sources, refs[0]).value()),
              R"({"content":"listing","mimeType":"text/x-ibmi-listing"})");
    EXPECT_EQ(source_content_body(sources, 99999999).error().display(), "unknown or foreign compiled sourceReference");
}

TEST(CompiledSources, WarningOfAChangedOrIncompleteSource) {
    auto sources = registry();
    ASSERT_TRUE(register_source_inventory(sources, {row("M", "S", 1)}));
    const auto reference = references(sources)[0];
    auto& source = sources.sources.at(reference);
    // The flag is set before there is any text. The warning is about text being shown, so it has
    // to wait until content is held.
    source.changed_since_compile = true;
    EXPECT_FALSE(held_source_warning(sources, reference).value()) << "nothing while the text is not read";
    source.content = "text";
    auto warning = held_source_warning(sources, reference).value();
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->at("body").at("output").as_string(),
              "Source has changed since compilation. Line positions may differ.\n");
    // Both conditions now hold. They are joined in one event, the missing line first and each
    // sentence on its own line, and the line number is taken from the gap.
    source.final_line_gap = FinalLineGap{"CPF9565", 10};
    EXPECT_EQ(held_source_warning(sources, reference).value()->at("body").at("output").as_string(),
              "Final source line 10 is unavailable. Only text returned by ZID i is shown.\n"
              "Source has changed since compilation. Line positions may differ.\n");
    // With both causes gone the answer is an empty optional again, although the text is still
    // held.
    source.changed_since_compile = false;
    source.final_line_gap.reset();
    EXPECT_FALSE(held_source_warning(sources, reference).value());
}

TEST(CompiledSources, LoadedSourceEventsListBodyEventType) {
    std::vector<json::object> out;
    // An empty list must not produce an event without a source.
    loaded_source_events({}, out);
    EXPECT_TRUE(out.empty());
    json::object source;
    source["name"] = "X";
    loaded_source_events({source}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(dump(out[0]), R"({"body":{"reason":"new","source":{"name":"X"}},"event":"loadedSource","type":"event"})");
}

TEST(MainView, ChoosesTheOneCandidate) {
    struct Case {
        const char* what;
        std::uint8_t kind;
        ViewPreference preference;
        std::vector<ProgramViewRow> inventory;
        // The module the caller asks for; without it a program is searched by its entry module.
        std::optional<std::string> module;
        std::optional<std::string> chosen;  // view id, or nothing for the error
        const char* error;
        // Checked for refused choices too, so the count has to explain the error: 0 for
        // unavailable, 2 for ambiguous.
        std::uint64_t candidates;
    };
    // For program kind 0 only views with has_main are candidates, so two views without it count 0,
    // and B is chosen although A holds the lower reference. For kind 1 has_main is not needed: A
    // and B both count, which is ambiguous until module B is asked for. Under Auto a module counts
    // once: AL is registered first, but AS replaces it and the count stays 1.
    const Case cases[] = {
        {"no entry module", 0, ViewPreference::Source, {row("A", "A", 1), row("B", "B", 1)}, {}, {},
         "preferred compiled main view is unavailable", 0},
        {"the entry module, at any reference", 0, ViewPreference::Source, {row("A", "A", 1), row("B", "B", 1, true)},
         {}, "B", nullptr, 1},
        {"service program, two views", 1, ViewPreference::Source,
         {row("A", "A", 1, false, 1), row("B", "B", 1, false, 1)}, {}, {}, "preferred compiled main view is ambiguous", 2},
        {"service program, module asked for", 1, ViewPreference::Source,
         {row("A", "A", 1, false, 1), row("B", "B", 1, false, 1)}, "B", "B", nullptr, 1},
        {"auto: a module's source view before its listing", 0, ViewPreference::Auto,
         {row("A", "AL", 2, true), row("A", "AS", 1, true)}, {}, "AS", nullptr, 1},
        {"auto: a module with only a listing view", 0, ViewPreference::Auto, {row("A", "AL", 2, true)}, {}, "AL",
         nullptr, 1},
    };
    for (const auto& c : cases) {
        // The kind has to equal the program kind of the rows, or the inventory itself would be
        // refused as having nothing of the binding.
        auto sources = registry(c.preference, c.kind);
        ASSERT_TRUE(register_source_inventory(sources, c.inventory)) << c.what;
        auto choice = preferred_main_view(sources, c.module);
        if (c.chosen) {
            ASSERT_TRUE(choice) << c.what;
            EXPECT_EQ(choice->view.view_id, *c.chosen) << c.what;
            // The reference and the view in a choice have to belong together, since a client reads
            // by the reference.
            EXPECT_EQ(sources.sources.at(choice->reference).view.view_id, *c.chosen) << c.what;
        } else {
            ASSERT_FALSE(choice) << c.what;
            EXPECT_EQ(choice.error().display(), c.error) << c.what;
            EXPECT_EQ(choice.error().category(), zezuz::ErrorCategory::Unsupported) << c.what;
        }
        EXPECT_EQ(main_view_candidates(sources, c.module)->candidate_count, c.candidates) << c.what;
    }
}

TEST(MainView, CandidatesOfAnEmptyRegistryOrAModuleSeenOnlyAsListing) {
    auto empty = registry();
    // With nothing registered there is no candidate record at all, even for a named module.
    EXPECT_FALSE(main_view_candidates(empty, std::string("A")));
    // The listing has to be registered under Listing because a source-only registry would refuse
    // it. The field is then assigned directly, since bind_view_preference does not allow a change.
    auto sources = registry(ViewPreference::Listing);
    ASSERT_TRUE(register_source_inventory(sources, {row("A", "AL", 2, true)}));
    sources.view_preference = ViewPreference::Source;  // the registry as a source-only session sees it
    const auto candidates = main_view_candidates(sources, std::string("A"));
    ASSERT_TRUE(candidates);
    // The module is known but has no view the preference can use. That is a match with a count of
    // 0, which differs from module Z, which is not found at all.
    EXPECT_TRUE(candidates->requested_module_matched);
    EXPECT_EQ(candidates->candidate_count, 0u);
    EXPECT_FALSE(main_view_candidates(sources, std::string("Z"))->requested_module_matched);
    EXPECT_FALSE(main_view_candidates(sources, std::nullopt)->requested_module_matched);
}

// Builds one parameter as a parsed JSON object, so its numbers have the types a client's request
// would give them.
json::object definition(int position, int length, std::string usage = "input") {
    return json::parse(R"({"position":)" + std::to_string(position) +
                       R"(,"type":"char","byteLength":)" + std::to_string(length) +
                       R"(,"passing":"reference","usage":")" + usage + R"("})")
        .as_object();
}

TEST(OpmPreview, ProfileOnlyOnAFreshProgramRegistry) {
    auto fresh = registry();
    ASSERT_TRUE(apply_opm_preview_profile(fresh, {definition(1, 10)}, false));
    // A profile may be applied again while no view is registered. It replaces the earlier one: the
    // size is 2 afterwards, not 3.
    ASSERT_TRUE(apply_opm_preview_profile(fresh, {definition(1, 10), definition(2, 5)}, false));
    EXPECT_TRUE(fresh.opm_preview);
    EXPECT_EQ(fresh.profile.size(), 2u);

    // Each registry breaks one condition: a preference other than Source, a program kind other
    // than 0, and a view that is already registered.
    auto automatic = registry(ViewPreference::Auto);
    auto service = registry(ViewPreference::Source, 1);
    auto bound = registry();
    ASSERT_TRUE(register_source_inventory(bound, {row("M", "S", 1)}));
    // The loop takes pointers so that it works on the registries themselves, and the check of the
    // untouched flag is not made on a copy.
    for (auto* sources : {&automatic, &service, &bound}) {
        auto refused = apply_opm_preview_profile(*sources, {definition(1, 10)}, false);
        EXPECT_EQ(refused.error().display(), "OPM preview source profile cannot replace an existing binding");
        EXPECT_EQ(refused.error().category(), zezuz::ErrorCategory::Protocol);
        EXPECT_FALSE(sources->opm_preview);
    }
}

TEST(OpmPreview, ExplicitArgumentsMeetTheCompiledHeader) {
    // Four lines, matching the line count of the row registered below, that declare &A with 10 and
    // &B with 5 characters.
    const std::string header = "PGM PARM(&A &B)\nDCL VAR(&A) TYPE(*CHAR) LEN(10)\nDCL VAR(&B) TYPE(*CHAR) LEN(5)\n"
                               "ENDPGM\n";
    auto prepared = [&](std::vector<json::object> profile, bool no_parameters, bool cached = true) {
        auto sources = registry();
        // The profile has to come before the inventory, because it is refused once a view is
        // registered. With the preview on, the row then needs compiler 0x60001 to be accepted.
        EXPECT_TRUE(apply_opm_preview_profile(sources, std::move(profile), no_parameters));
        EXPECT_TRUE(register_source_inventory(sources, {row("M", "CLV", 1, true, 0, 0x60001, 4)}));
        if (cached) sources.sources.begin()->second.content = header;
        return sources;
    };
    auto same = prepared({definition(1, 10), definition(2, 5)}, false);
    EXPECT_TRUE(check_explicit_cl_arguments(same, "CLV"));

    // Positions, types and lengths still agree with the header. Only the usage of the second
    // parameter differs, and that alone is a contradiction.
    auto usage_differs = prepared({definition(1, 10), definition(2, 5, "output")}, false);
    auto refused = check_explicit_cl_arguments(usage_differs, "CLV");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "explicit arguments contradict the actual compiled CL header");

    auto no_parameters = prepared({}, true);
    // With no parameters declared the text is not held against a header, so even this content
    // passes. It still has to be cached, as the next case shows.
    no_parameters.sources.begin()->second.content = "not a CL header at all";
    EXPECT_TRUE(check_explicit_cl_arguments(no_parameters, "CLV"));

    auto not_cached = prepared({}, true, false);
    EXPECT_EQ(check_explicit_cl_arguments(not_cached, "CLV").error().display(), "OPM compiled source is not cached");
    EXPECT_EQ(check_explicit_cl_arguments(same, "OTHER").error().display(), "foreign OPM compiled source");
    // The same registry passed above. The changed flag alone now makes the check fail, whatever
    // the header says.
    same.sources.begin()->second.changed_since_compile = true;
    EXPECT_EQ(check_explicit_cl_arguments(same, "CLV").error().display(),
              "OPM compiled-source binding changed or is incomplete");
}

}  // namespace
}  // namespace sources_test
