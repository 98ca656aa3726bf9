#include <QApplication>

#include "platform/QtRunLoop.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Orvanelle");
    orv::platform::QtRunLoop mainLoop;
    orv::platform::RunLoop::setMain(&mainLoop);
    return QApplication::exec();
}
