#include "platform/QtRunLoop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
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

RunLoop::Release QtRunLoop::scheduleAt(time_point when, Task task) {
    // Touched on the Qt thread only: arming and releasing are both queued there (or run
    // there), in order, so a release that comes before the arm still wins.
    struct Slot {
        QPointer<QTimer> timer;
        bool released = false;
    };
    auto slot = std::make_shared<Slot>();
    QPointer<QObject> context(context_.get());
    auto arm = [this, slot, when, task = std::move(task)]() mutable {
        if (slot->released) return;
        auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(when - clock().now());
        if (delay.count() < 0) delay = std::chrono::milliseconds(0);
        auto* timer = new QTimer(context_.get());
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, context_.get(), [this, timer, task = std::move(task)] {
            timer->deleteLater();
            CurrentGuard guard(this);
            task();
        });
        slot->timer = timer;
        timer->start(delay);
    };
    // QTimer must be started on the thread of its context object.
    if (isCurrent()) arm();
    else QMetaObject::invokeMethod(context_.get(), std::move(arm), Qt::QueuedConnection);
    return [context, slot] {
        auto drop = [slot] {
            slot->released = true;
            // Never its own timeout that is running here: a fired timer has no release left.
            delete slot->timer.data();
        };
        if (!context) return;
        if (QThread::currentThread() == context->thread()) drop();
        else QMetaObject::invokeMethod(context.data(), drop, Qt::QueuedConnection);
    };
}

}  // namespace orv::platform
