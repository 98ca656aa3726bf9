#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace orv::platform {

// The one instance of a class, made on first use. It lives for the whole process: no
// destructor runs at exit, when other threads and static destructors may still use it.
// Tests drop it with reset(), so that the next use makes a fresh one.
//
// The instance is made outside the lock, so that its constructor may take other locks and
// call out. Other threads asking meanwhile wait until it is complete; the making thread
// asking again gets an exception, never a half-built instance.
template <class T>
class SharedInstance {
public:
    constexpr SharedInstance() = default;
    SharedInstance(const SharedInstance&) = delete;
    SharedInstance& operator=(const SharedInstance&) = delete;

    // `make` answers a new T (its owner may call a private constructor); it runs only while
    // there is no instance.
    template <class Make>
    T& get(Make&& make) {
        for (;;) {
            uint32_t seen;
            {
                std::lock_guard lock(mutex_);
                if (instance_) return *instance_;
                if (!making_) {
                    making_ = true;
                    break;
                }
                if (makingHere() == this) throw std::logic_error("SharedInstance asked for while being made");
                seen = progress_.load();
            }
            progress_.wait(seen);
        }
        makingHere() = this;
        T* made = nullptr;
        try {
            made = make();
        } catch (...) {
            finish(nullptr);
            throw;
        }
        finish(made);
        return *made;
    }

    void reset() {
        T* old = nullptr;
        {
            std::lock_guard lock(mutex_);
            old = instance_;
            instance_ = nullptr;
        }
        // Destroyed outside the lock: a destructor may call out.
        delete old;
    }

private:
    // The instance the calling thread is making of this class, if any.
    static const SharedInstance*& makingHere() {
        thread_local const SharedInstance* making = nullptr;
        return making;
    }

    void finish(T* made) {
        makingHere() = nullptr;
        {
            std::lock_guard lock(mutex_);
            instance_ = made;
            making_ = false;
            progress_.fetch_add(1);
        }
        progress_.notify_all();
    }

    std::mutex mutex_;
    T* instance_ = nullptr;
    bool making_ = false;
    std::atomic<uint32_t> progress_{0};
};

}  // namespace orv::platform
