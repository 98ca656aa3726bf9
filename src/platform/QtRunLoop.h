#pragma once

#include <QObject>
#include <memory>

#include "platform/RunLoop.h"

namespace orv::platform {

// The application's main loop, hosted by Qt's event loop. Create it on the Qt main
// thread after the QApplication.
class QtRunLoop final : public RunLoop {
public:
    QtRunLoop();
    ~QtRunLoop() override;

    void post(Task task) override;
    bool isCurrent() const override;
    Clock& clock() override { return Clock::system(); }

protected:
    Release scheduleAt(time_point when, Task task) override;

private:
    std::unique_ptr<QObject> context_;
};

}  // namespace orv::platform
