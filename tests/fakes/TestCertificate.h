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

// A fresh authority and a server certificate it signed for `names` (subject alternative
// names, e.g. "DNS:localhost,IP:127.0.0.1"), so a client can check the chain and the host.
struct TestCertificateChain {
    std::string authorityPem;
    std::string certPem;
    std::string keyPem;

    static TestCertificateChain create(const std::string& names = "DNS:localhost,IP:127.0.0.1");
};

}  // namespace orv::fakes
