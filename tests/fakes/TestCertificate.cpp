#include "fakes/TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace orv::fakes {

namespace {

// The deleter's type is a lambda that calls the matching OpenSSL free function. This allows a
// lambda in an unevaluated context, which needs C++20.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

std::string drain(BIO* bio) {
    char* data = nullptr;
    // The memory BIO keeps its data, so it is copied into the string before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are both the certificate itself. That is enough for the constraint and
    // name extensions added here.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The value uses OpenSSL's config syntax, such as "critical,CA:TRUE". Text that does not parse
    // throws. The extension is copied by `X509_add_ext`, so `ext` is freed here.
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || !X509_add_ext(cert, ext.get(), -1)) throw std::runtime_error("certificate extension");
}

}  // namespace

TestCertificate TestCertificate::create() {
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    Owned<X509, X509_free> cert(X509_new());
    if (!key || !cert) throw std::runtime_error("test certificate: out of memory");

    // 2 is zero-based and means X.509 v3, which the extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    // A length of -1 means the string runs to its terminator, and a location of -1 appends the
    // entry.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer equal to subject, together with signing by the certificate's own key below, makes it
    // self-signed.
    X509_set_issuer_name(cert.get(), name);
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
        throw std::runtime_error("test certificate: signing");

    TestCertificate result;
    Owned<BIO, BIO_free_all> certBio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certBio.get(), cert.get());
    result.certPem = drain(certBio.get());
    Owned<BIO, BIO_free_all> keyBio(BIO_new(BIO_s_mem()));
    // The private key is written without a cipher, so the PEM has no passphrase.
    PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    result.keyPem = drain(keyBio.get());
    return result;
}

TestCertificateChain TestCertificateChain::create(const std::string& names) {
    Owned<EVP_PKEY, EVP_PKEY_free> caKey(EVP_EC_gen("P-256"));
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    Owned<X509, X509_free> ca(X509_new());
    Owned<X509, X509_free> cert(X509_new());
    if (!caKey || !key || !ca || !cert) throw std::runtime_error("test certificate: out of memory");
    auto fill = [](X509* c, EVP_PKEY* k, long serial, const char* cn) {
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
        X509_set_pubkey(c, k);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    };
    fill(ca.get(), caKey.get(), 1, "Orvanelle Test Authority");
    // The authority is self-issued and, at the signing below, self-signed with its own key.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExtension(ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!X509_sign(ca.get(), caKey.get(), EVP_sha256())) throw std::runtime_error("test authority: signing");

    fill(cert.get(), key.get(), 2, "relay test server");
    // The leaf names the authority as its issuer and is signed with the authority's key, so it
    // verifies against `authorityPem`.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), NID_subject_alt_name, names.c_str());
    if (!X509_sign(cert.get(), caKey.get(), EVP_sha256())) throw std::runtime_error("test certificate: signing");

    // Each PEM gets its own memory BIO, freed after its text has been copied out.
    auto pem = [](auto write) {
        Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
        write(bio.get());
        return drain(bio.get());
    };
    TestCertificateChain result;
    result.authorityPem = pem([&](BIO* b) { PEM_write_bio_X509(b, ca.get()); });
    result.certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
    result.keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return result;
}

}  // namespace orv::fakes
