/*
 * Turns a decoded link payload into one command run. The payload is parsed into a JSON node, its
 * last "type" and "data" members are picked out, and the handler that matches the type is awaited
 * through a CommandHandlers object. Tests can swap that object; the default one forwards to the
 * module handlers. A "deploy:advise" command first reads the data as a manifest and binds it into
 * a PreparedDeployment. Only the bound deployment goes on to run_deployment. Parse failures and
 * unknown types are logged and dropped; nothing is returned to the caller.
 */
#include "parts/cc/dispatch.hpp"

#include "core/json_parse.hpp"
#include "core/log.hpp"
#include "parts/cc/deployment_runner.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/self_update.hpp"
#include "parts/cc/wireguard.hpp"

namespace tamberg::parts::cc {

namespace json = boost::json;

// Each default handler only forwards to its module function, so that a subclass can override a
// single command.
core::Task<void> CommandHandlers::deployment_advise(core::json::Node data, SharedChannelManager channel_manager,
                                                    SharedLogsUpToDate logs_up_to_date) {
    co_await handle_deployment_advise_message(std::move(data), std::move(channel_manager), std::move(logs_up_to_date));
}
core::Task<void> CommandHandlers::start_program(core::json::Node data, SharedLogsUpToDate logs_up_to_date) {
    co_await handle_start_program_message(std::move(data), std::move(logs_up_to_date));
}
core::Task<void> CommandHandlers::stop_program(core::json::Node data, SharedLogsUpToDate logs_up_to_date) {
    co_await handle_stop_program_message(std::move(data), std::move(logs_up_to_date));
}
core::Task<void> CommandHandlers::remove_program(core::json::Node data, SharedLogsUpToDate logs_up_to_date) {
    co_await handle_remove_program_message(std::move(data), std::move(logs_up_to_date));
}
core::Task<void> CommandHandlers::program_overview() { co_await handle_request_program_overview_message(); }
core::Task<void> CommandHandlers::self_update() { co_await handle_self_update_message(); }
void CommandHandlers::latest_wireguard_config(const core::asio::any_io_executor& executor) {
    handle_request_to_get_latest_wireguard_config(executor);
}

// A function-local static: the first call builds the set, the language makes that start safe
// across threads, and every later call shares the same instance.
std::shared_ptr<CommandHandlers> default_command_handlers() {
    static const auto handlers = std::make_shared<CommandHandlers>();
    return handlers;
}

core::Task<void> parse_and_switch_message(std::string payload, AgentState state,
                                          std::shared_ptr<CommandHandlers> handlers) {
    auto& channel_manager = state.channel_manager;
    auto& logs_up_to_date = state.logs_up_to_date;
    // The payload is parsed before any lookup; text that is not valid JSON is logged and ends the
    // message.
    auto parsed = core::json::parse(payload);
    if (!parsed) {
        core::log::error(cc_target, "A malformed message arrived.");
        co_return;
    }
    // Of the message's own keys given twice the last counts, as before; the data keeps all of its.
    core::json::Node& message = *parsed;
    const auto last = [&](std::string_view key) -> core::json::Node* {
        if (message.kind != core::json::Node::Kind::Object) return nullptr;
        core::json::Node* found = nullptr;
        for (auto& m : message.members)
            if (m.first == key) found = &m.second;
        return found;
    };
    const core::json::Node* type_value = last("type");
    // A payload that is not an object, has no "type" key, or has a non-string type ends here
    // without a log line. An unknown but well-formed type is logged below instead.
    if (!type_value || type_value->kind != core::json::Node::Kind::String) co_return;
    const std::string type = type_value->string;
    core::json::Node* data_value = last("data");
    // The data node is moved out of the parsed message, with all its members kept. A message
    // without "data" hands the handler a default-constructed node.
    core::json::Node data = data_value ? std::move(*data_value) : core::json::Node{};

    if (type == type_deploy_advise) {
        co_await handlers->deployment_advise(std::move(data), std::move(channel_manager), std::move(logs_up_to_date));
    } else if (type == type_start_program) {
        co_await handlers->start_program(std::move(data), std::move(logs_up_to_date));
    } else if (type == type_stop_program) {
        co_await handlers->stop_program(std::move(data), std::move(logs_up_to_date));
    } else if (type == type_remove_program) {
        co_await handlers->remove_program(std::move(data), std::move(logs_up_to_date));
    } else if (type == type_program_overview) {
        co_await handlers->program_overview();
    } else if (type == type_self_update) {
        co_await handlers->self_update();
    } else if (type == type_latest_wireguard_config) {
        // The WireGuard handler is given the coroutine's own executor and is called without an
        // await, so dispatch goes on as soon as the call returns.
        auto executor = co_await core::asio::this_coro::executor;
        handlers->latest_wireguard_config(executor);
    } else {
        core::log::error(cc_target, "A message with an unsupported type arrived.");
    }
}

std::optional<PreparedDeployment> prepare_deployment(const core::json::Node& data) {
    auto manifest = manifest::read_manifest(data);
    if (!manifest) return std::nullopt;
    // The manifest is moved into a mutable lambda. Calling the lambda moves it on into
    // run_deployment, so a prepared deployment is run once, as the advise handler does.
    return PreparedDeployment([m = std::move(manifest).value()](SharedChannelManager channel_manager,
                                                                SharedLogsUpToDate logs_up_to_date) mutable {
        return run_deployment(std::move(m), std::move(channel_manager), std::move(logs_up_to_date));
    });
}

core::Task<void> handle_deployment_advise_message(core::json::Node data, SharedChannelManager channel_manager,
                                                  SharedLogsUpToDate logs_up_to_date) {
    auto deployment = prepare_deployment(data);
    if (!deployment) {
        core::log::error(cc_target, "Got an advisory to start deployment but could not deserialize the request.");
        co_return;
    }
    core::log::info(cc_target, "Parsing manifest as part of advisory to start deployment.");
    // The manifest is read before this line, so the error log above covers data that does not fit
    // the record, and the deployment's own outcome is left to the runner.
    co_await (*deployment)(std::move(channel_manager), std::move(logs_up_to_date));
}

}  // namespace tamberg::parts::cc
