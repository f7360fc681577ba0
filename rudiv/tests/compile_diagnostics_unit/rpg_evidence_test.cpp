// The RPG compile evidence read back from QTEMP/RETURNCODE: every rule of the
// QWCRDTAA reply, and the decoding of the compiler's summary.

#include "rudiv/tests/qsys_unit/replies.hpp"

#include "rudiv/src/compiler/rpg_evidence.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qsys_test;
using namespace rudiv::compiler;

// Pads or cuts the text to `length` characters before encoding it in CCSID 37, so a field keeps
// its width whatever the caller passes. If the encoding fails the result is empty, and a record
// built from it would come out shorter.
Bytes ebcdic37(std::string text, std::size_t length) {
    text.resize(length, ' ');
    return zezuz::ccsid::encode(text, 37).value_or(Bytes{});
}

// The area of a compile: created, 120 statements, severities 10 and 30, two errors.
std::string area_text() {
    // The literals fill positions 0 to 31: five one-character flags, the statement count
    // right-aligned in 5 to 9, two severities at 10 and 12, the error count at 14, the date at 20
    // and the time at 26. Tests overwrite fields by these positions, so changing a width here
    // shifts their targets.
    std::string a =
        "00100"
        "  120"
        "10"
        "30"
        "000002"
        "260101"
        "120000";
    a.resize(100, ' ');
    // Five ten-character names start at position 100. The source file is read from 120, its
    // library from 130 and its member from 140, so the order of the list matters.
    for (const char* name : {"PAYROLL", "MYLIB", "QRPGLESRC", "SRCLIB", "PAYROLL"}) {
        std::string field = name;
        field.resize(10, ' ');
        a += field;
    }
    a.resize(400, ' ');
    return a;
}

