// A trust file of the test's own, for tests of what a rewrite of the trusted authorities does:
// the texts of the test authority and of the system's bundle (which does not hold it), and a
// file to write either into. The file goes with the test.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::testing {

class TrustFile {
public:
    TrustFile()
        : path_(dir_.path() / "trust.pem"),
          test_ca_(read_text(TestCa::instance().ca_cert_path())),
          system_cas_(read_text("/etc/ssl/certs/ca-certificates.crt")) {}

    const std::filesystem::path& path() const { return path_; }
    const std::string& test_ca() const { return test_ca_; }
    const std::string& system_cas() const { return system_cas_; }
    void write(const std::string& text) const { dir_.write(path_.filename().string(), text); }

private:
    TempDir dir_;
    std::filesystem::path path_;
    std::string test_ca_, system_cas_;
};

}  // namespace tamberg::testing
