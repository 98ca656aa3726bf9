#pragma once

#include <string>

namespace orv::fakes {

// A fresh self-signed certificate for 127.0.0.1 and localhost, made in memory, so TLS
// tests need no files from anywhere: the server uses both parts, the client trusts certPem.
struct TestCertificate {
    std::string certPem;
    std::string keyPem;

    static TestCertificate create();
};

}  // namespace orv::fakes
