#include "platform/QtRunLoop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace orv::platform {

QtRunLoop::QtRunLoop() : context_(std::make_unique<QObject>()) {}

QtRunLoop::~QtRunLoop() = default;

void QtRunLoop::post(Task task) {
    QMetaObject::invokeMethod(
        context_.get(),
        [this, task = std::move(task)] {
            CurrentGuard guard(this);
            task();
        },
        Qt::QueuedConnection);
}

bool QtRunLoop::isCurrent() const { return QThread::currentThread() == context_->thread(); }

void QtRunLoop::scheduleAt(time_point when, Task task) {
    auto arm = [this, when, task = std::move(task)]() mutable {
        auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(when - clock().now());
        if (delay.count() < 0) delay = std::chrono::milliseconds(0);
        QTimer::singleShot(delay, Qt::PreciseTimer, context_.get(), [this, task = std::move(task)] {
            CurrentGuard guard(this);
            task();
        });
    };
    // QTimer must be started on the thread of its context object.
    if (isCurrent()) arm();
    else QMetaObject::invokeMethod(context_.get(), std::move(arm), Qt::QueuedConnection);
}

}  // namespace orv::platform
