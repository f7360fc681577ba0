// Listing filters: parsing of the JSON form and the admission tests.

#include "rudiv/src/filesystem/listing_filters.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace {

using rudiv::filesystem::ListingFilters;
using rudiv::filesystem::parse_listing_filters;

ListingFilters filters(const char* json) {
    auto parsed = parse_listing_filters(boost::json::parse(json));
    EXPECT_TRUE(parsed) << json << ": " << (parsed ? "" : parsed.error());
    return parsed ? std::move(*parsed) : ListingFilters{};
}

rudiv::ifs::AttributeEntry file_entry(std::string name, std::uint16_t kind) {
    rudiv::ifs::AttributeEntry entry;
    entry.name = std::move(name);
    entry.object_kind = kind;
    return entry;
}

const std::optional<std::string> none;
std::optional<std::string> some(const char* text) { return std::string(text); }

TEST(ListingFilterParse, Errors) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"([])", "invalid listing filter: expected object"},
        {R"({"library": {}})", "invalid listing filter: expected array"},
        {R"({"library": null})", "invalid listing filter: expected array"},
        {R"({"object": [1]})", "invalid listing filter: expected object"},
        {R"({"library": [{"type": "LIB"}]})",
         "invalid listing filter: unknown field 'type'; allowed fields: name, text"},
        {R"({"object": [{"kind": "x"}]})",
         "invalid listing filter: unknown field 'kind'; allowed fields: name, type, text"},
        {R"({"ifs": [{"text": "x"}]})", "invalid listing filter: unknown field 'text'; allowed fields: name"},
        {R"({"zeta": [], "alpha": [], "library": []})",
         "invalid listing filter: unknown field 'alpha'; allowed fields: library, object, member, ifs"},
        {R"({"ifs": [{"name": 3}]})", "invalid listing filter: name must be a string"},
        {R"({"member": [{"name": "A", "type": null}]})", "invalid listing filter: type must be a string"},
        {R"({"library": [{"text": false}]})", "invalid listing filter: text must be a string"},
        // The first failure in key order wins, whatever order the text has.
        {R"({"ifs": 1, "library": [{"name": 1}]})", "invalid listing filter: name must be a string"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_listing_filters(boost::json::parse(c.json));
        ASSERT_FALSE(parsed) << c.json;
        EXPECT_EQ(parsed.error(), c.error) << c.json;
    }
}

TEST(ListingFilterParse, ReadsEveryList) {
    auto f = filters(R"({"library": [{"name": "QGPL", "text": "*dev*"}], "object": [{"type": "*FILE"}, {}],
                         "member": [{"name": "A B", "type": "RPGLE SQLRPGLE"}], "ifs": [{"name": "*.txt"}, {}]})");
    ASSERT_EQ(f.library.size(), 1u);
    EXPECT_EQ(f.library[0].name, some("QGPL"));
    EXPECT_EQ(f.library[0].text, some("*dev*"));
    ASSERT_EQ(f.object.size(), 2u);
    EXPECT_EQ(f.object[0].type, some("*FILE"));
    EXPECT_EQ(f.object[1].name, none);
    ASSERT_EQ(f.member.size(), 1u);
    EXPECT_EQ(f.member[0].type, some("RPGLE SQLRPGLE"));
    ASSERT_EQ(f.ifs.size(), 2u);
    EXPECT_EQ(f.ifs[1].name, none);
}

TEST(ListingFilterAdmission, EmptyFiltersAdmitEverything) {
    for (const char* json : {R"({})", R"({"library": [], "object": [], "member": [], "ifs": []})"}) {
        auto f = filters(json);
        EXPECT_TRUE(f.admits_library_only("ANY"));
        EXPECT_TRUE(f.admits_object_name("ANY"));
        EXPECT_TRUE(f.admits_entry("ANY"));
        EXPECT_TRUE(f.admits_file(file_entry("x.bin", 0)));
        EXPECT_TRUE(f.admits_library("ANY", none));
        EXPECT_TRUE(f.admits_object("ANY", none, none, none));
        EXPECT_TRUE(f.admits_library_object("ANY", some("LIB"), none, none));
        EXPECT_TRUE(f.admits_member("ANY", none, none));
    }
    // An object filter without fields is the same as no object filter.
    auto f = filters(R"({"object": [{}]})");
    EXPECT_TRUE(f.admits_object("X", none, none, none));
    EXPECT_TRUE(f.admits_object_name("X"));
}

TEST(ListingFilterAdmission, LibraryNames) {
    auto f = filters(R"({"library": [{"name": "DEV*\u3000QGPL"}]})");  // ideographic space separates too
    for (const char* name : {"DEVTOOLS", "devlib", "QGPL", "qgpl  "}) {
        EXPECT_TRUE(f.admits_library_only(name)) << name;
        EXPECT_TRUE(f.admits_library(name, none)) << name;
    }
    EXPECT_FALSE(f.admits_library_only("QSYS"));
    EXPECT_FALSE(f.admits_library("QSYS", some("dev")));

    for (const char* blank : {R"({"library": [{"name": ""}]})", R"({"library": [{"name": "   "}]})"})
        EXPECT_FALSE(filters(blank).admits_library_only("QGPL")) << blank;

    // With object filters, a library is also an object of the QSYS root.
    auto both = filters(R"({"library": [{"name": "DEV*"}], "object": [{"name": "DEVLIB", "type": "*FILE"}]})");
    EXPECT_TRUE(both.admits_library_only("DEVLIB"));
    EXPECT_FALSE(both.admits_library_only("DEVTOOLS"));
    EXPECT_FALSE(both.admits_library_object("DEVLIB", some("*LIB"), none, none));
    EXPECT_TRUE(both.admits_library_object("DEVLIB", some("*FILE"), none, none));
    EXPECT_FALSE(both.admits_library_object("QGPL", some("*FILE"), none, none));
}

