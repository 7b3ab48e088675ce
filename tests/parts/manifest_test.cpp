/*
 * Checks that read_manifest and core::json::read<DeploymentManifest> turn JSON into a
 * DeploymentManifest and report failures with fixed message texts. One test reads a complete
 * manifest and compares every record. A table-driven test edits one spot of that manifest per case
 * and expects either success or an exact error. A last test feeds whole documents as text,
 * covering the array form, the order in which missing fields are named, and duplicate keys. Each
 * table case re-parses the full text, so no edit carries over to the next case.
 */
#include "parts/manifest.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tamberg::parts::manifest {
namespace {

namespace json = boost::json;

// Every record is filled in, plus the unknown key newerField, which reading must ignore; the null
// bundleUrl and appIcon must come back as empty optionals.
const char* const full = R"({
  "deploymentType": "external-image", "deviceName": "dev", "buildId": "b1", "newerField": [1, {"x": null}],
  "registry": {"host": "reg.local", "username": "u", "password": "p"},
  "program": {"id": "prog", "name": "Prog", "bundleUrl": null, "imageName": "img"},
  "imageSource": {"provider": "amazon-ecr", "registryHost": "r", "repositoryPath": "rp", "imageTag": "t",
                  "imageReference": "r/rp:t", "credentials": {"region": "eu-west-1", "awsAccessKeyId": "AK"}},
  "accessibility": {"isVisibleOnDeviceAppScreen": true, "deviceScreenAppUrl": "http://x", "appIcon": null}})";

TEST(ManifestTest, ReadsEveryRecord) {
    auto m = read_manifest(json::parse(full));
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->deployment_type, "external-image");
    EXPECT_EQ(m->device_name, "dev");
    EXPECT_EQ(m->build_id, "b1");
    EXPECT_EQ(m->registry, (DeploymentManifestRegistry{"reg.local", "u", "p"}));
    EXPECT_EQ(m->program, (DeploymentManifestProgram{"prog", "Prog", std::nullopt, "img"}));
    ASSERT_TRUE(m->image_source);
    EXPECT_EQ(m->image_source->image_reference, "r/rp:t");
    // Only region and the access key are set, so every other credential field must read back equal
    // to its default.
    ExternalContainerImageCredentials creds;
    creds.region = "eu-west-1";
    creds.aws_access_key_id = "AK";
    EXPECT_EQ(m->image_source->credentials, creds);
    EXPECT_EQ(m->accessibility, (DeploymentManifestAccessibility{true, "http://x", std::nullopt}));
}

// Each case changes one spot of the full manifest: a JSON pointer and the JSON text put there
// (an empty text removes the key).
struct Case {
    const char* pointer;
    const char* value;
    const char* error;  // nullptr: reads
};

