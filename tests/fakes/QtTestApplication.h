#pragma once

#include <stdlib.h>

#include <QApplication>

namespace orv::fakes {

// One QApplication per test process, on the offscreen platform unless CTest chose one.
inline QApplication& qtTestApplication() {
    static int argc = 1;
    static char name[] = "orvanelle-test";
    static char* argv[] = {name, nullptr};
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

}  // namespace orv::fakes
