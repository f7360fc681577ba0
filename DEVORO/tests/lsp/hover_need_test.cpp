// The catalog answer a hover can take, decided from the text: what each kind
// of hovered name needs, and which owner answers each need accepts.

#include "DEVORO/src/lsp/owner/owner.hpp"

#include <gtest/gtest.h>

#include <string>

namespace devoro::lsp {
namespace {

// "kind schema.object.column projected hovered", "none", or "refused N".
std::string need_at(std::string_view marked, std::uint8_t selector = kEditorOwnerKind) {
    const auto bar = marked.find('|');
    const std::string text = std::string(marked.substr(0, bar)) + std::string(marked.substr(bar + 1));
    const RequestStamp stamp{"lsp-document-1", "1", "lsp-request-1", "ctx", "rev",
                             TextPosition{0, static_cast<std::uint32_t>(bar)}};
    // The result has two layers: the outer one tells a refusal from an answer, the inner one tells
    // whether the hovered text needs the catalog at all. The outer layer must be tested first.
    const auto need = hover_catalog_need(stamp, text, selector);
    if (!need) return "refused " + std::to_string(static_cast<int>(need.error()));
    if (!*need) return "none";
    const auto& n = **need;
    // Indexed by the numeric value of the kind, so these words must stay in the order in which
    // HoverNeedKind declares its values.
    static const char* const kinds[] = {"namedObjectColumn", "hoveredColumn", "hoveredObjectOrSchema", "unanswerable"};
    std::string out = kinds[static_cast<int>(n.kind)];
    // A need of another kind prints just its kind and hovered name. A missing schema prints as
    // "-", which keeps it apart from an empty one.
    if (n.kind == HoverNeedKind::ColumnOfNamedObject)
        out += " " + n.schema.value_or("-") + "." + n.object + "." + n.column + " " + n.projected;
    return out + " " + n.hovered;
}

TEST(HoverCatalogNeed, FromTheHoveredName) {
    struct Case {
        const char* marked;
        std::uint8_t selector;
        const char* expected;
    };
    // Expected text gives the origin first, then the name as projected, then the hovered word. For
    // Q.AB the alias AB leads back to T.PRICE and T to EMP, which has no schema in the text:
    // "-.EMP.PRICE Q.AB AB".
    const Case cases[] = {
        {"SELECT PR|ICE FROM APP.EMP", 3, "hoveredColumn PRICE"},
        {"SELECT * FROM APP.E|MP", 3, "hoveredObjectOrSchema EMP"},
        {"SELECT * FROM A|PP.EMP", 3, "hoveredObjectOrSchema APP"},
        {"WITH C AS (SELECT PRICE FROM APP.EMP) SELECT C.PR|ICE FROM C", 3,
         "namedObjectColumn APP.EMP.PRICE C.PRICE PRICE"},
        {"SELECT Q.A|B FROM (SELECT T.PRICE AB FROM EMP T) Q", 3, "namedObjectColumn -.EMP.PRICE Q.AB AB"},
        // Only the editor's analysis mode follows a column to its origin.
        {"WITH C AS (SELECT PRICE FROM APP.EMP) SELECT C.PR|ICE FROM C", 2, "unanswerable PRICE"},
        {"SELECT 1| FROM SYSIBM.SYSDUMMY1", 3, "none"},
        {"SELECT UPP|ER(X) FROM T", 3, "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(need_at(c.marked, c.selector), c.expected) << c.marked;
    // A cursor just after the last letter of a name is no longer on it.
    EXPECT_EQ(need_at("SELECT X FROM T|"), "none");
    // The hovered AB would normally need an answer, and trailing blanks do not change the
    // statement, so the refusal comes from the length alone.
    EXPECT_EQ(need_at("SELECT A|B FROM T" + std::string(262'145, ' ')), "refused 6");
}

TEST(HoverCatalogNeed, AcceptsOnlyTheTargetItNames) {
    // Each list holds both spellings of one name, the SQL name first and the system name second.
    // Either spelling may match.
    const HoverTargetNames column{HoverTargetKind::Column, {"APP", "APPLIB"}, {"EMP", "EMPF"}, {"ID", "EMPID"}};
    const HoverTargetNames object{HoverTargetKind::Object, {"APP", "APPLIB"}, {"EMP", "EMPF"}, {}};
    const HoverTargetNames schema{HoverTargetKind::Schema, {"APP", "APPLIB"}, {}, {}};
    // Field order is kind, schema, object, column, projected, hovered. The target is matched by
    // APP, EMP and ID, while C.ID is how the query projects the column.
    const HoverCatalogNeed named{HoverNeedKind::ColumnOfNamedObject, "APP", "EMP", "ID", "C.ID", "ID"};
    // Without a schema the need takes the column from whichever schema the answer reports.
    auto unqualified = named;
    unqualified.schema.reset();
    auto other_object = named;
    other_object.object = "DEPT";
    // Needs decided by the hovered text leave the origin names empty, because only the hovered
    // word is known before the catalog answers.
    const HoverCatalogNeed hovered_column{HoverNeedKind::ColumnNamedByHoveredText, {}, "", "", "", "ID"};
    const HoverCatalogNeed hovered_system{HoverNeedKind::ColumnNamedByHoveredText, {}, "", "", "", "EMPID"};
    const HoverCatalogNeed hovered_object{HoverNeedKind::ObjectOrSchemaNamedByHoveredText, {}, "", "", "", "EMP"};
    const HoverCatalogNeed hovered_schema{HoverNeedKind::ObjectOrSchemaNamedByHoveredText, {}, "", "", "", "APP"};
    const HoverCatalogNeed unanswerable{HoverNeedKind::Unanswerable, {}, "", "", "", "ID"};
    struct Case {
        const char* name;
        std::optional<HoverCatalogNeed> need;
        HoverTargetNames target;
        bool accepted;
    };
    // The hovered word is compared with the names of the target's own kind. APP is therefore
    // refused for the object target, although APP is among that object's schema names.
    const Case cases[] = {
        {"named column", named, column, true},
        {"named column, any schema", unqualified, column, true},
        {"named column of another object", other_object, column, false},
        {"named column, an object", named, object, false},
        {"named column, a schema", named, schema, false},
        {"hovered column", hovered_column, column, true},
        {"hovered column by its system name", hovered_system, column, true},
        {"hovered column, an object", hovered_column, object, false},
        {"hovered object", hovered_object, object, true},
        {"hovered object, a column", hovered_object, column, false},
        {"hovered schema", hovered_schema, schema, true},
        {"hovered schema, an object", hovered_schema, object, false},
        {"unanswerable", unanswerable, column, false},
        {"no need", std::nullopt, column, false},
    };
    for (const auto& c : cases) EXPECT_EQ(accepts_target(c.need, c.target), c.accepted) << c.name;
}

}  // namespace
}  // namespace devoro::lsp
