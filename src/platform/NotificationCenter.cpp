/*
 * Keeps registrations in a locked list and calls matching observers outside the lock, from a
 * copied list. Each call is counted on its registration, so removing one marks it inactive and
 * then waits until no other thread still runs its observer. A thread-local stack lets a removal
 * made from inside that same observer skip waiting for itself.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>

namespace orv::platform {

namespace {
std::mutex gDefaultMutex;
std::unique_ptr<NotificationCenter> gDefault;

// The registrations whose observers this thread is running, innermost last.
thread_local std::vector<const NotificationCenter::Subscription::Registration*> tCalling;

// Returns once no other thread runs the observer; `r` is inactive by then, so no new call
// begins.
void waitForOtherCalls(NotificationCenter::Subscription::Registration& r) {
    // Calls this thread is itself making don't count: an observer that removes itself while
    // running sees calls 1 and mine 1 and returns at once instead of waiting forever.
    const auto mine = static_cast<int>(std::count(tCalling.begin(), tCalling.end(), &r));
    for (;;) {
        const int running = r.calls.load();
        if (running <= mine) return;
        // Blocks until calls differs from the value read, then checks again.
        r.calls.wait(running);
    }
}

// Runs the observer unless it was removed meanwhile; counted, so that a removal can wait.
template <class Call>
void callCounted(NotificationCenter::Subscription::Registration& r, Call&& call) {
    // Counting before checking active pairs with reset(), which clears active before reading
    // calls: either the call sees the registration inactive or the removal sees the call and
    // waits.
    r.calls.fetch_add(1);
    if (r.active.load()) {
        tCalling.push_back(&r);
        // On an exception the stack and count are restored before rethrowing, so a waiting removal
        // is released.
        try {
            call();
        } catch (...) {
            tCalling.pop_back();
            r.calls.fetch_sub(1);
            r.calls.notify_all();
            throw;
        }
        tCalling.pop_back();
    }
    r.calls.fetch_sub(1);
    r.calls.notify_all();
}
}  // namespace

NotificationCenter::Subscription& NotificationCenter::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        registration_ = std::move(other.registration_);
    }
    return *this;
}

void NotificationCenter::Subscription::reset() {
    if (!registration_) return;
    registration_->active.store(false);
    // Wait for a call in progress on another thread before the observer may die.
    waitForOtherCalls(*registration_);
    registration_.reset();
}

bool NotificationCenter::Subscription::isActive() const { return registration_ && registration_->active.load(); }

NotificationCenter& NotificationCenter::defaultCenter() {
    std::lock_guard lock(gDefaultMutex);
    if (!gDefault) gDefault = std::make_unique<NotificationCenter>();
    return *gDefault;
}

NotificationCenter::Subscription NotificationCenter::addObserver(const std::string& name, const void* object,
                                                                 Observer observer) {
    auto r = std::make_shared<NotificationCenter::Subscription::Registration>();
    r->name = name;
    r->object = object;
    r->observer = std::move(observer);
    std::lock_guard lock(mutex_);
    registrations_.push_back(r);
    return Subscription(r);
}

// A weakly owned registration has no Subscription: it ends through removeObserver with its owner,
// or when alive expires.
void NotificationCenter::addObserver(const void* owner, std::weak_ptr<const void> alive, const std::string& name,
                                     const void* object, Observer observer) {
    auto r = std::make_shared<NotificationCenter::Subscription::Registration>();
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
    std::vector<std::shared_ptr<NotificationCenter::Subscription::Registration>> removed;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(registrations_, [&](const auto& r) {
            // Only weakly owned registrations of this owner are removed, and when a name is given,
            // only those under that name.
            if (!r->weaklyOwned || r->owner != owner || (name && r->name != *name)) return false;
            r->active.store(false);
            removed.push_back(r);
            return true;
        });
    }
    // Waiting happens after the lock is released, so an observer still running elsewhere can post
    // or register meanwhile.
    for (const auto& r : removed) waitForOtherCalls(*r);
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<NotificationCenter::Subscription::Registration>> matching;
    {
        std::lock_guard lock(mutex_);
        // Registrations reset through their Subscription, or whose alive has expired, leave the
        // list here; observerCount skips them until then.
        std::erase_if(registrations_, [](const auto& r) {
            return !r->active.load() || (r->weaklyOwned && r->alive.expired());
        });
        for (const auto& r : registrations_) {
            // An empty name or a null object in a registration matches any notification name or
            // sender.
            if (!r->name.empty() && r->name != notification.name) continue;
            if (r->object && r->object != notification.object.get()) continue;
            matching.push_back(r);
        }
    }
    for (const auto& r : matching) {
        callCounted(*r, [&] {
            if (r->weaklyOwned) {
                // Locking alive keeps the owner living for the whole call; an owner already gone
                // is skipped.
                auto keep = r->alive.lock();
                if (keep) r->observer(notification);
            } else {
                r->observer(notification);
            }
        });
    }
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
