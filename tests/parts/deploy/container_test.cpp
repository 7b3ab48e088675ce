#include "parts/deploy/container.hpp"

#include <gtest/gtest.h>

namespace tamberg::parts::deploy {
namespace {

using namespace std::chrono;

manifest::DeploymentManifest sample_manifest() {
    manifest::DeploymentManifest m;
    m.device_name = "dev";
    m.build_id = "build-7";
    m.program.id = "app";
    m.program.name = "My App";
    m.program.image_name = "app:1";
    return m;
}

TEST(ContainerLabels, AbsentValuesAreNoneAndPresentOnesCopied) {
    struct Case {
        bool visible;
        std::optional<std::string> url, icon;
        std::map<std::string, std::string> labels;
    };
    const std::vector<Case> cases = {
        {true, std::nullopt, std::nullopt,
         {{"vkn.app.isVisible", "true"}, {"vkn.app.appUrl", "none"}, {"vkn.app.appIcon", "none"}, {"vkn.app.appName", "My App"}}},
        {false, "http://localhost:8080/", "data:image/png;base64,AA==",
         {{"vkn.app.isVisible", "false"},
          {"vkn.app.appUrl", "http://localhost:8080/"},
          {"vkn.app.appIcon", "data:image/png;base64,AA=="},
          {"vkn.app.appName", "My App"}}},
        {true, "", "",
         {{"vkn.app.isVisible", "true"}, {"vkn.app.appUrl", ""}, {"vkn.app.appIcon", ""}, {"vkn.app.appName", "My App"}}},
    };
    for (const auto& c : cases) {
        auto m = sample_manifest();
        m.accessibility.is_visible_on_device_app_screen = c.visible;
        m.accessibility.device_screen_app_url = c.url;
        m.accessibility.app_icon = c.icon;
        EXPECT_EQ(build_container_labels(m), c.labels);
    }
}

TEST(ContainerHostConfig, OnTheWire) {
    net::docker::CreateContainerOptions external("app", "reg/app:1");
    external.host_config = build_host_config(std::nullopt);
    EXPECT_EQ(net::docker::create_container_body(external),
              R"({"Image":"reg/app:1","HostConfig":{"NetworkMode":"host","RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true}})");
    net::docker::CreateContainerOptions legacy("app", "reg/app:1");
    legacy.host_config = build_host_config(std::vector<std::string>{"/opt/varnoke/programs/app:/usr/src/app:rw"});
    legacy.cmd = std::vector<std::string>{"chrt", "-r"};
    EXPECT_EQ(net::docker::create_container_body(legacy),
              R"({"Image":"reg/app:1","Cmd":["chrt","-r"],"HostConfig":{"Binds":["/opt/varnoke/programs/app:/usr/src/app:rw"],"NetworkMode":"host","RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true}})");
}

TEST(DeploymentBanner, TimeWithTheFewestFractionDigits) {
    const auto base = sys_days{year{2024} / 1 / 2} + hours(3) + minutes(4) + seconds(5);
    const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
        {base, "2024-01-02T03:04:05+00:00"},
        {base + milliseconds(120), "2024-01-02T03:04:05.120+00:00"},
        {base + microseconds(123456), "2024-01-02T03:04:05.123456+00:00"},
        {base + microseconds(1000), "2024-01-02T03:04:05.001+00:00"},
        {base + nanoseconds(123456789), "2024-01-02T03:04:05.123456789+00:00"},
        {base + nanoseconds(100), "2024-01-02T03:04:05.000000100+00:00"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(banner_time(t), text);
    EXPECT_EQ(deployment_banner(base, "b-1"), "2024-01-02T03:04:05+00:00 ########### Deployment ID b-1 Deployed #############");
}

}  // namespace
}  // namespace tamberg::parts::deploy
