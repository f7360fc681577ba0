#include "rudiv/src/qsys/objects.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <algorithm>

namespace rudiv::qsys::session {

using boost::asio::awaitable;
namespace proto = zezuz::remote_command::protocol;
using Parameter = proto::ProgramParameter;

namespace {

std::vector<std::uint8_t> int4(std::uint32_t v) {
    std::vector<std::uint8_t> out(4);
    base::detail::encode_be(v, out.data());
    return out;
}

std::vector<std::uint8_t> qualified(std::string_view object, std::string_view library) {
    const auto q = proto::encode_qualified_name(object, library);
    return {q.begin(), q.end()};
}

std::string text_field(const std::vector<std::uint8_t>& receiver, std::size_t at, std::size_t width,
                       std::uint32_t ccsid) {
    if (at + width > receiver.size()) return {};
    auto span = base::ByteSpan(receiver).subspan(at, width);
    auto text = zezuz::ccsid::decode(span, static_cast<std::uint16_t>(ccsid));
    std::string out = text ? *text : zezuz::ccsid::decode_job_name(span);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

awaitable<zezuz::Result<std::vector<std::uint8_t>>> call(Channel& channel, std::string_view program,
                                                         std::vector<Parameter> params, std::string_view operation,
                                                         std::size_t capacity) {
    auto frame = co_await zezuz::remote_command::channel::call_program(channel, "QSYS", program, params);
    if (!frame) co_return std::unexpected(frame.error());
    auto receiver = proto::parse_call_program_reply(*frame, operation, capacity);
    if (!receiver) co_return std::unexpected(zezuz::error::from_string(receiver.error()));
    co_return std::move(*receiver);
}

}  // namespace

awaitable<zezuz::Result<ObjectDescription>> object_description(Channel& channel, std::string_view object,
                                                               std::string_view library, std::string_view type) {
    std::vector<Parameter> params{
        {{}, 180, proto::kUsageOutput},
        {int4(180), 4, proto::kUsageInput},
        {proto::encode_name_field("OBJD0200", 8), 8, proto::kUsageInput},
        {qualified(upper(object), upper(library)), 20, proto::kUsageInput},
        {proto::encode_name_field("*" + upper(type), 10), 10, proto::kUsageInput},
        {std::vector<std::uint8_t>(4, 0), 8, proto::kUsageInputOutput},
    };
    auto receiver = co_await call(channel, "QUSROBJD", std::move(params), "retrieve object description", 180);
    if (!receiver) co_return std::unexpected(receiver.error());
    if (receiver->size() < 38)
        co_return std::unexpected(zezuz::error::from_string("retrieve object description did not return OBJD0200"));
    ObjectDescription d;
    d.name = text_field(*receiver, 8, 10, channel.job_ccsid());
    d.library = text_field(*receiver, 18, 10, channel.job_ccsid());
    d.type = text_field(*receiver, 28, 10, channel.job_ccsid());
    co_return d;
}

awaitable<zezuz::Result<std::vector<ObjectEntry>>> list_objects(Channel& channel, std::string_view object,
                                                                std::string_view library, std::string_view type) {
    const auto space = qualified("QZRDLSTOBJ", "QTEMP");
    auto text50 = proto::encode_name_field("", 50);
    std::vector<Parameter> create{
        {{space.begin(), space.end()}, 20, proto::kUsageInput},
        {proto::encode_name_field("", 10), 10, proto::kUsageInput},
        {int4(65536), 4, proto::kUsageInput},
        {{0}, 1, proto::kUsageInput},
        {proto::encode_name_field("*ALL", 10), 10, proto::kUsageInput},
        {text50, 50, proto::kUsageInput},
        {proto::encode_name_field("*YES", 10), 10, proto::kUsageInput},
        {std::vector<std::uint8_t>(4, 0), 8, proto::kUsageInputOutput},
    };
    {
        auto frame = co_await zezuz::remote_command::channel::call_program(channel, "QSYS", "QUSCRTUS", create);
        if (!frame) co_return std::unexpected(frame.error());
    }
    std::vector<Parameter> list{
        {{space.begin(), space.end()}, 20, proto::kUsageInput},
        {proto::encode_name_field("OBJL0200", 8), 8, proto::kUsageInput},
        {qualified(upper(object), upper(library)), 20, proto::kUsageInput},
        {proto::encode_name_field("*" + upper(type), 10), 10, proto::kUsageInput},
        {std::vector<std::uint8_t>(4, 0), 8, proto::kUsageInputOutput},
    };
    {
        auto frame = co_await zezuz::remote_command::channel::call_program(channel, "QSYS", "QUSLOBJ", list);
        if (!frame) co_return std::unexpected(frame.error());
    }
    auto retrieve = [&](std::uint32_t start, std::uint32_t length) -> awaitable<zezuz::Result<std::vector<std::uint8_t>>> {
        std::vector<Parameter> params{
            {{space.begin(), space.end()}, 20, proto::kUsageInput},
            {int4(start), 4, proto::kUsageInput},
            {int4(length), 4, proto::kUsageInput},
            {{}, length, proto::kUsageOutput},
        };
        co_return co_await call(channel, "QUSRTVUS", std::move(params), "retrieve user space", length);
    };
    auto header = co_await retrieve(1, 150);
    if (!header) co_return std::unexpected(header.error());
    if (header->size() < 140) co_return std::unexpected(zezuz::error::from_string("object list header is too short"));
    const auto offset = base::detail::decode_be<std::uint32_t>(header->data() + 124);
    const auto count = base::detail::decode_be<std::uint32_t>(header->data() + 132);
    const auto entry_size = base::detail::decode_be<std::uint32_t>(header->data() + 136);
    std::vector<ObjectEntry> out;
    if (count == 0) co_return out;
    if (entry_size < 30 || count > 100000 || std::uint64_t{count} * entry_size > 16 * 1024 * 1024)
        co_return std::unexpected(zezuz::error::from_string("object list header is not valid"));
    auto data = co_await retrieve(offset + 1, count * entry_size);
    if (!data) co_return std::unexpected(data.error());
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = std::size_t{i} * entry_size;
        out.push_back({text_field(*data, at, 10, channel.job_ccsid()), text_field(*data, at + 10, 10, channel.job_ccsid()),
                       text_field(*data, at + 20, 10, channel.job_ccsid())});
    }
    co_return out;
}

awaitable<zezuz::Result<FileDescription>> source_physical_file_metadata(Channel& channel, std::string_view library,
                                                                        std::string_view file) {
    std::vector<Parameter> params{
        {{}, 400, proto::kUsageOutput},
        {int4(400), 4, proto::kUsageInput},
        {{}, 20, proto::kUsageOutput},
        {proto::encode_name_field("FILD0100", 8), 8, proto::kUsageInput},
        {qualified(upper(file), upper(library)), 20, proto::kUsageInput},
        {proto::encode_name_field("*FIRST", 10), 10, proto::kUsageInput},
        {proto::encode_name_field("0", 1), 1, proto::kUsageInput},
        {proto::encode_name_field("*LOCAL", 10), 10, proto::kUsageInput},
        {proto::encode_name_field("*EXT", 10), 10, proto::kUsageInput},
        {std::vector<std::uint8_t>(4, 0), 8, proto::kUsageInputOutput},
    };
    auto frame = co_await zezuz::remote_command::channel::call_program(channel, "QSYS", "QDBRTVFD", params);
    if (!frame) co_return std::unexpected(frame.error());
    auto description = parse_file_description(*frame);
    if (!description) co_return std::unexpected(zezuz::error::from_string(description.error()));
    if (!description->is_source_file)
        co_return std::unexpected(zezuz::error::from_string("database file is not a source physical file"));
    co_return *description;
}

}  // namespace rudiv::qsys::session
