#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OVLDLNA/Families/Relay/ZUZRelayLink.h"

namespace orv::fakes {

// A relay connection the test drives: it records what is sent and opens, fails or closes
// when told. `factory()` hands the relay client a new link at every (re)connect.
class FakeRelayLinks {
public:
    struct Link final : ZUZRelayLink {
        Listener listener;
        std::vector<std::string> sent;
        bool opened = false;  // open() was asked for
        bool closed = false;
        void open() override { opened = true; }
        void send(std::string text, bool ahead) override {
            if (closed) return;
            sent.push_back(std::move(text));
            sentAhead.push_back(ahead);
        }
        std::vector<bool> sentAhead;  // per message of `sent`
        void close() override { closed = true; }
        void receiveNext() override { ++readsAsked; }
        size_t readsAsked = 0;  // receiveNext calls: messages handled
        size_t pendingBytes() const override { return pending; }
        size_t pending = 0;

        void didOpen() { listener.didOpen(); }
        void receive(const std::string& text) { listener.didReceiveMessage(text); }
        void fail() { listener.didFail("refused"); }
    };

    ZUZRelayLink::Factory factory() {
        return [this](ZUZRelayLink::Listener listener) {
            auto link = std::make_shared<Link>();
            link->listener = std::move(listener);
            std::lock_guard lock(mutex_);
            links_.push_back(link);
            return link;
        };
    }
    std::shared_ptr<Link> last() const {
        std::lock_guard lock(mutex_);
        return links_.empty() ? nullptr : links_.back();
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return links_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Link>> links_;
};

}  // namespace orv::fakes
