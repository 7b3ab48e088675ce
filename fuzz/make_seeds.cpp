// Writes the seed inputs of the tunnel, manifest, pull-answer and bundle targets into
// <dir>/<target>/ (scripts/fuzz.sh runs it before the fuzzers): valid inputs of every kind, from
// the unit tests' fixtures, so that nothing binary is kept in the tree. The ZIP archives are made
// with the tests' own ZIP writer.
//
//   make_seeds <dir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using tamberg::testing::ZipEntry;
using Method = ZipEntry::Method;

// Creates <dir>/<target> as needed and writes the bytes as one file, replacing any file of that
// name; binary mode keeps the NUL and CR bytes of the pull seeds as they are.
void put(const fs::path& dir, const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir / target);
    std::ofstream(dir / target / name, std::ios::binary) << bytes;
}

// Wraps an inner tunnel message the way the consumer socket delivers it: the message
// base64-encoded in `payload` and `id` as `messageId`, which the tunnel target unwraps into
// message and acknowledgement id.
std::string consumer_frame(const std::string& inner, const std::string& id) {
    return R"({"publishTime":"2024-01-01T00:00:00Z","payload":")" + tamberg::core::base64_encode(inner) +
           R"(","properties":{},"messageId":")" + id + R"("})";
}

// Each message is written both inside a consumer frame and bare, since the target tries every
// input both ways. The two requests differ in method case, member order, a null body and an
// unknown `extra` member.
void tunnel_seeds(const fs::path& dir) {
    const std::string request =
        R"({"type":"request","request_id":"r1","guid":"g","forward_url":"http://x/","method":"get","path":"/a",)"
        R"("headers":{"Accept":"*/*","X-Two":"2"},"body":"aGk="})";
    const std::string bare = R"({"request_id":"r","guid":"g","forward_url":"u","method":"GET","path":"/","headers":{},)"
                             R"("body":null,"type":"request","extra":[1,{"x":null}]})";
    const std::string response = R"({"status":404,"request_id":"q","headers":{"content-type":"text/plain"},"type":"response","body":"AAEC"})";
    put(dir, "fuzz_tunnel_messages", "request_frame", consumer_frame(request, "CAAQAw=="));
    put(dir, "fuzz_tunnel_messages", "request_without_body_frame", consumer_frame(bare, "m"));
    put(dir, "fuzz_tunnel_messages", "response_frame", consumer_frame(response, "m-2"));
    put(dir, "fuzz_tunnel_messages", "request", request);
    put(dir, "fuzz_tunnel_messages", "response", response);
}

// Each seed is a whole command message with `type` beside `data`, as the target unwraps it. They
// cover custom credentials with an unknown member, client-id credentials, a form with no
// `deploymentType` whose registry host carries a port and whose password holds an escaped quote,
// and `data` given as arrays.
void manifest_seeds(const fs::path& dir) {
    const std::string external = R"({"type":"deploy:advise","data":{
  "deploymentType": "external-container-image", "deviceName": "dev", "buildId": "b1", "newerField": [1, {"x": null}],
  "registry": {"host": "reg.local", "username": "u", "password": "p"},
  "program": {"id": "prog", "name": "Prog", "bundleUrl": null, "imageName": "img"},
  "imageSource": {"provider": "custom", "registryHost": "r", "repositoryPath": "rp", "imageTag": "t",
                  "imageReference": "r/rp:t", "credentials": {"username": "me", "accessToken": "tok"}},
  "accessibility": {"isVisibleOnDeviceAppScreen": true, "deviceScreenAppUrl": "http://x", "appIcon": null}}})";
    const std::string azure = R"({"type":"deploy:advise","data":{"deploymentType":"external-container-image",
  "deviceName":"dev","buildId":"b2","program":{"id":"p","name":"P","imageName":"i"},
  "imageSource":{"provider":"azure-container-registry","registryHost":"x.azurecr.io","repositoryPath":"a/b",
  "imageTag":"1","imageReference":"x.azurecr.io/a/b:1","credentials":{"clientId":"c","clientSecret":"s"}},
  "accessibility":{"isVisibleOnDeviceAppScreen":false}}})";
    const std::string legacy = R"({"type":"deploy:advise","data":{"deviceName":"dev","buildId":"b3",
  "registry":{"host":"registry.test:5000","username":"user","password":"pa\"ss"},
  "program":{"id":"app","name":"App","bundleUrl":"https://cdn.test/app.zip?sig=1","imageName":"team/app:3"},
  "accessibility":{"isVisibleOnDeviceAppScreen":true,"deviceScreenAppUrl":"http://localhost:8080","appIcon":"icon.png"}}})";
    const std::string as_arrays = R"({"type":"deploy:advise","data":[null,"d","b",null,["i","n",null,"img"],null,[false,null,null]]})";
    put(dir, "fuzz_manifest", "external_custom", external);
    put(dir, "fuzz_manifest", "external_azure", azure);
    put(dir, "fuzz_manifest", "legacy", legacy);
    put(dir, "fuzz_manifest", "as_arrays", as_arrays);
    // The two program commands give `data` once as an object and once as an array; the target runs
    // both command readers on each.
    put(dir, "fuzz_manifest", "start_program", R"({"type":"request:start-program","data":{"programId":"p1"}})");
    put(dir, "fuzz_manifest", "remove_program", R"({"type":"request:remove-program","data":["p1"]})");
}

// Answers of a real engine (podman 4.3) to the image-create request, taken from its socket: a
// pull of an image from a local registry, and a pull of a name that registry does not hold.
const std::string engine_pull_answer =
    "HTTP/1.1 200 OK\r\n"
    "Api-Version: 1.41\r\n"
    "Libpod-Api-Version: 4.3.1\r\n"
    "Server: Libpod/4.3.1 (linux)\r\n"
    "X-Reference-Id: 0xc000014288\r\n"
    "Date: Wed, 16 Dec 2026 15:16:28 GMT\r\n"
    "Connection: close\r\n"
    "Transfer-Encoding: chunked\r\n"
    "\r\n"
    "44\r\n"
    "{\"status\":\"Already exists\",\"progressDetail\":{},\"id\":\"3f00b910453c\"}\n\r\n"
    "46\r\n"
    "{\"status\":\"Pulling fs layer\",\"progressDetail\":{},\"id\":\"cd41e55603e8\"}\n\r\n"
    "47\r\n"
    "{\"status\":\"Download complete\",\"progressDetail\":{},\"id\":\"cd41e55603e8\"}\n\r\n"
    "47\r\n"
    "{\"status\":\"Download complete\",\"progressDetail\":{},\"id\":\"cd41e55603e8\"}\n\r\n"
    "0\r\n"
    "\r\n";
// Its one chunk is 0x158 = 344 bytes, a single line holding both `errorDetail` and `error`, so the
// stream reports a failure.
const std::string engine_pull_failure =
    "HTTP/1.1 200 OK\r\n"
    "Api-Version: 1.41\r\n"
    "Libpod-Api-Version: 4.3.1\r\n"
    "Server: Libpod/4.3.1 (linux)\r\n"
    "X-Reference-Id: 0xc000318688\r\n"
    "Date: Wed, 16 Dec 2026 15:16:28 GMT\r\n"
    "Connection: close\r\n"
    "Transfer-Encoding: chunked\r\n"
    "\r\n"
    "158\r\n"
    "{\"progressDetail\":{},\"errorDetail\":{\"message\":\"initializing source docker://127.0.0.1:53725/none:latest: "
    "reading manifest latest in 127.0.0.1:53725/none: manifest unknown: manifest unknown\"},\"error\":\"initializing "
    "source docker://127.0.0.1:53725/none:latest: reading manifest latest in 127.0.0.1:53725/none: manifest unknown: "
    "manifest unknown\"}\n\r\n"
    "0\r\n"
    "\r\n";

void pull_seeds(const fs::path& dir) {
    // The first byte picks the form (see the target): even, a whole answer; odd, a progress stream.
    const std::string whole(1, '\0'), stream = "\x0f";
    put(dir, "fuzz_pull_answer", "engine_answer", whole + engine_pull_answer);
    put(dir, "fuzz_pull_answer", "engine_failure", whole + engine_pull_failure);
    put(dir, "fuzz_pull_answer", "server_error",
        whole + "HTTP/1.1 500 Internal Server Error\r\nTRANSFER-encoding: Chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n");
    // No head at all: in the even form the rest also goes straight to the chunk decoder, so a bare
    // body with a chunk extension reaches it; 1a is the hex size 26 of the alphabet that follows.
    put(dir, "fuzz_pull_answer", "chunk_extension", whole + "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n");
    const auto body = engine_pull_answer.substr(engine_pull_answer.find("\r\n\r\n") + 4);
    std::string lines;
    // Collects each progress line without the chunk framing: the search jumps from a `{` to the
    // next newline, so the hex size lines such as 44 and the CRLF after each chunk are skipped and
    // the four objects come out one per line.
    for (std::size_t at = 0; (at = body.find('{', at)) != std::string::npos; at = body.find('\n', at))
        lines += body.substr(at, body.find('\n', at) - at) + "\n";
    put(dir, "fuzz_pull_answer", "engine_stream", stream + lines);
    // The first line reports nothing, the second reports an error in both ways and the third
    // reports another, so the first error held must win over the later one.
    put(dir, "fuzz_pull_answer", "error_stream",
        stream + "{\"status\":\"x\"}\n{\"errorDetail\":{\"message\":\"denied: a\"},\"error\":\"b\"}\n{\"error\":\"later\"}\n");
    // Once passed as success: an error line nested deeper than Boost.JSON's default limit.
    put(dir, "fuzz_pull_answer", "deep_error_stream",
        stream + "{\"error\":\"deep\",\"x\":" + std::string(32, '[') + std::string(32, ']') + "}\n");
}

// ZIP seeds from the tests' builder: an empty archive, a single file, the entries
// every_kind_entries gives for 300 and 200, an entry flagged as encrypted and one whose CRC field
// is forced to 1.
void bundle_seeds(const fs::path& dir) {
    using tamberg::testing::build_zip;
    put(dir, "fuzz_bundle", "empty.zip", build_zip({}));
    put(dir, "fuzz_bundle", "one_file.zip", build_zip({{"init.py", "print('hi')\n"}}));
    const auto entries = tamberg::testing::every_kind_entries(300, 200);
    put(dir, "fuzz_bundle", "every_kind.zip", build_zip(entries));
    ZipEntry encrypted("secret.txt", "x");
    encrypted.encrypted = true;
    put(dir, "fuzz_bundle", "encrypted.zip", build_zip({encrypted}));
    ZipEntry bad_crc("a.txt", "content");
    bad_crc.crc = 1;
    put(dir, "fuzz_bundle", "bad_crc.zip", build_zip({bad_crc}));
}

}  // namespace

// Takes exactly one argument, the seed root, and exits with 2 otherwise; each writer fills its own
// target's subdirectory, so their order does not matter.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    tunnel_seeds(dir);
    manifest_seeds(dir);
    pull_seeds(dir);
    bundle_seeds(dir);
    return 0;
}
