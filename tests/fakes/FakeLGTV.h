#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <string>

#include "OVLDLNA/Families/LG/LGSRWebSocket.h"
#include "fakes/NodePeer.h"
#include "fakes/TestCertificate.h"

namespace orv::fakes {

// The fake LG TV of tests/peers/lgtv/tv.js on 127.0.0.1 (or in a namespace), with a
// certificate made for this run that the test can swap for another.
class FakeLGTV {
public:
    static constexpr const char* kAppID = "vuzoviz001";
    static constexpr const char* kPIN = "90817263";

    // `osVersion`: the webOS version the TV's hello reports; empty: the peer's own. `port` 0: any.
    static std::unique_ptr<FakeLGTV> start(std::string* whyNot, const std::string& netns = "",
                                           const std::string& host = "127.0.0.1", const std::string& osVersion = "",
                                           uint16_t port = 0) {
        std::unique_ptr<FakeLGTV> tv(new FakeLGTV());
        char pattern[] = "/tmp/orv-lgtv-XXXXXX";
        if (!mkdtemp(pattern)) {
            if (whyNot) *whyNot = "no temporary folder";
            return nullptr;
        }
        tv->dir_ = pattern;
        tv->writeCertificate("a");
        std::vector<std::string> args = {"--cert", (tv->dir_ / "a.cert").string(), "--key", (tv->dir_ / "a.key").string(),
                                         "--pin",  kPIN, "--app", kAppID, "--host", host};
        if (!osVersion.empty()) args.insert(args.end(), {"--os", osVersion});
        if (port != 0) args.insert(args.end(), {"--port", std::to_string(port)});
        tv->peer_ = NodePeer::start("lgtv", "tv.js", args, "ws", whyNot, "listening", netns);
        if (!tv->peer_) return nullptr;
        tv->port_ = tv->peer_->eventsNamed("listening").front().value("port", 0);
        return tv;
    }
    ~FakeLGTV() {
        peer_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // A real client of the given network loop, reporting to `delegateLoop`.
    static std::shared_ptr<LGSRWebSocket> socketTo(boost::asio::io_context& io, platform::RunLoop& delegateLoop,
                                                   const std::string& host, uint16_t port,
                                                   const std::optional<std::string>& pin,
                                                   std::weak_ptr<LGSRWebSocketDelegate> delegate) {
        LGSRWebSocket::Config c;
        c.io = &io;
        c.delegateLoop = &delegateLoop;
        c.host = host;
        c.port = port;
        c.pinnedKeySHA256 = pin;
        return LGSRWebSocket::create(c, std::move(delegate));
    }

    NodePeer& peer() { return *peer_; }
    uint16_t port() const { return port_; }
    // SHA-256 of the public key the TV presents now, as our client reports it.
    const std::string& keyPin() const { return pin_; }

    // The TV presents a new certificate (and key) from its next connection on.
    bool swapCertificate() {
        writeCertificate("b");
        return peer_->commandAndWait(
            {{"cmd", "cert"}, {"cert", (dir_ / "b.cert").string()}, {"key", (dir_ / "b.key").string()}});
    }
    // The TV reports a message before it answers it, but its report comes over another pipe than
    // the answer: once our side has an answer, this waits for the reports of all the TV did so far.
    bool caughtUp() { return peer_->commandAndWait({{"cmd", "sync"}}); }
    // Messages the TV received, as text.
    std::vector<std::string> received() const {
        std::vector<std::string> out;
        for (const auto& e : peer_->eventsNamed("message")) out.push_back(e.value("text", ""));
        return out;
    }

private:
    FakeLGTV() = default;

    void writeCertificate(const std::string& name) {
        const auto certificate = TestCertificate::create();
        std::ofstream(dir_ / (name + ".cert")) << certificate.certPem;
        std::ofstream(dir_ / (name + ".key")) << certificate.keyPem;
        pin_ = spkiSHA256(certificate.certPem);
    }

    static std::string spkiSHA256(const std::string& pem) {
        std::string hex;
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!x509) return hex;
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(X509_get0_pubkey(x509), &der);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (length > 0 && EVP_Digest(der, static_cast<size_t>(length), digest, &n, EVP_sha256(), nullptr) == 1)
            for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
        OPENSSL_free(der);
        X509_free(x509);
        return hex;
    }

    std::filesystem::path dir_;
    std::unique_ptr<NodePeer> peer_;
    uint16_t port_ = 0;
    std::string pin_;
};

}  // namespace orv::fakes
