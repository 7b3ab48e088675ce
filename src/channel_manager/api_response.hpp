// The cloud's log-channel grants, as the grants call answers them.
#pragma once

#include <string>

#include "core/json_record.hpp"

namespace tamberg::channel_manager {

// What a granted channel is for; only "program-log-channel" is opened.
struct ChannelType {
    std::string type;
    std::string program_id;
};

// One granted channel: its WebSocket URL and the name it is kept under.
struct ChannelGrant {
    std::string url;
    std::string channel_name;
    ChannelType channel_type;
};

inline auto describe(core::json::Tag<ChannelType>) {
    using core::json::field;
    return core::json::record<ChannelType>("ChannelType", field("type", &ChannelType::type),
                                           field("programId", &ChannelType::program_id));
}

inline auto describe(core::json::Tag<ChannelGrant>) {
    using core::json::field;
    return core::json::record<ChannelGrant>("ChannelGrant", field("url", &ChannelGrant::url),
                                            field("channelName", &ChannelGrant::channel_name),
                                            field("channelType", &ChannelGrant::channel_type));
}

}  // namespace tamberg::channel_manager
