/*
 * Checks the helpers the server uses for static files and app labels: lookups in the embedded UI
 * build, content types by extension, the path part of a request target, label parsing into AppInfo
 * and the debug strings used in log lines. Each test walks a table of inputs with their expected
 * outputs.
 */
#include "web_server/build_dir.hpp"

#include <gtest/gtest.h>

#include "web_server/apps.hpp"

namespace tamberg::web_server {
namespace {

// Empty and "." components in the middle or at the end are dropped, but a leading "/" or "."
// prevents a match. ".." never climbs a level, directories are not entries, and matching is
// byte-exact and case-sensitive with no percent-decoding.
TEST(WebServerBuildDir, LooksUpFilesComponentByComponent) {
    struct Case {
        std::string_view wanted;
        const char* found;  // nullptr: no match
    } cases[] = {
        {"index.html", "index.html"},
        {"assets/home.js", "assets/home.js"},
        {"assets//home.js", "assets/home.js"},
        {"assets///home.js", "assets/home.js"},
        {"assets/./home.js", "assets/home.js"},
        {"assets/home.js/", "assets/home.js"},
        {"/index.html", nullptr},     // what "//index.html" looks up
        {"./index.html", nullptr},    // a leading "." stays a component
        {"assets/../index.html", nullptr},
        {"../index.html", nullptr},
        {"assets", nullptr},          // directories never match
        {"assets/", nullptr},
        {"INDEX.HTML", nullptr},
        {"index.htm", nullptr},
        {"", nullptr},
        {".", nullptr},
        {"index.html%20", nullptr},
    };
    for (const auto& c : cases) {
        const auto* file = find_build_file(c.wanted);
        if (c.found == nullptr) {
            // The streamed message is only evaluated when the expectation fails, that is when file
            // is non-null, and it then names the path that was found.
            EXPECT_EQ(file, nullptr) << c.wanted << " found " << file->path;
        } else {
            ASSERT_NE(file, nullptr) << c.wanted;
            EXPECT_EQ(file->path, c.found) << c.wanted;
        }
    }
}

TEST(WebServerBuildDir, EmbedsTheUiFolderWithItsBytes) {
    const auto* index = find_build_file("index.html");
    ASSERT_NE(index, nullptr);
    // data points at raw bytes and size bounds the view, so the check on the last bytes sees
    // exactly the end of the file.
    std::string_view page(reinterpret_cast<const char*>(index->data), index->size);
    EXPECT_TRUE(page.starts_with("<!doctype html>"));
    EXPECT_NE(page.find("<title>varnoke os</title>"), std::string_view::npos);
    // The table is terminated after the last byte, never inside the file.
    EXPECT_TRUE(page.ends_with("</html>\n"));
    for (const char* f : {"favicon.ico", "favicon-16x16.png", "favicon-32x32.png", "favicon-48x48.png",
                          "android-chrome-192x192.png", "android-chrome-512x512.png", "assets/home.css",
                          "assets/home.js", "bg.png"})
        EXPECT_NE(find_build_file(f), nullptr) << f;
    const auto* png = find_build_file("bg.png");
    ASSERT_NE(png, nullptr);
    // The first 8 bytes match the PNG signature, so binary content is embedded unchanged at least
    // at its start.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(png->data), 8), "\x89PNG\r\n\x1a\n");
}

// Only the lower-case extensions listed map to types. .ico, .svg, upper-case, missing or empty
// extensions and a "." inside a directory name all give application/octet-stream.
TEST(WebServerBuildDir, ContentTypeComesFromTheRequestedExtension) {
    struct Case {
        std::string_view path, type;
    } cases[] = {
        {"/assets/home.js", "application/javascript"},
        {"/a.css", "text/css"},
        {"/bg.png", "image/png"},
        {"/x.jpg", "image/jpeg"},
        {"/x.jpeg", "image/jpeg"},
        {"/index.html", "text/html"},
        {"/data.json", "application/json"},
        {"/favicon.ico", "application/octet-stream"},
        {"/vite.svg", "application/octet-stream"},
        {"/x.JS", "application/octet-stream"},  // case-sensitive
        {"/noext", "application/octet-stream"},
        {"/js", "application/octet-stream"},    // no ".": the whole path is compared
        {"/a.b/c", "application/octet-stream"},
        {"/x.", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// The query is cut at the first "?" and an empty result becomes "/". An absolute URL loses its
// scheme and authority, and percent escapes are kept as they are.
TEST(WebServerBuildDir, PathOfTargetDropsTheQuery) {
    struct Case {
        std::string_view target, path;
    } cases[] = {
        {"/state", "/state"},
        {"/state?x=1", "/state"},
        {"/?", "/"},
        {"?a", "/"},
        {"", "/"},
        {"/a/b?c?d", "/a/b"},
        {"http://host:1/apps?x", "/apps"},
        {"http://host", "/"},
        {"/%2e/x", "/%2e/x"},  // nothing is decoded
    };
    for (const auto& c : cases) EXPECT_EQ(path_of_target(c.target), c.path) << c.target;
}

// appUrl and isVisible are both required, and label keys are case-sensitive. isVisible is true
// only for exactly "true", so " true" gives false. A missing name becomes "Unnamed" but an empty
// one stays empty, a missing icon becomes "none", and other labels are ignored.
TEST(WebServerApps, ParsesAppLabels) {
    using Labels = std::map<std::string, std::string>;
    struct Case {
        Labels labels;
        std::optional<AppInfo> app;
    } cases[] = {
        {{{"vkn.app.appUrl", "http://d:8080/"}, {"vkn.app.isVisible", "true"}, {"vkn.app.appName", "Cam"}},
         AppInfo{"http://d:8080/", true, "Cam", "none"}},
        {{{"vkn.app.appUrl", "u"}, {"vkn.app.isVisible", "TRUE"}}, AppInfo{"u", false, "Unnamed", "none"}},
        {{{"vkn.app.appUrl", "u"}, {"vkn.app.isVisible", "false"}, {"vkn.app.appIcon", "/i.png"}, {"other", "x"}},
         AppInfo{"u", false, "Unnamed", "/i.png"}},
        {{{"vkn.app.appUrl", ""}, {"vkn.app.isVisible", "true"}, {"vkn.app.appName", ""}}, AppInfo{"", true, "", "none"}},
        {{{"vkn.app.appUrl", "u"}, {"vkn.app.isVisible", " true"}}, AppInfo{"u", false, "Unnamed", "none"}},
        {{{"vkn.app.isVisible", "true"}}, std::nullopt},
        {{{"vkn.app.appUrl", "u"}}, std::nullopt},
        {{{"VKN.APP.APPURL", "u"}, {"vkn.app.isVisible", "true"}}, std::nullopt},
        {{}, std::nullopt},
    };
    // debug_labels puts the labels into the failure message in the same form as the log lines.
    for (const auto& c : cases) EXPECT_EQ(parse_app_labels(c.labels), c.app) << debug_labels(c.labels);
}

// These forms are the ones the apps route test expects in its log lines: names as None or as
// Some([...]) with quoted strings, and labels as braces around quoted pairs joined by ", ".
TEST(WebServerApps, DebugFormsEscapeLikeTheLogsShowThem) {
    EXPECT_EQ(debug_names(std::nullopt), "None");
    EXPECT_EQ(debug_names(std::vector<std::string>{}), "Some([])");
    EXPECT_EQ(debug_names(std::vector<std::string>{"/a", "/b"}), R"(Some(["/a", "/b"]))");
    EXPECT_EQ(debug_labels({}), "{}");
    EXPECT_EQ(debug_labels({{"k", "v"}, {"x", "y"}}), R"({"k": "v", "x": "y"})");
}

}  // namespace
}  // namespace tamberg::web_server
