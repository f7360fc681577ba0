// Lengths that a faulty or hostile reply declares are checked against their
// bounds before anything is sized from them. Under AddressSanitizer this suite
// refuses any single allocation above 256 MiB, so a parser that sizes a buffer
// from such a length fails here instead of passing after allocating gigabytes.

#include "rudiv/tests/qsys_unit/replies.hpp"

#include "rudiv/src/qsys/session/return_code_area.hpp"
#include "rudiv/src/qsys/session/source_files/source_text.hpp"
#include "rudiv/src/qsys/source_file/metadata.hpp"
#include "rudiv/src/source_member/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=256"; }
#endif

namespace {

using namespace qsys_test;

// A QWCRDTAA reply with a well-formed 16-byte error code and a receiver slot
// that declares `declared` bytes.
Bytes evidence_reply(std::uint32_t declared, std::uint16_t usage, Bytes data = Bytes(8, 0)) {
    Bytes error(16, 0);
    put32(error, 0, 16);
    return call_reply({{std::move(data), declared, usage}, {error, 16}});
}

TEST(HostileLengths, RpgEvidenceSlotsLargerThanAskedForAreRefused) {
    struct Case {
        const char* name;
        Bytes reply;
    };
    const Case cases[] = {
        {"plain receiver declaring 4 GiB", evidence_reply(0xFFFFFFFF, 12)},
        {"compressed receiver declaring 4 GiB", evidence_reply(0xFFFFFFFF, 22)},
        {"receiver one byte over", evidence_reply(437, 12)},
        {"error code declaring 4 GiB", call_reply({{Bytes(8, 0), 436, 12}, {Bytes(16, 0), 0xFFFFFFFF, 12}})},
    };
    const auto broken_rule = [](const rudiv::compiler::RpgEvidence& e) {
        const auto* u = std::get_if<rudiv::compiler::RpgUnavailable>(&e);
        return u ? u->error.display() : std::string("not unavailable");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(broken_rule(rudiv::compiler::retrieve_rpg_evidence(c.reply, 37)),
                  "RPG evidence output exceeds its bounds");
    }
    // The receiver the call asks for is still read: an incomplete one says so.
    EXPECT_EQ(broken_rule(rudiv::compiler::retrieve_rpg_evidence(evidence_reply(436, 12), 37)),
              "incomplete or non-character RPG return-code area");
}

TEST(HostileLengths, SourceRecordLengthsBeyondTheHostMaximumAreRefused) {
    auto fild0200 = [](std::uint32_t length) {
        Bytes r(70, 0);
        put32(r, 0, 70);
        put32(r, 66, length);
        return call_reply({{r, 256}});
    };
    auto fild0100 = [](std::uint16_t length) {
        Bytes r(400, 0);
        r[8] = 0x08;
        put16(r, 304, length);
        return call_reply({{r, 400}});
    };
    EXPECT_EQ(rudiv::qsys::parse_record_format(fild0200(32766))->record_length, 32766u);
    EXPECT_EQ(rudiv::qsys::parse_file_description(fild0100(32766))->record_length, 32766u);
    for (std::uint32_t length : {32767u, 65535u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(rudiv::qsys::parse_record_format(fild0200(length)).error(),
                  "source file reported invalid record length " + std::to_string(length));
        if (length <= 0xFFFF) {
            EXPECT_EQ(rudiv::qsys::parse_file_description(fild0100(static_cast<std::uint16_t>(length))).error(),
                      "source file reported invalid record length " + std::to_string(length));
        }
    }
}

TEST(HostileLengths, RecordStreamsAreSizedOnlyWithinTheirBounds) {
    namespace sm = rudiv::source_member;
    namespace sw = rudiv::source_write;
    const std::string over = "source record length 4294967295 exceeds the maximum of 32766";
    EXPECT_EQ(sw::encode_source_lines("A\nB\n", 37, 0xFFFFFFFF).error(), over);
    EXPECT_EQ(sm::decode_source_records(Bytes(8, 0x40), 37, 0xFFFFFFFF).error(), over);
    EXPECT_EQ(sw::encode_source_lines("A", 37, 32767).error(),
              "source record length 32767 exceeds the maximum of 32766");

    auto widest = sw::encode_source_lines("A", 37, 32766);
    ASSERT_TRUE(widest) << widest.error();
    EXPECT_EQ(widest->size(), 32754u);

    // 999,999 empty lines of the widest record would be 32 GB of records:
    // more than the client holds for one file.
    std::string many(999'998, '\n');
    many += "x";
    EXPECT_EQ(sw::encode_source_lines(many, 37, 32766).error(),
              "source member of 999999 records of 32754 bytes exceeds maximum size");
}

}  // namespace
