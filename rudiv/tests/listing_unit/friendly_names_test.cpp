// Friendly names of listing entries: base names and extended names with titles.

#include "rudiv/src/enrichment/friendly_names.hpp"

#include "rudiv/src/qsys/records.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using rudiv::enrichment::friendly_entry_name;
using rudiv::ifs::AttributeEntry;

constexpr std::uint16_t kFile = 0;
constexpr std::uint16_t kDirectory = rudiv::ifs::kDirectoryKind;
constexpr std::uint16_t kOther = 3;

AttributeEntry entry(std::string name, std::uint16_t kind = kOther) {
    AttributeEntry e;
    e.name = std::move(name);
    e.object_kind = kind;
    return e;
}

AttributeEntry member(std::string name, std::optional<std::string> source_type, std::optional<std::string> text = {}) {
    auto e = entry(std::move(name));
    if (source_type) {
        e.member_name = e.name.substr(0, e.name.size() - 4);
        e.source_type = source_type;
        e.text = text.value_or("");
        e.member_details = std::make_unique<rudiv::ifs::EntryMemberDetail>(
            rudiv::ifs::EntryMemberDetail{"LIB", "QRPGLESRC", *e.member_name, *source_type, *e.text, 37, 112});
    }
    if (text) e.text = text;
    return e;
}

AttributeEntry object(std::string name, std::uint16_t kind, std::string type, std::string attribute,
                      std::optional<std::string> text = {}) {
    auto e = entry(name, kind);
    const auto stem = name.substr(0, name.find('.'));
    e.list_details = std::make_unique<rudiv::qsys::ObjectDetails>(
        rudiv::qsys::ObjectDetails{"LIB", stem, std::move(type), std::move(attribute), text.value_or("")});
    e.text = std::move(text);
    return e;
}

const char* const kLibrary = "/QSYS.LIB/LIB.LIB";
const char* const kSourceFile = "/QSYS.LIB/LIB.LIB/QRPGLESRC.FILE";

TEST(FriendlyNames, BaseNames) {
    struct Case {
        const char* directory;
        AttributeEntry entry;
        const char* name;
    } cases[] = {
        {"/", entry("QSYS.LIB", kDirectory), "QSYS"},
        {"", entry("qsys.lib", kDirectory), "QSYS"},
        {"\\//", entry("Qsys.Lib", kDirectory), "QSYS"},
        {"/home", entry("QSYS.LIB", kDirectory), "QSYS.LIB"},
        {"/QSYS.LIB", entry("MYLIB.LIB", kDirectory), "MYLIB"},
        {"\\qsys\\", entry("mylib.lib", kDirectory), "mylib"},
        {kSourceFile, member("ORDERS.MBR", "RPGLE"), "ORDERS.rpgle"},
        {kSourceFile, member("ORDERS.MBR", ""), "ORDERS"},
        {kSourceFile, member("ORDERS.MBR", std::nullopt), "ORDERS.mbr"},
        {kSourceFile, entry("Orders.Mbr"), "Orders.mbr"},
        {"/home", entry("ORDERS.MBR"), "ORDERS.MBR"},
        {kLibrary, entry("QRPGLESRC.FILE", kDirectory), "QRPGLESRC"},
        {kLibrary, object("QRPGLESRC.FILE", kDirectory, "FILE", "PF-SRC"), "QRPGLESRC"},
        {kLibrary, object("ORDPGM.PGM", kOther, "PGM", "RPGLE"), "ORDPGM.rpgle.pgm"},
        {kLibrary, object("ORDPGM.PGM", kOther, "PGM", ""), "ORDPGM.pgm"},
        {kLibrary, entry("A.FIL"), "A.FIL"},
        {"/home/src", entry("main.lib", kFile), "main.lib"},
        {"/home/src", object("X.PGM", kFile, "PGM", ""), "X.pgm"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(friendly_entry_name(c.directory, c.entry, false), c.name) << c.directory << " " << c.entry.name;
}

TEST(FriendlyNames, DescriptionWinsOverListDetails) {
    auto e = object("ORDPGM.PGM", kOther, "PGM", "CLLE", "List text");
    e.object_description = std::make_unique<rudiv::qsys::ObjectDescription>();
    e.object_description->name = "ORDPGM";
    e.object_description->object_type = "PGM";
    e.object_description->attribute = "RPGLE";
    EXPECT_EQ(friendly_entry_name(kLibrary, e, false), "ORDPGM.rpgle.pgm");
    EXPECT_EQ(friendly_entry_name(kLibrary, e, true), "ORDPGM-list-text-rpgle.pgm");
}

TEST(FriendlyNames, ExtendedNames) {
    const char* text = "Order entry: main screen";
    struct Case {
        const char* directory;
        AttributeEntry entry;
        const char* name;
    } cases[] = {
        {kSourceFile, member("ORDERS.MBR", "RPGLE", text), "ORDERS-order-entry-main-screen.rpgle"},
        {kSourceFile, member("ORDERS.MBR", "", text), "ORDERS-order-entry-main-screen"},
        {kSourceFile, member("ORDERS.MBR", "RPGLE", "?!..."), "ORDERS.rpgle"},
        {kSourceFile, member("ORDERS.MBR", "RPGLE", "Customer's file"), "ORDERS-customers-file.rpgle"},
        {kSourceFile, member("ORDERS.MBR", std::nullopt), "ORDERS.mbr"},
        {kLibrary, object("ORDPGM.PGM", kOther, "PGM", "RPGLE", text), "ORDPGM-order-entry-main-screen-rpgle.pgm"},
        {kLibrary, object("ORDPGM.PGM", kOther, "PGM", "", text), "ORDPGM-order-entry-main-screen.pgm"},
        {kLibrary, object("QRPGLESRC.FILE", kDirectory, "FILE", "PF-SRC", "RPG sources"),
         "QRPGLESRC-rpg-sources-pf-src.file"},
        {kLibrary, object("QRPGLESRC.FILE", kDirectory, "FILE", "PF-SRC"), "QRPGLESRC"},
        {kLibrary, object("X.DTAARA", kOther, "DTAARA", "", "Ærø Straße 2°"), "X-ærø-straße-2.dtaara"},
        {"/QSYS.LIB", object("MYLIB.LIB", kDirectory, "LIB", "PROD", "ΟΔΟΣ 5"), "MYLIB-οδος-5-prod.lib"},
    };
    for (const auto& c : cases) EXPECT_EQ(friendly_entry_name(c.directory, c.entry, true), c.name) << c.entry.name;

    // A text without member or object details leaves the base name.
    auto plain = entry("notes.txt", kFile);
    plain.text = text;
    EXPECT_EQ(friendly_entry_name("/home", plain, true), "notes.txt");
}

}  // namespace
