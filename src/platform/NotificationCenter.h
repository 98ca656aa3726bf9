#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/Value.h"

namespace orv::platform {

// A broadcast: name, the posting object (shared, may be null) and a user-info dictionary.
// Each notification name documents the type of its object.
struct Notification {
    std::string name;
    std::shared_ptr<void> object;
    ValueDictionary userInfo;
    // The type the object was posted as; null when it was posted untyped.
    const std::type_info* objectType = nullptr;

    template <class T>
    static Notification with(std::string name, std::shared_ptr<T> object, ValueDictionary userInfo = {}) {
        const std::type_info* type = object ? &typeid(T) : nullptr;
        return Notification{std::move(name), std::move(object), std::move(userInfo), type};
    }

    // Null unless the object was posted as exactly T: another poster under the same name
    // must not be taken for a T.
    template <class T>
    std::shared_ptr<T> objectAs() const {
        if (!object || !objectType || *objectType != typeid(T)) return nullptr;
        return std::static_pointer_cast<T>(object);
    }
};

// Default-centre semantics: observers run synchronously on the posting thread, in the
// order they registered. Observers may add or remove observers while being called.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    // What addObserver answers: removes its observer when destroyed or reset. An observer
    // keeps its subscriptions as members, so an observer that dies stops being called.
    class Subscription {
    public:
        struct Registration;
        Subscription() = default;
        explicit Subscription(std::shared_ptr<Registration> r) : registration_(std::move(r)) {}
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }

        void reset();
        bool isActive() const;

    private:
        std::shared_ptr<Registration> registration_;
    };

    static NotificationCenter& defaultCenter();

    // Empty name: every name. Null object: any object; otherwise only posts whose object
    // is that same pointer.
    [[nodiscard]] Subscription addObserver(const std::string& name, const void* object, Observer observer);
    // The centre keeps this registration itself, keyed by `owner` for removeObserver. The
    // owner is held weakly: once it has died the observer is skipped and dropped, and while
    // a call runs the owner is kept alive, so an observer that dies unregistered is safe.
    void addObserver(const void* owner, std::weak_ptr<const void> alive, const std::string& name,
                     const void* object, Observer observer);
    // Remove every registration of `owner` (for one name only with the second form). A call
    // in progress on another thread is waited for, so nothing reaches the owner afterwards.
    void removeObserver(const void* owner);
    void removeObserver(const void* owner, const std::string& name);
    void post(const Notification& notification);
    void post(const std::string& name, std::nullptr_t = nullptr, ValueDictionary userInfo = {}) {
        post(Notification{name, nullptr, std::move(userInfo)});
    }
    template <class T>
    void post(const std::string& name, std::shared_ptr<T> object, ValueDictionary userInfo = {}) {
        post(Notification::with(name, std::move(object), std::move(userInfo)));
    }

    size_t observerCount() const;

private:
    void removeMatching(const void* owner, const std::string* name);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Subscription::Registration>> registrations_;
};

struct NotificationCenter::Subscription::Registration {
    std::string name;
    const void* object = nullptr;
    NotificationCenter::Observer observer;
    // Calls of the observer under way. No lock is held while it runs; reset() waits for
    // the running calls to end, except those of its own thread (it may be one of them).
    std::atomic<int> calls{0};
    std::atomic<bool> active{true};
    // Set for the owner-keyed form only.
    const void* owner = nullptr;
    std::weak_ptr<const void> alive;
    bool weaklyOwned = false;
};

}  // namespace orv::platform
