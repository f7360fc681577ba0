#include "zoredidaruv/src/debugger/dap/native/target_descriptor.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"
#include "zoredidaruv/src/debugger/dap/native/object_identity.hpp"

namespace zoredidaruv::debugger::dap::native {

TargetDescriptor new_target_descriptor(metadata::MetadataSession session, std::string_view library,
                                       std::string_view program, std::uint8_t program_kind) {
    TargetDescriptor descriptor;
    descriptor.preparation_job = session.channel.job_name();
    descriptor.session.emplace(std::move(session));
    descriptor.library = std::string(library);
    descriptor.program = std::string(program);
    descriptor.program_kind = program_kind;
    return descriptor;
}

TargetDescriptor target_descriptor_default(metadata::MetadataSession session, std::string_view library,
                                           std::string_view program) {
    return new_target_descriptor(std::move(session), library, program, 0);
}

Result<void> normalize_target_names(TargetDescriptor& descriptor,
                                    const std::shared_ptr<metadata::MetadataProviderFactory>& factory) {
    auto library = interface::validate_object_name(descriptor.library);
    if (!library) return std::unexpected(std::move(library).error());
    descriptor.library = std::move(*library);
    auto program = interface::validate_object_name(descriptor.program);
    if (!program) return std::unexpected(std::move(program).error());
    descriptor.program = std::move(*program);
    if (auto job = parse_owned_job_identity(descriptor.preparation_job); !job) return job;
    if (!descriptor.session) return std::unexpected(protocol_error("metadata session is closed"));
    if (!factory) return std::unexpected(metadata::metadata_provider_unavailable());
    return bind_metadata_provider(descriptor, *factory);
}

Result<void> bind_metadata_provider(TargetDescriptor& descriptor, metadata::MetadataProviderFactory& factory) {
    if (!descriptor.session) return std::unexpected(protocol_error("metadata session is closed"));
    if (descriptor.session->provider) return std::unexpected(conflict_error("metadata provider is already bound"));
    auto provider = factory.bind(*descriptor.session);
    if (!provider) return std::unexpected(std::move(provider).error());
    descriptor.session->provider = std::move(*provider);
    return {};
}

}  // namespace zoredidaruv::debugger::dap::native
