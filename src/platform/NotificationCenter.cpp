#include "platform/NotificationCenter.h"

namespace orv::platform {

namespace {
std::mutex gDefaultMutex;
std::unique_ptr<NotificationCenter> gDefault;
}  // namespace

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
    if (this != &other) {
        reset();
        registration_ = std::move(other.registration_);
    }
    return *this;
}

void ObserverToken::reset() {
    if (!registration_) return;
    registration_->active.store(false);
    // Wait for a call in progress on another thread before the observer may die.
    { std::lock_guard wait(registration_->callMutex); }
    registration_.reset();
}

bool ObserverToken::isActive() const { return registration_ && registration_->active.load(); }

NotificationCenter& NotificationCenter::defaultCenter() {
    std::lock_guard lock(gDefaultMutex);
    if (!gDefault) gDefault = std::make_unique<NotificationCenter>();
    return *gDefault;
}

#ifdef ORV_TESTING
void NotificationCenter::resetForTesting() {
    std::lock_guard lock(gDefaultMutex);
    gDefault.reset();
}
#endif

ObserverToken NotificationCenter::addObserver(const std::string& name, const void* object, Observer observer) {
    auto r = std::make_shared<ObserverToken::Registration>();
    r->name = name;
    r->object = object;
    r->observer = std::move(observer);
    std::lock_guard lock(mutex_);
    registrations_.push_back(r);
    return ObserverToken(r);
}

void NotificationCenter::addObserver(const void* owner, std::weak_ptr<const void> alive, const std::string& name,
                                     const void* object, Observer observer) {
    auto r = std::make_shared<ObserverToken::Registration>();
    r->name = name;
    r->object = object;
    r->observer = std::move(observer);
    r->owner = owner;
    r->alive = std::move(alive);
    r->weaklyOwned = true;
    std::lock_guard lock(mutex_);
    registrations_.push_back(r);
}

void NotificationCenter::removeObserver(const void* owner) { removeMatching(owner, nullptr); }

void NotificationCenter::removeObserver(const void* owner, const std::string& name) { removeMatching(owner, &name); }

void NotificationCenter::removeMatching(const void* owner, const std::string* name) {
    std::vector<std::shared_ptr<ObserverToken::Registration>> removed;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(registrations_, [&](const auto& r) {
            if (!r->weaklyOwned || r->owner != owner || (name && r->name != *name)) return false;
            r->active.store(false);
            removed.push_back(r);
            return true;
        });
    }
    // Recursive, so removing from inside the observer's own call does not wait for itself.
    for (const auto& r : removed) std::lock_guard wait(r->callMutex);
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<ObserverToken::Registration>> matching;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(registrations_, [](const auto& r) {
            return !r->active.load() || (r->weaklyOwned && r->alive.expired());
        });
        for (const auto& r : registrations_) {
            if (!r->name.empty() && r->name != notification.name) continue;
            if (r->object && r->object != notification.object.get()) continue;
            matching.push_back(r);
        }
    }
    for (const auto& r : matching) {
        std::lock_guard call(r->callMutex);
        if (!r->active.load()) continue;
        if (r->weaklyOwned) {
            auto keep = r->alive.lock();
            if (!keep) continue;
            r->observer(notification);
        } else {
            r->observer(notification);
        }
    }
}

void NotificationCenter::post(const std::string& name, std::shared_ptr<void> object, ValueDictionary userInfo) {
    post(Notification{name, std::move(object), std::move(userInfo)});
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& r : registrations_) {
        n += (r->active.load() && !(r->weaklyOwned && r->alive.expired())) ? 1 : 0;
    }
    return n;
}

}  // namespace orv::platform
