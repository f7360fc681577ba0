#pragma once
// What the owner's host tests share: host-sim as its own process with the
// test user signed on, metadata sessions on its command server, and a
// metadata provider double that describes objects from a table and counts
// (or refuses) the invalidations a preparation command asks for.

#include "zoredidaruv/src/debugger/dap/native/target_descriptor.hpp"
#include "zoredidaruv/src/debugger/metadata/metadata.hpp"

#include "ZEZUZ/tests/support/run.hpp"
#include "ZEZUZ/tests/support/signed_on_host.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace owner_host {

using zezuz::testing::run;

using Host = zezuz::testing::SignedOnHost;

inline std::unique_ptr<Host> start_host(boost::json::object extra = {}, std::uint32_t job_ccsid = 37) {
    return zezuz::testing::start_signed_on(std::move(extra), job_ccsid);
}

// What the provider double saw.
struct ProviderLog {
    std::atomic<int> invalidations{0};
    std::atomic<int> descriptions{0};
    // Refuse every invalidation with this text (InvalidInput).
    std::string refuse_invalidation;
    // Answers of describe_object by (library, name, type).
    std::map<std::tuple<std::string, std::string, std::string>, zoredidaruv::debugger::metadata::ObjectDescription>
        objects;
};

class TestProvider final : public zoredidaruv::debugger::metadata::MetadataProvider {
public:
    explicit TestProvider(std::shared_ptr<ProviderLog> log) : log_(std::move(log)) {}

    base::async::Awaitable<zoredidaruv::debugger::Result<zoredidaruv::debugger::metadata::ObjectDescription>>
    describe_object(zoredidaruv::debugger::metadata::MetadataSession&, std::string library, std::string name,
                    std::string type) override {
        ++log_->descriptions;
        const auto found = log_->objects.find({library, name, type});
        if (found == log_->objects.end())
            co_return std::unexpected(zezuz::error::from_message("CPF9812 object not found"));
        co_return found->second;
    }
    base::async::Awaitable<zoredidaruv::debugger::Result<zoredidaruv::debugger::metadata::SourceFileMetadata>>
    describe_source_file(zoredidaruv::debugger::metadata::MetadataSession&, std::string, std::string) override {
        co_return std::unexpected(zezuz::error::from_message("not a source physical file"));
    }
    zoredidaruv::debugger::Result<void> invalidate_after_command(
        zoredidaruv::debugger::metadata::MetadataSession&) override {
        ++log_->invalidations;
        if (!log_->refuse_invalidation.empty())
            return std::unexpected(zoredidaruv::debugger::invalid_input_error(log_->refuse_invalidation));
        return {};
    }

private:
    std::shared_ptr<ProviderLog> log_;
};

class TestProviderFactory final : public zoredidaruv::debugger::metadata::MetadataProviderFactory {
public:
    explicit TestProviderFactory(std::shared_ptr<ProviderLog> log) : log_(std::move(log)) {}
    zoredidaruv::debugger::Result<std::unique_ptr<zoredidaruv::debugger::metadata::MetadataProvider>> bind(
        const zoredidaruv::debugger::metadata::MetadataSession&) override {
        return std::make_unique<TestProvider>(log_);
    }

private:
    std::shared_ptr<ProviderLog> log_;
};

// A descriptor of `library`/`program` over a fresh metadata session.
inline zoredidaruv::debugger::Result<zoredidaruv::debugger::dap::native::TargetDescriptor> open_descriptor(
    const Host& host, std::string library, std::string program, std::uint8_t kind = 0) {
    auto session =
        run(zoredidaruv::debugger::metadata::connect_metadata_session(host.context, host.sim->port("command")));
    if (!session) return std::unexpected(std::move(session).error());
    return zoredidaruv::debugger::dap::native::new_target_descriptor(std::move(*session), library, program, kind);
}

}  // namespace owner_host
