/*
 * Turns the mount's options into an ordered list of roles, opens them together and sorts the
 * sessions into the record the drive works with. plan_roles fixes the order, and the index into
 * that plan stays with each connection through open_plan, so place can tell what a session is for.
 * If a role fails, the sessions that did open are closed and the caller gets only the error.
 * close_services is the counterpart for a set that was fully started; it takes each close in turn
 * under its own limit, so one slow service delays the rest by no more than that limit.
 */
#include "mount/src/filesystem/startup/services.hpp"

#include "rudiv/src/ifs/session.hpp"

#include "ZEZUZ/src/remote_command/channel.hpp"

#include "base/async/deadline.hpp"

#include <utility>

namespace voduzo::filesystem::startup {

namespace {

using rudiv::ifs::FileServiceSession;
using rudiv::qsys::CommandSession;

boost::asio::awaitable<zezuz::Result<void>> end_command_job(CommandSession& command) {
    // The channel is moved out of the session, so the session can run no further commands, whether
    // or not the job ends well.
    co_return co_await zezuz::remote_command::channel::end_job(std::move(command.channel));
}

// Reduces both kinds of close to one bool, because clean_up_plan tests the outcome twice: once for
// the deadline and once for the value inside.
boost::asio::awaitable<bool> close_role_connection(RoleConnection& connection) {
    if (auto* command = std::get_if<CommandSession>(&connection)) {
        auto ended = co_await end_command_job(*command);
        co_return ended.has_value();
    }
    auto closed = co_await rudiv::ifs::close_connection(std::get<FileServiceSession>(connection));
    co_return closed.has_value();
}

// One close of close_services, within its budget, its outcome ignored.
template <class Operation>
boost::asio::awaitable<void> bounded(PlanBudgets budgets, Operation operation) {
    (void)co_await base::async::timeout(*budgets.clock, budgets.close, std::move(operation));
}

zezuz::ZezuzError internal_error(std::string text) {
    return zezuz::error::with_category(zezuz::ErrorCategory::Unknown, base::TextError(std::move(text)));
}

boost::asio::awaitable<void> close_pair(content_session::ContentConnection& pair, PlanBudgets budgets) {
    // The command job ends before its file connection closes; a pair without a command goes
    // straight to the file.
    if (pair.command) co_await bounded(budgets, end_command_job(*pair.command));
    co_await bounded(budgets, rudiv::ifs::close_connection(pair.file));
}

// Places each opened connection by its role. A connection of the other kind
// than its role, or a plan without a main connection, cannot come from
// open_role_session: they are internal errors.
zezuz::Result<StartedServices> place(const std::vector<StartupRole>& plan,
                                     std::vector<std::pair<std::size_t, RoleConnection>>& opened) {
    std::optional<CommandSession> main_command;
    std::optional<FileServiceSession> main_file;
    std::optional<FileServiceSession> content;
    std::optional<CommandSession> source_command;
    std::optional<FileServiceSession> source_file;
    std::vector<FileServiceSession> directories;
    std::vector<CommandSession> qsys_commands;
    std::vector<FileServiceSession> qsys_files;
    for (auto& [index, connection] : opened) {
        // The index leads back to the role in the plan. Checking the kind first keeps the std::get
        // calls below from throwing std::bad_variant_access.
        if (is_command_role(plan[index]) != std::holds_alternative<CommandSession>(connection))
            return std::unexpected(
                internal_error("internal error: entered unreachable code: startup plan determines the service kind"));
        // Both helpers move the session out of its variant, so once an entry is placed, `opened`
        // holds only a moved-from session and can't be used to close it.
        auto command_of = [](RoleConnection& c) { return std::move(std::get<CommandSession>(c)); };
        auto file_of = [](RoleConnection& c) { return std::move(std::get<FileServiceSession>(c)); };
        switch (plan[index]) {
            case StartupRole::MainCommand:
                main_command.emplace(command_of(connection));
                break;
            case StartupRole::MainFile:
                main_file.emplace(file_of(connection));
                break;
            case StartupRole::Content:
                content.emplace(file_of(connection));
                break;
            case StartupRole::SourceCommand:
                source_command.emplace(command_of(connection));
                break;
            case StartupRole::SourceFile:
                source_file.emplace(file_of(connection));
                break;
            case StartupRole::Directory:
                directories.push_back(file_of(connection));
                break;
            case StartupRole::QsysCommand:
                qsys_commands.push_back(command_of(connection));
                break;
            case StartupRole::QsysFile:
                qsys_files.push_back(file_of(connection));
                break;
        }
    }
    if (!main_command) return std::unexpected(internal_error("main command in every startup plan"));
    if (!main_file) return std::unexpected(internal_error("main file in every startup plan"));
    StartedServices services{.main_command = std::move(*main_command), .main_file = std::move(*main_file)};
    // Content and directory connections carry no command session, hence the nullopt; source and
    // QSYS connections carry both.
    if (content) services.content = content_session::ContentConnection{std::move(*content), std::nullopt};
    if (source_command && source_file)
        services.source = content_session::ContentConnection{std::move(*source_file), std::move(*source_command)};
    for (auto& file : directories)
        services.directories.push_back(content_session::ContentConnection{std::move(file), std::nullopt});
    // Entries arrive in plan order, so the i-th command and the i-th file come from the same
    // worker. The smaller count keeps both indexings in range.
    const std::size_t pairs = std::min(qsys_commands.size(), qsys_files.size());
    for (std::size_t i = 0; i < pairs; ++i)
        services.qsys_workers.push_back(
            content_session::ContentConnection{std::move(qsys_files[i]), std::move(qsys_commands[i])});
    return services;
}

}  // namespace

std::vector<StartupRole> plan_roles(const FileSystemConfiguration& configuration, bool qsys_exposed) {
    // The two main roles are always present, and place reports an internal error without them. As
    // an example, content, source, two directory sessions and three exposed QSYS workers give 2 +
    // 1 + 2 + 2 + 4 = 11 roles.
    std::vector<StartupRole> plan{StartupRole::MainCommand, StartupRole::MainFile};
    if (configuration.dedicated_content_session) plan.push_back(StartupRole::Content);
    if (configuration.dedicated_source_session) {
        plan.push_back(StartupRole::SourceCommand);
        plan.push_back(StartupRole::SourceFile);
    }
    if (configuration.dedicated_directory_session && configuration.listing_filters.ifs.empty())
        plan.insert(plan.end(), configuration.directory_session_count, StartupRole::Directory);
    if (qsys_exposed) {
        // Counting starts at 1 because the first worker gets no pair of its own: a setting of 4
        // adds three pairs, and 0 or 1 adds none.
        for (std::uint8_t worker = 1; worker < configuration.qsys_directory_workers; ++worker) {
            plan.push_back(StartupRole::QsysCommand);
            plan.push_back(StartupRole::QsysFile);
        }
    }
    return plan;
}

boost::asio::awaitable<zezuz::Result<StartedServices>> start_authenticated_services(
    const zezuz::SignedOnContext& signed_on, const zezuz::connection::ServicePorts& ports,
    const FileSystemConfiguration& configuration, bool qsys_exposed, PlanBudgets budgets) {
    const auto plan = plan_roles(configuration, qsys_exposed);
    // The captures are references, which holds because open_plan is awaited to its end in this
    // frame. The plan index is not needed to connect.
    auto connect = [&signed_on, &ports](StartupRole role, std::size_t) {
        return open_role_session(role, signed_on, ports);
    };
    auto results = co_await open_plan<RoleConnection>(plan, connect, budgets);
    if (results.error) {
        co_await clean_up_plan(results.opened, close_role_connection, budgets);
        // The sessions are destroyed here, after their close attempts, so none is still held when
        // the caller sees the error.
        results.opened.clear();
        co_return std::unexpected(std::move(*results.error));
    }
    // Without an error no worker stopped early, so `opened` has one entry for each role of the
    // plan.
    co_return place(plan, results.opened);
}

boost::asio::awaitable<void> close_services(StartedServices& services, PlanBudgets budgets) {
    // Ending the job takes the channel out of main_command, so the set is no longer fit for work
    // after this call.
    co_await bounded(budgets, end_command_job(services.main_command));
    co_await bounded(budgets, rudiv::ifs::close_connection(services.main_file));
    if (services.content) co_await bounded(budgets, rudiv::ifs::close_connection(services.content->file));
    if (services.source) co_await close_pair(*services.source, budgets);
    for (auto& directory : services.directories)
        co_await bounded(budgets, rudiv::ifs::close_connection(directory.file));
    for (auto& pair : services.qsys_workers) co_await close_pair(pair, budgets);
}

}  // namespace voduzo::filesystem::startup