TEST(ManifestTest, ReadingRulesAndErrorTexts) {
    // The cases also fix the array form: a record given as a JSON array is read by position. Too
    // few entries name the record and its full count (Program 4, Registry 3, Accessibility 3,
    // ImageSource 6, Credentials 8), and too many give the fewer-elements text. Null for registry,
    // imageSource or credentials reads, and so does an empty credentials object.
    const Case cases[] = {
        {"/deviceName", "", "missing field `deviceName`"},
        {"/DeviceName", R"("dev")", nullptr},  // an unknown key beside the real one
        {"/accessibility", "", "missing field `accessibility`"},
        {"/registry", "null", nullptr},
        {"/imageSource", "null", nullptr},
        {"/imageSource/credentials", "null", nullptr},
        {"/imageSource/credentials", "{}", nullptr},
        {"/registry", R"("x")", R"(invalid type: string "x", expected struct DeploymentManifestRegistry)"},
        {"/imageSource", R"("x")", R"(invalid type: string "x", expected struct ExternalContainerImageSource)"},
        {"/imageSource/credentials", R"("x")",
         R"(invalid type: string "x", expected struct ExternalContainerImageCredentials)"},
        {"/imageSource/credentials/region", "5", "invalid type: integer `5`, expected a string"},
        {"/accessibility/isVisibleOnDeviceAppScreen", R"("true")", R"(invalid type: string "true", expected a boolean)"},
        {"/accessibility/isVisibleOnDeviceAppScreen", "null", "invalid type: null, expected a boolean"},
        {"/program/id", "5", "invalid type: integer `5`, expected a string"},
        {"/program/name", "1.5", "invalid type: floating point `1.5`, expected a string"},
        {"/program", R"(["prog","Prog",null,"img"])", nullptr},
        {"/program", R"(["prog","Prog",null])", "invalid length 3, expected struct DeploymentManifestProgram with 4 elements"},
        {"/program", R"(["prog","Prog",null,"img",1])", "invalid length 5, expected fewer elements in array"},
        {"/registry", R"(["h","u"])", "invalid length 2, expected struct DeploymentManifestRegistry with 3 elements"},
        {"/accessibility", "[]", "invalid length 0, expected struct DeploymentManifestAccessibility with 3 elements"},
        {"/imageSource", R"(["p","r","rp","t"])", "invalid length 4, expected struct ExternalContainerImageSource with 6 elements"},
        {"/imageSource/credentials", "[null,null,null,null,null,null,null]",
         "invalid length 7, expected struct ExternalContainerImageCredentials with 8 elements"},
        {"/program", "true", "invalid type: boolean `true`, expected struct DeploymentManifestProgram"},
        {"/buildId", R"("")", nullptr},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(full);
        std::string pointer = c.pointer;
        // Split at the last slash. For /imageSource/credentials/region the parent is the object at
        // /imageSource/credentials and the key is region; for /deviceName the prefix is empty, so
        // the root object is the parent.
        const auto slash = pointer.rfind('/');
        auto& parent = pointer.substr(0, slash).empty() ? doc.as_object()
                                                        : doc.at_pointer(pointer.substr(0, slash)).as_object();
        const std::string key = pointer.substr(slash + 1);
        // Erasing removes a required key; otherwise the parsed value replaces the key or adds it,
        // as /DeviceName does.
        if (std::string(c.value).empty()) parent.erase(key);
        else parent[key] = json::parse(c.value);
        auto m = read_manifest(doc);
        if (c.error == nullptr) {
            // gtest builds the streamed text only when the check fails, so m.error() is reached
            // only when m holds an error.
            EXPECT_TRUE(m) << c.pointer << " = " << c.value << ": " << m.error().message;
        } else {
            ASSERT_FALSE(m) << c.pointer << " = " << c.value;
            EXPECT_EQ(m.error().message, c.error) << c.pointer << " = " << c.value;
        }
    }
}

TEST(ManifestTest, WholeManifestFormsAndFieldOrder) {
    struct Whole {
        const char* text;
        const char* error;
    };
    // Texts go through core::json::read, so a non-object, a seven-entry array for the whole
    // manifest and repeated keys are all seen as written; the array puts nulls where a record may
    // be absent.
    const Whole cases[] = {
        {R"("manifest")", R"(invalid type: string "manifest", expected struct DeploymentManifest)"},
        // The first missing required field in field order is named.
        {R"({"accessibility":[true,null,null],"program":["i","n",null,"img"]})", "missing field `deviceName`"},
        {R"([null,"d","b",null,["i","n",null,"img"],null,[false,null,null]])", nullptr},
        {R"([null,"d","b",null,["i","n",null,"img"],null])", "invalid length 6, expected struct DeploymentManifest with 7 elements"},
        // Read from text, a key given twice is seen.
        {R"({"deviceName":"a","buildId":"b","buildId":"c"})", "duplicate field `buildId`"},
    };
    // In the duplicate case program and accessibility are also missing, yet the duplicate is
    // reported, so it is caught while keys are read, before required fields are checked.
    for (const auto& c : cases) {
        auto m = core::json::read<DeploymentManifest>(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(m) << c.text << ": " << m.error().message;
            // Both successful forms must land the program array and the false visibility flag in
            // their records.
            EXPECT_EQ(m->program.image_name, "img");
            EXPECT_FALSE(m->accessibility.is_visible_on_device_app_screen);
        } else {
            ASSERT_FALSE(m) << c.text;
            EXPECT_EQ(m.error().message, c.error) << c.text;
        }
    }
    // Empty texts stay empty texts.
    auto empty = core::json::read<DeploymentManifest>(
        R"({"deviceName":"","buildId":"","program":["","",null,""],"accessibility":[true,"",""]})");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->accessibility.device_screen_app_url, "");
    EXPECT_EQ(empty->program.id, "");
}

}  // namespace
}  // namespace tamberg::parts::manifest
