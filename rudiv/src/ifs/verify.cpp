#include "rudiv/src/ifs/verify.hpp"

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/qsys/session/path_resolution_error.hpp"

namespace rudiv::ifs {

using boost::asio::awaitable;
using Outcome = zezuz::Result<std::optional<std::string>>;

namespace {

zezuz::ZezuzError invalid_input(std::string text) {
    return zezuz::error::from_io_error(base::IoError(base::IoErrorKind::InvalidInput, std::move(text)));
}

// The entry exists although the conversion did not find it (CPFA0A7): either
// the host cannot convert its name, or it was made after the conversion's
// answer (another job's file between the two answers). The conversion asked
// again tells them apart; still not found, the name is one the host cannot
// convert.
awaitable<Outcome> existing_entry(const PathConverter& convert, std::string_view path,
                                  const zezuz::ZezuzError& resolution_failure) {
    auto again = co_await convert(path);
    if (again || !qsys::session::path_resolution::is_cpfa0a7(again.error())) co_return again;
    co_return std::unexpected(resolution_failure);
}

}  // namespace

awaitable<Outcome> verify_directory_entry(const PathConverter& convert, FileServiceSession& session,
                                          std::string_view path) {
    auto converted = co_await convert(path);
    if (converted || !qsys::session::path_resolution::is_cpfa0a7(converted.error())) co_return converted;
    const zezuz::ZezuzError resolution_failure = converted.error();

    std::optional<zezuz::ZezuzError> missing_target;
    {
        auto attributes = co_await path_attributes(session, path);
        if (attributes) co_return co_await existing_entry(convert, path, resolution_failure);
        auto e = zezuz::error::from_boxed_error(attributes.error());
        if (e.category() == zezuz::ErrorCategory::Unknown) co_return std::unexpected(resolution_failure);
        if (e.category() != zezuz::ErrorCategory::RemotePath) co_return std::unexpected(e);
        missing_target = std::move(e);
    }

    std::string_view trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    const auto slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) co_return std::unexpected(resolution_failure);
    const std::string parent = slash == 0 ? "/" : std::string(trimmed.substr(0, slash));

    auto parent_name = co_await convert(parent);
    if (!parent_name && qsys::session::path_resolution::is_cpfa0a7(parent_name.error())) {
        // The folder is missing as well (removed with what was in it): the
        // path is a missing path, not a name the host cannot convert.
        auto attributes = co_await path_attributes(session, parent);
        if (!attributes &&
            zezuz::error::from_boxed_error(attributes.error()).category() == zezuz::ErrorCategory::RemotePath)
            co_return std::unexpected(*missing_target);
    }
    if (!parent_name) co_return std::unexpected(parent_name.error());
    if (*parent_name)
        co_return std::unexpected(zezuz::error::with_category(
            zezuz::ErrorCategory::Unsupported,
            base::text_error(
                "missing target is inside a linked QSYS container; ordinary file access is not supported")));
    {
        auto attributes = co_await path_attributes(session, parent);
        if (!attributes) {
            auto e = zezuz::error::from_boxed_error(attributes.error());
            if (e.category() == zezuz::ErrorCategory::Unknown) co_return std::unexpected(resolution_failure);
            co_return std::unexpected(e);
        }
        if (!attributes->is_directory() && !attributes->is_link()) co_return std::unexpected(*missing_target);
    }

    if (path.find_first_of("*?[]") != std::string_view::npos)
        co_return std::unexpected(
            invalid_input("cannot verify a literal directory entry containing pattern characters"));
    const auto last = path.rfind('/');
    if (last == std::string_view::npos)
        co_return std::unexpected(invalid_input("directory-entry verification requires an absolute path"));
    const auto name = path.substr(last + 1);
    if (name.empty()) co_return std::unexpected(invalid_input("directory-entry verification requires a filename"));

    // The last character is replaced by a star so the listing cannot fail on
    // the name itself; the literal name is then looked for among the entries.
    std::size_t cut = name.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    const std::string pattern = std::string(path.substr(0, last)) + "/" + std::string(name.substr(0, cut)) + "*";
    auto listed = co_await list_attributes(session, pattern, path);
    if (!listed) {
        auto e = zezuz::error::from_boxed_error(listed.error());
        if (e.category() == zezuz::ErrorCategory::RemotePath) co_return std::nullopt;
        co_return std::unexpected(e);
    }
    for (const auto& entry : *listed) {
        const auto slash_at = entry.name.rfind('/');
        const std::string_view entry_name = slash_at == std::string::npos
                                                ? std::string_view(entry.name)
                                                : std::string_view(entry.name).substr(slash_at + 1);
        if (entry_name == name) co_return co_await existing_entry(convert, path, resolution_failure);
    }
    co_return std::nullopt;
}

awaitable<Outcome> verify_directory_entry(zezuz::remote_command::RemoteCommandChannel& channel,
                                          FileServiceSession& session, std::string_view path) {
    PathConverter convert = [&channel](std::string_view p) -> awaitable<Outcome> {
        co_return co_await qsys::session::path_resolution::convert_path_to_qsys_name(channel, std::string(p));
    };
    co_return co_await verify_directory_entry(convert, session, path);
}

}  // namespace rudiv::ifs
