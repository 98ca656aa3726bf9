// LG discovery: SSDP answers and announcements from hosts on the LAN, and the description
// each one leads to. Traps when a description would be fetched from any host but the sender
// of the answer or the address of a TV already found (the look whether it is still there),
// as curl reads the URL, or without the connection held to that address.
#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "OVLDLNA/Families/LG/SSDPDiscoveryProvider.h"
#include "platform/HttpClient.h"
#include "platform/ManualRunLoop.h"
#include "platform/URLResolution.h"

namespace {

const char* const kSenders[] = {"10.0.0.7", "10.0.0.70", "127.0.0.1", "192.168.1.20", "fe80::1", "::1"};

// The host of `url` as curl reads it, as an address; empty when it names none.
std::string curlsAddress(const std::string& url) {
    CURLU* parsed = curl_url();
    std::string address;
    char* host = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        std::string text(host);
        if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
        address = orv::platform::canonicalAddress(text).value_or(text);
    }
    curl_free(host);
    curl_url_cleanup(parsed);
    return address;
}

// Answers every fetch at once with the body the input gives, as the sender or a TV found
// before would, after checking where it goes.
class CheckingHttpClient final : public orv::platform::HttpClient {
public:
    std::string sender;
    std::set<std::string> tvAddresses;
    std::string body;
    int status = 200;

    void send(orv::platform::HttpRequest request, Completion completion) override {
        const std::string& address = request.onlyAddress;
        if (address != sender && !tvAddresses.count(address)) std::abort();
        if (curlsAddress(request.url) != orv::platform::canonicalAddress(address).value_or("?")) std::abort();
        orv::platform::HttpResponse response;
        response.status = status;
        response.body.assign(body.begin(), body.end());
        response.effectiveUrl = request.url;
        completion(std::move(response));
    }
};

struct Ignore final : orv::DiscoveryProviderDelegate {
    void didFindWebOSService(const orv::ServiceDescription&) override {}
    void didLoseWebOSService(const orv::ServiceDescription&) override {}
    void didFailWithError(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    static boost::asio::io_context io;
    orv::platform::ManualRunLoop loop;
    auto http = std::make_shared<CheckingHttpClient>();
    auto delegate = std::make_shared<Ignore>();
    orv::SSDPDiscoveryProvider::Config config;
    config.io = &io;
    config.loop = &loop;
    config.http = http;
    auto provider = orv::SSDPDiscoveryProvider::create(config, delegate);
    http->status = input.ConsumeBool() ? 200 : 404;
    http->body = input.ConsumeRandomLengthString(4096);
    while (input.remaining_bytes() > 0) {
        http->sender = kSenders[input.ConsumeIntegralInRange<size_t>(0, std::size(kSenders) - 1)];
        http->tvAddresses.clear();
        for (const auto& service : provider->foundServices())
            if (service.address) http->tvAddresses.insert(*service.address);
        const std::string datagram = input.ConsumeRandomLengthString(2048);
        provider->handleDatagram(datagram, http->sender);
        loop.runUntilIdle();
    }
    return 0;
}