Bytes receiver(const std::string& area, const char* type = "*CHAR", std::uint32_t value_length = 400) {
    Bytes r(36, 0);
    put32(r, 0, 436);
    put32(r, 4, 436);
    auto t = ebcdic37(type, 10);
    std::copy(t.begin(), t.end(), r.begin() + 8);
    // The declared length varies without changing the 400 bytes appended below, so passing 399
    // alters the claim and not the data.
    put32(r, 28, value_length);
    auto value = ebcdic37(area, 400);
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

Bytes error_code(std::uint32_t provided = 16, std::uint32_t available = 0, const std::string& id = "") {
    Bytes e(16, 0);
    put32(e, 0, provided);
    put32(e, 4, available);
    auto bytes = ebcdic37(id, 7);
    // An empty identifier leaves zero bytes at offset 8 rather than seven EBCDIC blanks.
    if (!id.empty()) std::copy(bytes.begin(), bytes.end(), e.begin() + 8);
    return e;
}

std::string evidence_outcome(const RpgEvidence& e) {
    // Flattens each alternative to a string with its own prefix, so one table can compare both the
    // kind of result and its content. The final `std::get` throws if the variant holds an
    // alternative not tested above it.
    if (const auto* u = std::get_if<RpgUnavailable>(&e)) return "unavailable: " + u->error.display();
    if (const auto* a = std::get_if<RpgApiError>(&e))
        return "api error " + a->message_id + " " + std::to_string(a->bytes_available);
    if (const auto* u = std::get_if<RpgUninterpretable>(&e)) return "uninterpretable: " + u->reason;
    const auto& f = std::get<RpgObserved>(e).fields;
    return "observed " + std::to_string(f.source_statements) + " statements, severity " +
           std::to_string(f.highest_diagnostic_severity) + ", " + std::to_string(f.error_count) + " errors, " +
           f.source_library + "/" + f.source_file + "(" + f.source_member + ")";
}

TEST(RpgEvidence, TheReplyIsCheckedRuleByRule) {
    const auto good = call_reply({{receiver(area_text()), 436}, {error_code(), 16}});
    // The copy claims one byte more than it has, while `good` stays intact for the later checks.
    auto longer = good;
    put32(longer, 0, static_cast<std::uint32_t>(longer.size() + 1));
    auto other_server = good;
    put16(other_server, 6, 0xE004);
    std::string blank_flag = area_text();
    blank_flag[0] = ' ';
    // The digits and the width are the same as in "  120", only the blanks move to the right, and
    // that is enough for the number to be refused.
    std::string trailing = area_text();
    trailing.replace(5, 5, "120  ");
    // Blanks after a name are dropped but a leading one is kept, hence "( PAYROLL)" in the
    // expected text.
    std::string leading_name = area_text();
    leading_name.replace(140, 10, " PAYROLL  ");
    // A reply that breaks a structural rule is "unavailable", while a well-formed reply whose area
    // can't be decoded is "uninterpretable". An API error needs enough available bytes to cover
    // its identifier: 16 reports CPF1015, 8 is refused.
    const std::pair<Bytes, std::string> cases[] = {
        {good, "observed 120 statements, severity 30, 2 errors, SRCLIB/QRPGLESRC(PAYROLL)"},
        {Bytes(good.begin(), good.begin() + 23), "unavailable: invalid RPG evidence reply envelope"},
        {longer, "unavailable: invalid RPG evidence reply envelope"},
        {other_server, "unavailable: invalid RPG evidence reply envelope"},
        {call_reply({{receiver(area_text()), 436}, {error_code(16, 16, "CPF1015"), 16}}), "api error CPF1015 16"},
        {call_reply({{receiver(area_text()), 436}, {error_code(16, 8, "CPF1015"), 16}}),
         "unavailable: invalid RPG API exception identifier"},
        {call_reply({{receiver(area_text()), 436}, {error_code(8), 16}}),
         "unavailable: invalid RPG API error capacity"},
        {call_reply({{receiver(area_text(), "*DEC"), 436}, {error_code(), 16}}),
         "unavailable: incomplete or non-character RPG return-code area"},
        {call_reply({{receiver(area_text(), "*CHAR", 399), 436}, {error_code(), 16}}),
         "unavailable: incomplete or non-character RPG return-code area"},
        {call_reply({{receiver(area_text()), 437}, {error_code(), 16}}),
         "unavailable: RPG evidence output exceeds its bounds"},
        {call_reply({{receiver(area_text()), 436}, {Bytes(20, 0), 16}}),
         "unavailable: RPG evidence output exceeds its declared length"},
        {call_reply({{receiver(area_text()), 436}, {error_code(), 16}, {Bytes(4, 0), 4}}),
         "unavailable: invalid RPG evidence output slots"},
        {call_reply({{receiver(area_text()), 436}}), "unavailable: invalid RPG evidence output slot"},
        {call_reply({{receiver(blank_flag), 436}, {error_code(), 16}}), "uninterpretable: invalid RPG evidence flag"},
        {call_reply({{receiver(trailing), 436}, {error_code(), 16}}),
         "uninterpretable: invalid RPG evidence numeric field"},
        {call_reply({{receiver(leading_name), 436}, {error_code(), 16}}),
         "observed 120 statements, severity 30, 2 errors, SRCLIB/QRPGLESRC( PAYROLL)"},
    };
    for (const auto& [reply, expected] : cases) EXPECT_EQ(evidence_outcome(retrieve_rpg_evidence(reply, 37)), expected);

    auto observed = retrieve_rpg_evidence(good, 37);
    ASSERT_TRUE(std::holds_alternative<RpgObserved>(observed));
    const auto& o = std::get<RpgObserved>(observed);
    EXPECT_EQ(o.job_ccsid, 37u);
    // The raw evidence is the 400-byte value still in EBCDIC, without the 36-byte header.
    EXPECT_EQ(o.raw, ebcdic37(area_text(), 400));
    EXPECT_EQ(o.fields.compile_date, "260101");
    EXPECT_EQ(o.fields.compile_time, "120000");
    EXPECT_TRUE(o.fields.module_created == false && o.fields.source_errors);
    // The reply is the accepted one, so the CCSID alone causes this refusal.
    EXPECT_EQ(evidence_outcome(retrieve_rpg_evidence(good, 70000)), "uninterpretable: unsupported RPG evidence CCSID");
}

}  // namespace
