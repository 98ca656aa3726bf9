/*
 * Holds one value behind its own mutex and calls subscribed observers with each new value.
 * Observers live in a shared State map keyed by increasing ids. Each Subscription keeps a weak
 * handle to a remover closure that erases its id, so a Subscription outliving the Observable does
 * nothing on reset. State's mutex guards only the map, and values reach observers outside both
 * locks.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace orv::platform {

// Key-value observing of one published property. `set` notifies only when the value
// changed ("with notice"); `setAlways` notifies on every assignment. Observers run on
// the thread that assigns, after the value is stored, with the new value.
template <class T>
class Observable {
public:
    using Observer = std::function<void(const T&)>;

    class Subscription {
    public:
        Subscription() = default;
        Subscription(std::weak_ptr<std::function<void(uint64_t)>> remover, uint64_t id)
            : remover_(std::move(remover)), id_(id) {}
        Subscription(Subscription&& o) noexcept : remover_(std::move(o.remover_)), id_(o.id_) { o.id_ = 0; }
        // Resets first, so the observer this subscription held is removed before it takes over the
        // other's.
        Subscription& operator=(Subscription&& o) noexcept {
            if (this != &o) {
                reset();
                remover_ = std::move(o.remover_);
                id_ = o.id_;
                o.id_ = 0;
            }
            return *this;
        }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }
        void reset() {
            // Id 0 marks an empty or moved-from subscription; ids are pre-incremented from 0, so
            // no real observer is 0.
            if (auto r = remover_.lock(); r && id_) (*r)(id_);
            id_ = 0;
        }

    private:
        std::weak_ptr<std::function<void(uint64_t)>> remover_;
        uint64_t id_ = 0;
    };

    explicit Observable(T initial = T())
        : value_(std::move(initial)), state_(std::make_shared<State>()) {
        std::weak_ptr<State> weak = state_;
        // Captures State weakly and is held only by remover_, so subscriptions' weak handles lapse
        // once the Observable is destroyed.
        remover_ = std::make_shared<std::function<void(uint64_t)>>([weak](uint64_t id) {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mutex);
                s->observers.erase(id);
            }
        });
    }

    T get() const {
        std::lock_guard lock(valueMutex_);
        return value_;
    }

    [[nodiscard]] Subscription subscribe(Observer observer) {
        std::lock_guard lock(state_->mutex);
        uint64_t id = ++state_->nextId;
        state_->observers.emplace(id, std::make_shared<Observer>(std::move(observer)));
        return Subscription(remover_, id);
    }

    // Answers whether the value changed.
    bool set(const T& v) {
        {
            std::lock_guard lock(valueMutex_);
            // Needs T to support ==; an equal value is neither stored nor announced.
            if (value_ == v) return false;
            value_ = v;
        }
        notify(v);
        return true;
    }

    void setAlways(const T& v) {
        {
            std::lock_guard lock(valueMutex_);
            value_ = v;
        }
        notify(v);
    }

private:
    struct State {
        std::mutex mutex;
        uint64_t nextId = 0;
        std::map<uint64_t, std::shared_ptr<Observer>> observers;
    };

    void notify(const T& v) {
        std::vector<std::shared_ptr<Observer>> snapshot;
        {
            std::lock_guard lock(state_->mutex);
            for (auto& [id, o] : state_->observers) snapshot.push_back(o);
        }
        // Calls run without the lock, so an observer may subscribe or reset from inside one; an
        // observer removed after the snapshot still gets this value.
        for (auto& o : snapshot) (*o)(v);
    }

    mutable std::mutex valueMutex_;
    T value_;
    std::shared_ptr<State> state_;
    std::shared_ptr<std::function<void(uint64_t)>> remover_;
};

}  // namespace orv::platform