TEST(ListingFilterAdmission, ObjectTypesAndAttributes) {
    auto f = filters(R"({"object": [{"type": "*FILE PGM"}, {"type": "PF-SRC"}]})");
    struct Case {
        std::optional<std::string> type;
        std::optional<std::string> attribute;
        bool admitted;
    } cases[] = {
        {"*FILE", none, true},    {"*PGM", none, true},      {"pgm", none, true},      {"**FILE", none, true},
        {"*SRVPGM", "PGM", true}, {"*FILE", "PF-SRC", true}, {"*DTAARA", none, false}, {none, "PF-SRC", true},
        {none, "*PGM", false},    {none, none, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.admits_object("X", c.type, c.attribute, none), c.admitted)
            << c.type.value_or("<none>") << " / " << c.attribute.value_or("<none>");
    EXPECT_FALSE(filters(R"({"object": [{"type": " "}]})").admits_object("X", some("FILE"), none, none));

    // The first filter that matches every condition admits; conditions are not mixed across filters.
    auto g = filters(R"({"object": [{"name": "A*", "type": "PGM"}, {"name": "B*", "text": "*invoice*"}]})");
    EXPECT_TRUE(g.admits_object("ABC", some("PGM"), none, none));
    EXPECT_FALSE(g.admits_object("ABC", some("FILE"), none, some("Invoice")));
    EXPECT_TRUE(g.admits_object("BCD", some("FILE"), none, some("Monthly INVOICE run")));
    EXPECT_FALSE(g.admits_object("BCD", some("FILE"), none, none));
}

TEST(ListingFilterAdmission, Members) {
    auto f = filters(R"({"member": [{"name": "ORD*", "type": "RPGLE"}]})");
    EXPECT_TRUE(f.admits_entry("orders"));
    EXPECT_FALSE(f.admits_entry("CUST"));
    EXPECT_TRUE(f.admits_member("ORDERS", some("rpgle  "), none));
    EXPECT_FALSE(f.admits_member("ORDERS", some("SQLRPGLE"), none));
    EXPECT_FALSE(f.admits_member("ORDERS", some(" RPGLE"), none));
    EXPECT_FALSE(f.admits_member("ORDERS", none, none));

    struct Case {
        const char* type;
        std::optional<std::string> entry_type;
        bool admitted;
    } cases[] = {
        {"", some("  "), true},           {"", some("RPGLE"), false},          {" ", some(""), false},
        {"*RPGLE", some("RPGLE"), false}, {"CLLE RPGLE", some("rpgle"), true},
    };
    for (const auto& c : cases) {
        ListingFilters g;
        g.member.push_back({std::nullopt, std::string(c.type), std::nullopt});
        EXPECT_EQ(g.admits_member("M", c.entry_type, none), c.admitted) << '"' << c.type << '"';
    }
    ListingFilters untyped;
    untyped.member.push_back({some("M"), std::nullopt, std::nullopt});
    EXPECT_TRUE(untyped.admits_member("M", none, none));
}

TEST(ListingFilterAdmission, TextsAndInnerAsterisks) {
    auto f = filters(R"({"library": [{"text": "*INVOICE*"}], "object": [{"name": "A*B"}]})");
    EXPECT_TRUE(f.admits_library("L", some("Monthly invoice run")));
    EXPECT_FALSE(f.admits_library("L", some("Payroll")));
    EXPECT_FALSE(f.admits_library("L", none));
    EXPECT_TRUE(f.admits_object_name("a*b"));
    EXPECT_FALSE(f.admits_object_name("AXB"));
    // Full Unicode upper-casing on both sides.
    EXPECT_TRUE(filters(R"({"object": [{"name": "STRASSE"}]})").admits_object_name("straße"));
}

TEST(ListingFilterAdmission, IfsFiles) {
    auto f = filters(R"({"ifs": [{"name": "*.txt"}, {"name": "read me"}]})");
    EXPECT_TRUE(f.admits_file(file_entry("notes.txt", 0)));
    EXPECT_FALSE(f.admits_file(file_entry("NOTES.TXT", 0)));
    EXPECT_TRUE(f.admits_file(file_entry("read me", 0)));
    EXPECT_FALSE(f.admits_file(file_entry("read", 0)));
    EXPECT_FALSE(f.admits_file(file_entry("notes.txt ", 0)));  // no trimming for IFS names
    EXPECT_TRUE(f.admits_file(file_entry("src", rudiv::ifs::kDirectoryKind)));
    EXPECT_TRUE(f.admits_file(file_entry("link", 3)));
    EXPECT_TRUE(filters(R"({"ifs": [{}]})").admits_file(file_entry("any.bin", 0)));
}

}  // namespace
