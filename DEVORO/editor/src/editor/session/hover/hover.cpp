// The hover of a catalog name: the plan of what the hovered name needs, one
// lookup of it (a column, or an object or schema's identity), for objects and
// schemas a second lookup previewing their columns or objects when nothing
// newer waits, and a single target that must be presentable to leave.

#include "DEVORO/editor/src/editor/session/hover/hover.hpp"

#include "DEVORO/editor/src/editor/controller/controller.hpp"
#include "DEVORO/editor/src/editor/session/answers.hpp"
#include "DEVORO/editor/src/editor/session/context.hpp"
#include "DEVORO/editor/src/editor/session/operations.hpp"

#include "DEVORO/src/hover/object_plan/object_plan.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <set>

namespace devoro::editor {

namespace {

namespace md = sql::metadata;
namespace zp = zezuz_provider;
using boost::json::object;

// Counts UTF-8 characters by leaving out continuation bytes (10xxxxxx); the text is taken to be
// valid UTF-8 and is not checked.
std::size_t characters(std::string_view t) {
    return static_cast<std::size_t>(
        std::count_if(t.begin(), t.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Every character at least U+0020 and none in U+007F..U+009F.
bool presentable(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto b = static_cast<unsigned char>(t[i]);
        if (b < 0x20 || b == 0x7F) return false;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the byte after C2 decides: C2 85 is
        // refused, while C2 A0, the no-break space, passes.
        if (b == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) <= 0x9F) return false;
    }
    return true;
}

// Both forms of the name must be present. The byte limits are four times the character limits, 512
// for 128 and 40 for 10, the longest a UTF-8 character can be; testing them first also bounds the
// counting.
bool name_pair(const md::CatalogName& n) {
    return !n.sqlName.empty() && n.sqlName.size() <= 512 && characters(n.sqlName) <= 128 && presentable(n.sqlName) &&
           !n.systemName.empty() && n.systemName.size() <= 40 && characters(n.systemName) <= 10 &&
           presentable(n.systemName);
}

// Types whose columns can be previewed. hover uses it to decide on a second lookup, and the final
// target check uses it again, so a type added here changes both. The size test guards type[0]
// against an empty string.
bool previewable_type(std::string_view type) {
    return type.size() == 1 && std::string_view("LMPTV").find(type[0]) != std::string_view::npos;
}

// The table type must be exactly one printable ASCII byte, 0x20 to 0x7E; its size is tested before
// its first byte is read.
bool object_shown(const md::CatalogTable& o) {
    return name_pair(o.schema) && name_pair(o.name) && o.tableType.size() == 1 && o.tableType[0] >= 0x20 &&
           o.tableType[0] <= 0x7E;
}

bool same_name(const md::CatalogName& a, const md::CatalogName& b) {
    return a.sqlName == b.sqlName && a.systemName == b.systemName;
}

// Visitor that fetches the range from whichever target the variant holds, so each alternative of
// HoverTarget needs a `range` member.
struct RangeOf {
    template <class T>
    const TextRange& operator()(const T& t) const {
        return t.range;
    }
};

}  // namespace

namespace hover {

// The last gate before a target leaves: names, types, counts and the link between a parent and its
// preview are checked again here, whatever the lookups returned. One unfit column or object
// refuses the whole target; nothing is trimmed to fit.
bool is_current_presentable_target(const controller::HoverTarget& target) {
    const auto& range = std::visit(RangeOf{}, target);
    // The range must lie on one line and cover at least one character: 4 to 9 passes, 4 to 4 does
    // not.
    if (range.start.line != range.end.line || range.start.character >= range.end.character) return false;
    if (const auto* c = std::get_if<controller::ColumnHoverTarget>(&target)) {
        return devoro::hover::is_presentable_catalog_object({.schema = c->column.schema.sqlName,
                                                             .name = c->column.name.sqlName,
                                                             .system_name = c->column.name.systemName,
                                                             .type = c->column.dataType,
                                                             .snapshot_second = 1});
    }
    if (const auto* o = std::get_if<controller::ObjectHoverTarget>(&target)) {
        if (!object_shown(o->object)) return false;
        // Absent columns mean that no preview was made, so `more` must be false. An empty list is
        // different: a preview ran and found nothing.
        if (!o->columns) return !o->more;
        if (!previewable_type(o->object.tableType) || o->columns->size() > 16) return false;
        std::set<std::string> seen;
        for (const auto& column : *o->columns) {
            // The insert comes last in the condition, so a name is recorded only after it passed
            // the other tests; a repeated SQL name makes insert report false and refuses the
            // target.
            if (!name_pair(column.name) || column.dataType.empty() || column.dataType.size() > 128 ||
                !presentable(column.dataType) || !seen.insert(column.name.sqlName).second)
                return false;
        }
        return true;
    }
    const auto& s = std::get<controller::SchemaHoverTarget>(target);
    if (!name_pair(s.schema.name) || s.objects.size() > 16) return false;
    std::set<std::string> seen;
    // Each object must name the hovered schema in both its SQL and its system form, and no SQL
    // name may occur twice.
    for (const auto& o : s.objects)
        if (!object_shown(o) || !same_name(o.schema, s.schema.name) || !seen.insert(o.name.sqlName).second) return false;
    return true;
}

}  // namespace hover

namespace session::hover {

// Writes the records with a hover stage. A column plan has one stage, "column"; otherwise index 0
// is "identity" and higher indexes are "preview", which works because hover shifts the second
// lookup's indexes by one before it appends them.
boost::json::array records_to_json(const std::vector<zp::CatalogLookupRecord>& records, bool column_plan) {
    boost::json::array out;
    for (const auto& r : records) {
        const std::string_view stage = column_plan ? "column" : r.need_index == 0 ? "identity" : "preview";
        // Without a host page only the local category is reported, Unknown if it is absent.
        if (!r.host_page) {
            out.push_back(object{
                {"index", r.need_index},
                {"hoverStage", stage},
                {"localCategory", zezuz::error::to_string(r.error_category.value_or(zezuz::ErrorCategory::Unknown))}});
            continue;
        }
        out.push_back(object{
            {"index", r.need_index},
            {"hoverStage", stage},
            {"outcome", sql::to_string(r.outcome)},
            {"category", r.error_category ? boost::json::value(zezuz::error::to_string(*r.error_category))
                                          : boost::json::value(nullptr)},
            {"cursorClose", sql::to_string(r.cleanup.cursor_close)},
            {"parameterRelease", sql::to_string(r.cleanup.parameter_release)},
            {"statementRelease", sql::to_string(r.cleanup.statement_release)},
            {"closeRequired", r.close_required},
            {"stage", r.stage},
            {"projectionFailed", r.projection_failed}});
    }
    return out;
}

namespace {

using Items = std::vector<md::CatalogItem>;

// A record counts as good when it has a host page, no error category and a projection that
// succeeded.
bool clean(const zp::CatalogLookupRecord& r) { return r.host_page && !r.error_category && !r.projection_failed; }

// Decides whether one collection's items may be used: it ran, its context held, it was not
// stopped, and its lookups and records are good. With empty lists the last two tests pass.
bool all_good(const zp::CatalogLookups& l) {
    if (l.not_run || !l.established || l.stopped) return false;
    for (const auto& lookup : l.lookups)
        if (lookup.status < catalog_lookup::LookupStatus::Complete) return false;
    return std::all_of(l.records.begin(), l.records.end(), clean);
}

// The system name is accepted as an alternative only when `system` is set; the comparison is
// exact, with no folding of case.
bool matches(const md::CatalogName& name, std::string_view text, bool system) {
    return name.sqlName == text || (system && name.systemName == text);
}

OperationAnswer reply(std::string_view code) { return {.body = error_answer(code)}; }

}  // namespace

// Finds the hovered schema or object among the items, and returns null for no match as well as for
// several, because an ambiguous name must not show an arbitrary one. The pointer refers into
// `items`, which must stay alive and unchanged while it is used.
const md::CatalogItem* unique_item(const Items& items, const TargetPlan& target, bool system) {
    const md::CatalogItem* found = nullptr;
    int count = 0;
    for (const auto& item : items) {
        bool hit = false;
        if (const auto* s = std::get_if<devoro::hover::SchemaTargetPlan>(&target)) {
            const auto* schema = std::get_if<md::CatalogSchema>(&item);
            hit = schema && matches(schema->name, s->name, system);
        } else if (const auto* o = std::get_if<devoro::hover::ObjectTargetPlan>(&target)) {
            const auto* table = std::get_if<md::CatalogTable>(&item);
            // Schema and object are matched independently, so one may match by its SQL name and
            // the other by its system name.
            hit = table && matches(table->schema, o->schema, system) && matches(table->name, o->object, system);
        }
        if (hit) {
            found = &item;
            ++count;
        }
    }
    return count == 1 ? found : nullptr;
}

std::optional<controller::ColumnHoverTarget> column_target(const analysis::StatementAnalysis& plan, const Items& items,
                                                           bool system, TextRange range, std::uint8_t version_index) {
    // The plan must hold exactly one need, and that need must be for a column; otherwise there is
    // nothing to compare the items with.
    const auto* need = plan.needs.size() == 1 ? std::get_if<analysis::ColumnNeed>(&plan.needs[0]) : nullptr;
    if (!need) return std::nullopt;
    const md::CatalogColumn* found = nullptr;
    int count = 0;
    for (const auto& item : items) {
        const auto* c = std::get_if<md::CatalogColumn>(&item);
        // The need's prefix is compared as a whole name: with the prefix "CITY", an item
        // "CITY_CODE" is passed over and "CITY" is the single hit.
        if (c && matches(c->schema, need->schema, system) && matches(c->table, need->object, system) &&
            matches(c->name, need->prefix, system)) {
            found = c;
            ++count;
        }
    }
    if (count != 1) return std::nullopt;
    return controller::ColumnHoverTarget{*found, range, version_index};
}

// Joins the identity found first with the items of the second lookup. An item of the wrong kind,
// or an object under another schema, gives none instead of being skipped, and hover then answers
// "unavailable".
std::optional<controller::HoverTarget> preview_target(const md::CatalogItem& found, const Items& preview, bool more,
                                                      TextRange range, std::uint8_t version_index) {
    if (const auto* schema = std::get_if<md::CatalogSchema>(&found)) {
        controller::SchemaHoverTarget t{*schema, {}, more, range, version_index};
        for (const auto& item : preview) {
            const auto* o = std::get_if<md::CatalogTable>(&item);
            if (!o || !same_name(o->schema, schema->name)) return std::nullopt;
            t.objects.push_back(*o);
        }
        return t;
    }
    const auto* table = std::get_if<md::CatalogTable>(&found);
    if (!table) return std::nullopt;
    // The column list is present from the start, so a table whose preview returned no columns
    // still differs from one that was not previewed.
    controller::ObjectHoverTarget t{*table, std::vector<md::CatalogColumn>{}, more, range, version_index};
    for (const auto& item : preview) {
        const auto* c = std::get_if<md::CatalogColumn>(&item);
        if (!c) return std::nullopt;
        t.columns->push_back(*c);
    }
    return t;
}

namespace {

// Common form of the object and column plans, so that the lookup steps below need not know which
// planner made it. `system` tells whether system names may match: it comes from the object plan's
// own flag, or from the context's naming for a column.
struct Plan {
    analysis::StatementAnalysis analysis;
    std::variant<devoro::hover::ColumnTargetPlan, devoro::hover::ObjectTargetPlan, devoro::hover::SchemaTargetPlan>
        target;
    TextRange range;
    bool system = false;
};

}  // namespace

// Plans the hover, looks up the name, previews a schema or object if nothing newer waits, and
// answers. `request` and `state` are references used across co_await, so both must outlive the
// coroutine, and the state's database and context must stay in place meanwhile.
base::async::Awaitable<OperationAnswer> hover(const controller::LspCatalogRequest& request, SqlEditorState& state,
                                              bool object_hover, std::function<bool()> still_current) {
    if (state.failed || state.ownership_lost) co_return reply("unavailable");
    const auto& stamp = request.stamp;
    const auto index = request.owner.versionIndex;
    // The request is first put into the JSON shape of a completion snapshot, with version one
    // above the zero-based index, so index 0 is written as version 1. A failure to turn that into
    // the DTO is answered as "invalidInput".
    boost::json::value snapshot = object{
        {"version", std::int64_t(index) + 1},
        {"stamp", object{{"documentId", stamp.documentId},
                         {"documentRevision", stamp.documentRevision},
                         {"requestId", stamp.requestId},
                         {"contextId", stamp.contextId},
                         {"contextRevision", stamp.contextRevision},
                         {"cursor", object{{"line", std::int64_t(stamp.line)}, {"character", std::int64_t(stamp.character)}}}}},
        {"text", request.text},
        {"trigger", "manual"}};
    auto dto = write_snapshot_json(snapshot);
    if (!dto) co_return reply("invalidInput");
    if (!state.database || !state.context) co_return reply("unavailable");
    auto& db = *state.database;
    // Under manual commitment the transaction state is relied on only while the session is neither
    // retired nor in an unfinished exchange.
    const bool state_known = !db.manual_commitment || (!db.retired && !db.incomplete_exchange());
    if (state_known && db.transaction_state == sql::SqlTransactionState::NeedsRollback)
        co_return reply("transactionNeedsRollback");
    const auto& context = *state.context;
    auto attached = attach_context(std::move(*dto), context, request.statements);
    if (!attached) co_return reply("contextChanged");
    const analysis::SqlAnalysisRequest& analysis_request = *attached;
    Plan plan;
    if (object_hover) {
        auto planned = devoro::hover::object_plan::plan_object_hover(analysis_request, index);
        if (!planned) co_return reply("invalidInput");
        // Nothing to hover at the cursor is a success without a target, answered before the
        // database is asked, so the body has no `native` member.
        if (!*planned) co_return OperationAnswer{.body = object{{"ok", true}}, .no_target = true};
        plan = {std::move((*planned)->analysis), (*planned)->target, (*planned)->range, (*planned)->library_object};
    } else {
        auto planned = devoro::hover::plan_column_hover(analysis_request, index, false);
        if (!planned) co_return reply("invalidInput");
        // Column hovers of another kind need no catalog lookup here and are answered as having no
        // target.
        if (!*planned || (*planned)->kind != devoro::hover::ColumnHoverKind::Catalog)
            co_return OperationAnswer{.body = object{{"ok", true}}, .no_target = true};
        // Taken before the analysis is moved on the next statement, because the range is a member
        // of that analysis.
        const auto range = (*planned)->analysis.replace_range;
        plan = {std::move((*planned)->analysis), devoro::hover::ColumnTargetPlan{}, range,
                analysis_request.system_naming};
    }
    const bool column_plan = std::holds_alternative<devoro::hover::ColumnTargetPlan>(plan.target);

    auto provider = zp::bind_catalog_provider(
        db, zp::EditorContext{context.contextId, context.contextRevision, std::nullopt, context.environment});
    if (!provider) co_return reply("contextChanged");

    auto collecting = zp::collect_catalog_items(*provider, plan.analysis, !column_plan);
    auto first = co_await std::move(collecting);
    if (!first) co_return reply("internal");
    auto lookups = std::move(first->first);
    Items items = std::move(first->second);
    // Nothing was run, so there are no records to report. A stopped provider also marks the state
    // as failed, which is kept for later requests.
    if (lookups.not_run) {
        state.failed = state.failed || provider->stopped;
        co_return reply("unavailable");
    }

    std::optional<controller::HoverTarget> target;
    std::optional<std::string_view> code;
    const auto range = plan.range;
    if (column_plan) {
        if (all_good(lookups)) {
            // No match or several leave `target` empty, which ends as a success with no target,
            // not as an error.
            if (auto column = column_target(plan.analysis, items, plan.system, range, index)) target = std::move(*column);
        }
    } else if (all_good(lookups)) {
        // Stage 1: the hovered schema or object, found exactly once.
        const md::CatalogItem* found = unique_item(items, plan.target, plan.system);
        // Holds the need of the second lookup; it stays empty when the name was not found once or
        // its type has no preview.
        std::optional<analysis::CatalogNeed> preview;
        if (found) {
            if (const auto* schema = std::get_if<md::CatalogSchema>(found)) {
                preview = analysis::ObjectNeed{schema->name.sqlName, ""};
            } else {
                const auto& table = std::get<md::CatalogTable>(*found);
                // A previewable type asks for the table's columns with an empty prefix, so no
                // column name narrows the lookup. Another type becomes the target at once, with
                // absent columns and `more` false, the pair the final check demands.
                if (previewable_type(table.tableType))
                    preview = analysis::ColumnNeed{table.schema.sqlName, table.name.sqlName, ""};
                else target = controller::ObjectHoverTarget{table, std::nullopt, false, range, index};
            }
        }
        if (preview) {
            // Stage 2 only while nothing newer waits on the session.
            if (!still_current()) {
                code = "superseded";
            } else {
                // A copy with its needs replaced by the single preview need, leaving the plan
                // itself unchanged. The indexes of the new records therefore start at 0 again.
                auto stage2_analysis = plan.analysis;
                stage2_analysis.needs = {*preview};
                auto previewing = zp::collect_catalog_items(*provider, stage2_analysis, true);
                auto second = co_await std::move(previewing);
                if (!second) co_return reply("internal");
                auto& more_lookups = second->first;
                if (more_lookups.not_run) {
                    // A preview that did not run keeps the context established only if the reason
                    // was Stopped. The code is "contextChanged" in either case.
                    lookups.established =
                        lookups.established && *more_lookups.not_run == zp::NotRunReason::Stopped;
                    code = "contextChanged";
                } else {
                    const bool good = all_good(more_lookups);
                    bool more = false;
                    // A single incomplete lookup is enough to mark the preview as having more
                    // entries than are listed.
                    for (const auto& l : more_lookups.lookups)
                        more = more || l.status == catalog_lookup::LookupStatus::Incomplete;
                    for (auto r : more_lookups.records) {
                        // Shifts the preview's index 0 to 1, so that it does not collide with the
                        // identity record and records_to_json labels it "preview".
                        r.need_index += 1;
                        lookups.records.push_back(r);
                    }
                    for (auto& l : more_lookups.lookups) lookups.lookups.push_back(std::move(l));
                    lookups.stopped = lookups.stopped || more_lookups.stopped;
                    // The later lookup's word on the context replaces the first one's, while
                    // `stopped` above is gathered from both.
                    lookups.established = more_lookups.established;
                    // `found` still points into `items`, so that vector must not be changed
                    // between the first lookup and this call.
                    if (good) target = preview_target(*found, second->second, more, range, index);
                    if (!target) code = "unavailable";
                }
            }
        }
    }

    // Once set, the flag stays set: later hovers end at their first check, and context_view offers
    // no context.
    state.failed = state.failed || lookups.stopped;
    auto native = records_to_json(lookups.records, column_plan);
    // Moves the records out of `native`, so it may be called once only; each use below is returned
    // at once.
    auto failed = [&native](std::string_view c) {
        return OperationAnswer{.body = object{{"ok", false}, {"code", c}, {"native", std::move(native)}}};
    };
    // The order of these checks ranks the answers: a changed context comes before a failed lookup,
    // and a failed lookup before the code noted above. The environment is read again since it may
    // have changed during the awaits.
    if (!lookups.established || !context.environment->current.load()) co_return failed("contextChanged");
    // Judges the merged records of both stages, so a failed preview also refuses a hover whose
    // identity lookup was good.
    bool outcomes_good = !lookups.stopped && std::all_of(lookups.records.begin(), lookups.records.end(), clean);
    for (const auto& l : lookups.lookups)
        outcomes_good = outcomes_good && l.status >= catalog_lookup::LookupStatus::Complete;
    if (!outcomes_good) co_return failed("unavailable");
    if (code) co_return failed(*code);
    // Good lookups without a target mean the name was not found exactly once; the records are
    // still sent with the success.
    if (!target) co_return OperationAnswer{.body = object{{"ok", true}, {"native", std::move(native)}}, .no_target = true};
    // Runs before `native` is moved into the final answer, so that a refused target can still
    // carry the records.
    if (!editor::hover::is_current_presentable_target(*target)) co_return failed("unavailable");
    co_return OperationAnswer{
        .body = object{{"ok", true}, {"native", std::move(native)}}, .typed = true, .hover = std::move(target)};
}

}  // namespace session::hover

}  // namespace devoro::editor
