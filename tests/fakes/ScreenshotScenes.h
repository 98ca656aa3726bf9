#pragma once

// Screenshots of the user interface as a person sees it: each scene runs as a child test
// process on a private X server and grabs the screen; the parent checks the picture.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "fakes/WaitUntil.h"
#include "platform/Paths.h"

namespace orv::fakes {

inline void pumpEvents(std::chrono::milliseconds span) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < span.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Runs Qt's events until `condition` holds or `limit` has passed (real time: the work is on
// other threads and sockets).
inline bool pumpEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limit.count()) {
        if (condition()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return condition();
}

inline bool waitForExit(pid_t pid, int* status, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

// A picture of a window, not of an empty screen: many pixels differ from the first one.
inline bool showsSomething(const QImage& image) {
    if (image.isNull()) return false;
    const QRgb background = image.pixel(0, 0);
    int different = 0;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            if (image.pixel(x, y) != background) ++different;
    return different > 500;
}

inline std::filesystem::path screenshotDir() {
    const auto dir = platform::Paths::executablePath().parent_path() / "screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

// Runs this test executable again with `filter` on `display`, the scene's name and output
// file in the two variables; asserts it ended well and painted something.
inline void renderSceneInChild(const std::string& display, const std::string& filter, const char* sceneVariable,
                               const char* outputVariable, const std::string& scene,
                               const std::filesystem::path& out) {
    std::filesystem::remove(out);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv(sceneVariable, scene.c_str(), 1);
        setenv(outputVariable, out.c_str(), 1);
        const std::string filterArgument = "--gtest_filter=" + filter;
        execl(self.c_str(), self.c_str(), filterArgument.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_TRUE(waitForExit(pid, &status, kPatience));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(showsSomething(QImage(QString::fromStdString(out.string())))) << out;
}

}  // namespace orv::fakes
