#include "mount/src/debug_providers/metadata_provider.hpp"

namespace voduzo::debug_providers {

zezuz::Result<void> DebugMetadataProvider::check_channel(const std::shared_ptr<Channel>& channel) const {
    if (channel && channel.get() == channel_.get()) return {};
    return std::unexpected(
        zezuz::error::with_category(zezuz::ErrorCategory::InvalidInput, base::text_error(std::string(kOtherChannel))));
}

boost::asio::awaitable<zezuz::Result<rudiv::qsys::ObjectDescription>> DebugMetadataProvider::object_description(
    std::shared_ptr<Channel> channel, std::string library, std::string object, std::string object_type) const {
    if (auto same = check_channel(channel); !same) co_return std::unexpected(std::move(same).error());
    co_return co_await rudiv::qsys::retrieve_object_description(*channel, std::move(library), std::move(object),
                                                                std::move(object_type));
}

}  // namespace voduzo::debug_providers
