// Dispatch of the link's commands: the payload's `type` picks one of seven handlers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"

#include "core/async.hpp"
#include "parts/agent_state.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/manifest.hpp"

namespace tamberg::parts::cc {

inline constexpr std::string_view cc_target = "tamberg::parts::cc";

inline constexpr std::string_view type_deploy_advise = "deploy:advise";
inline constexpr std::string_view type_start_program = "request:start-program";
inline constexpr std::string_view type_stop_program = "request:stop-program";
inline constexpr std::string_view type_remove_program = "request:remove-program";
inline constexpr std::string_view type_program_overview = "request:program-overview";
inline constexpr std::string_view type_self_update = "request:self-update";
inline constexpr std::string_view type_latest_wireguard_config = "wireguard:let-latest-config";

// The handler behind each message type. The default set runs the agent's own handlers; a test
// puts in its own to watch what dispatch calls and when. A command's data is the document as it
// came, every member in order, so that its reader sees a key given twice.
class CommandHandlers {
public:
    virtual ~CommandHandlers() = default;
    virtual core::Task<void> deployment_advise(core::json::Node data, SharedChannelManager channel_manager,
                                               SharedLogsUpToDate logs_up_to_date);
    virtual core::Task<void> start_program(core::json::Node data, SharedLogsUpToDate logs_up_to_date);
    virtual core::Task<void> stop_program(core::json::Node data, SharedLogsUpToDate logs_up_to_date);
    virtual core::Task<void> remove_program(core::json::Node data, SharedLogsUpToDate logs_up_to_date);
    virtual core::Task<void> program_overview();
    virtual core::Task<void> self_update();
    virtual void latest_wireguard_config(const core::asio::any_io_executor& executor);
};

std::shared_ptr<CommandHandlers> default_command_handlers();

// Parses the decoded payload and runs the handler of its `type`, awaiting it. All outcomes are
// logged; nothing is returned.
core::Task<void> parse_and_switch_message(std::string payload, AgentState state,
                                          std::shared_ptr<CommandHandlers> handlers = default_command_handlers());

// A deployment ready to run: the manifest has been read from the message's data.
using PreparedDeployment = std::function<core::Task<void>(SharedChannelManager, SharedLogsUpToDate)>;

// Reads "deploy:advise" data as a DeploymentManifest and binds it to `run_deployment`; nothing
// when the data does not fit the manifest record.
std::optional<PreparedDeployment> prepare_deployment(const core::json::Node& data);

core::Task<void> handle_deployment_advise_message(core::json::Node data, SharedChannelManager channel_manager,
                                                  SharedLogsUpToDate logs_up_to_date);

}  // namespace tamberg::parts::cc
