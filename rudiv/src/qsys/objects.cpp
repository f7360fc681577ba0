#include "rudiv/src/qsys/objects.hpp"

namespace rudiv::qsys::session {

using boost::asio::awaitable;

awaitable<zezuz::Result<ObjectDescription>> object_description(Channel& channel, std::string_view object,
                                                               std::string_view library, std::string_view type) {
    co_return co_await retrieve_object_description(channel, std::string(library), std::string(object),
                                                   std::string(type));
}

awaitable<zezuz::Result<std::vector<ObjectListEntry>>> list_objects(Channel& channel, std::string_view object,
                                                                    std::string_view library, std::string_view type) {
    auto state = source_file::new_channel_metadata_cache(channel);
    co_return co_await list_objects(source_file::CheckedSession{channel, state}, std::string(object),
                                    std::string(library), std::string(type));
}

awaitable<zezuz::Result<FileDescription>> source_physical_file_metadata(Channel& channel, std::string_view library,
                                                                        std::string_view file) {
    auto cache = source_file::new_metadata_cache(channel);
    auto description =
        co_await source_file::retrieve_file_description(cache, channel, std::string(library), std::string(file));
    if (!description) co_return std::unexpected(description.error());
    if (!description->is_source)
        co_return std::unexpected(zezuz::error::from_message("database file is not a source physical file"));
    co_return *description;
}

}  // namespace rudiv::qsys::session
