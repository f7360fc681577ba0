// The source slot of a metadata session with stand-in providers: one read per
// slot, its outcome taken once, foreign answers refused, unconfirmed ends
// reported with the caller's message.

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/source_read.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include <gtest/gtest.h>

namespace source_read_test {
namespace {

using namespace zoredidaruv::debugger;
using namespace zoredidaruv::debugger::dap::source_read;
using zezuz::testing::run;

// The member name goes into both the member field and the path, so requests for two members differ
// in both. OTHER, for example, gives /QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/OTHER.MBR.
SourceReadRequest request_of(std::string member, std::optional<std::uint16_t> ccsid = 37) {
    return {.library = "MYLIB",
            .file = "QRPGLESRC",
            .member = member,
            .path = "/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/" + member + ".MBR",
            .record_length = 92,
            .ccsid = ccsid,
            .limit = 1048576};
}

// How a stand-in work ends.
struct Script {
    std::optional<SourceReadRequest> answers;  // none: the request it was given
    bool fails = false;
    // Used only when fails is set.
    zezuz::ErrorCategory category = zezuz::ErrorCategory::Connection;
    // Independent of fails: a work can read well and still leave its end unconfirmed.
    bool confirmed = true;
};

class StandInWork final : public SourceWork {
public:
    // The counter belongs to the provider and is held by reference, so the provider must outlive
    // the works it started.
    StandInWork(SourceReadRequest request, Script script, int& closed)
        : request_(std::move(request)), script_(std::move(script)), closed_(closed) {}
    const SourceReadRequest& request() const override { return request_; }
    void close() override { ++closed_; }
    // Finishes at once, without waiting for anything. Without a scripted answer it echoes the
    // request it was given, which is what an honest provider does.
    base::async::Awaitable<SourceOutcome> settle() override {
        SourceOutcome outcome{.request = script_.answers.value_or(request_), .result = base::SecureBuffer(),
                              .close_confirmed = script_.confirmed};
        if (script_.fails) outcome.result = std::unexpected(category_error(script_.category, "read failed"));
        else {
            constexpr std::string_view text = "**free\n";
            outcome.result = base::SecureBuffer(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        }
        co_return outcome;
    }

private:
    SourceReadRequest request_;
    Script script_;
    int& closed_;
};

class StandInProvider final : public SourceProvider {
public:
    explicit StandInProvider(Script script) : script_(std::move(script)) {}
    // Notes the port and the limits it was handed, so that a test can see what read_source passed
    // on. The signed-on context is ignored.
    Result<std::unique_ptr<SourceWork>> start_source_work(const zezuz::SignedOnContext&, std::uint16_t file_port,
                                                          SourceReadRequest request, SourceTimeLimits limits) override {
        ++starts;
        port = file_port;
        // The parameter hides the member of the same name, so this-> is needed to reach the field.
        this->limits = limits;
        return std::make_unique<StandInWork>(std::move(request), script_, closed);
    }
    int starts = 0;
    int closed = 0;
    std::uint16_t port = 0;
    SourceTimeLimits limits;

private:
    Script script_;
};

// Sets a recognisable port, which the first test expects to find at the provider, and accepts a
// null provider for the case where none is configured.
DebuggerConnectionSettings settings_with(std::shared_ptr<SourceProvider> provider) {
    DebuggerConnectionSettings settings;
    settings.file_service_port = 9473;
    settings.source_provider = std::move(provider);
    return settings;
}

// Gives the text read or the error's display text. The slot is the caller's, so a second call
// meets whatever state the first one left in it.
std::string read(SourceMetadataSession& slot, const DebuggerConnectionSettings& settings,
                 SourceReadRequest request = request_of("PAYROLL")) {
    auto r = run(read_source(std::move(request), slot, settings, "caller close message"));
    return r ? std::string(r->bytes().begin(), r->bytes().end()) : r.error().display();
}

// Settles without a read and returns "done" or the category and text. It is used after read to see
// what the slot still remembers.
std::string settle(SourceMetadataSession& slot) {
    auto r = run(settle_source_session(slot));
    if (r) return "done";
    return std::string(zezuz::error::to_string(r.error().category())) + ": " + r.error().display();
}

TEST(SourceRead, OneReadPerSlot) {
    auto provider = std::make_shared<StandInProvider>(Script{});
    const auto settings = settings_with(provider);
    SourceMetadataSession slot;
    EXPECT_EQ(read(slot, settings), "**free\n");
    EXPECT_EQ(provider->port, 9473);
    // settings_with sets no limits, so these two values were supplied without the test asking for
    // them.
    EXPECT_EQ(provider->limits.read, std::chrono::seconds(15));
    EXPECT_EQ(provider->limits.shutdown, std::chrono::seconds(5));
    // The slot is spent even though its read went well. The refusal comes before the provider is
    // asked, so starts stays at 1.
    EXPECT_EQ(read(slot, settings), "source operation cannot be replayed");
    EXPECT_EQ(provider->starts, 1);
    EXPECT_EQ(settle(slot), "done");
    // Settling is repeatable: a slot with nothing left to end answers success again.
    EXPECT_EQ(settle(slot), "done");
    // A fresh slot, because the used one would be refused as a replay before the missing provider
    // was noticed.
    SourceMetadataSession none;
    EXPECT_EQ(read(none, settings_with(nullptr)), "debugger source provider is unavailable");
}

TEST(SourceRead, OutcomesThatAreNotClean) {
    // Each case states two views of one failure: what the reader is told, and what settling the
    // same slot says afterwards.
    struct Case {
        std::string_view what;
        Script script;
        SourceReadRequest request;
        std::string_view read;
        std::string_view settled;
    };
    auto other = request_of("OTHER");
    auto without_ccsid = request_of("PAYROLL", std::nullopt);
    // An answer must match the request in the CCSID too: 37 against none is foreign, none against
    // none is accepted. When the end is unconfirmed, the caller's message replaces text that was
    // read without error.
    const Case cases[] = {
        {"another member answered", {.answers = other}, request_of("PAYROLL"), "source provider returned a foreign request",
         "Protocol: source work failed after local settlement"},
        {"a CCSID where none was asked", {.answers = request_of("PAYROLL")}, without_ccsid,
         "source provider returned a foreign request", "Protocol: source work failed after local settlement"},
        {"no CCSID on either side", {}, without_ccsid, "**free\n", "done"},
        {"the end not confirmed", {.confirmed = false}, request_of("PAYROLL"), "caller close message",
         "Protocol: source metadata session close unverified"},
        {"a failed read", {.fails = true, .category = zezuz::ErrorCategory::Connection}, request_of("PAYROLL"),
         "read failed", "Connection: source work failed after local settlement"},
    };
    for (const auto& c : cases) {
        auto provider = std::make_shared<StandInProvider>(c.script);
        // A slot takes one read, so each case needs its own.
        SourceMetadataSession slot;
        EXPECT_EQ(read(slot, settings_with(provider), c.request), c.read) << c.what;
        EXPECT_EQ(settle(slot), c.settled) << c.what;
    }
}

TEST(SourceRead, SettlingAPendingWorkTellsItToFinish) {
    auto provider = std::make_shared<StandInProvider>(Script{.confirmed = false});
    SourceMetadataSession slot;
    auto work = provider->start_source_work({}, 0, request_of("PAYROLL"), {});
    // Leaves the slot as an unfinished read would, with a work that still has to be ended.
    slot.pending = std::move(*work);
    EXPECT_EQ(settle(slot), "Protocol: source metadata session close unverified");
    // Settling called close on the pending work exactly once.
    EXPECT_EQ(provider->closed, 1);
    // The slot was emptied although the end was not confirmed, so asking again succeeds with
    // NothingToSettle and does not repeat the error.
    auto nothing = run(settle_source_operation(slot));
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(std::holds_alternative<NothingToSettle>(*nothing));
}

}  // namespace
}  // namespace source_read_test
