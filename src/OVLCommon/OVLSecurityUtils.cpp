/*
 * Computes SHA-1 and MD5 digests of a string's bytes through OpenSSL's EVP interface and writes
 * them as lower-case hexadecimal text. Both public methods share one helper and differ only in the
 * algorithm they pass it.
 */
#include "OVLCommon/OVLSecurityUtils.h"

#include <openssl/evp.h>

#include <memory>

namespace orv {

namespace {

std::string hexDigest(const EVP_MD* md, const std::string& text) {
    // The deleter frees the context on every return path, including the early failure return.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        // Any OpenSSL failure yields an empty string, never a partial digest.
        return {};
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    // Each byte becomes two characters, high nibble first: 0xA7 gives "a7".
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

}  // namespace

std::string OVLSecurityUtils::stringToSha1(const std::string& text) { return hexDigest(EVP_sha1(), text); }

std::string OVLSecurityUtils::stringToMD5(const std::string& text) { return hexDigest(EVP_md5(), text); }

}  // namespace orv
