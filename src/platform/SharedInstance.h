#pragma once

#include <mutex>

namespace orv::platform {

// The one instance of a class, made on first use. It lives for the whole process: no
// destructor runs at exit, when other threads and static destructors may still use it.
// Tests drop it with reset(), so that the next use makes a fresh one.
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
        std::lock_guard lock(mutex_);
        if (!instance_) instance_ = make();
        return *instance_;
    }

    void reset() {
        std::lock_guard lock(mutex_);
        delete instance_;
        instance_ = nullptr;
    }

private:
    std::mutex mutex_;
    T* instance_ = nullptr;
};

}  // namespace orv::platform
