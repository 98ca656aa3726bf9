#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QTest>
#include <cstdint>

#include "app/engine/AudioDriverManager.h"
#include "app/engine/MirroringEngine.h"
#include "app/ui/MirroringScreenVC.h"
#include "app/ui/MirroringSourcePopup.h"
#include "fakes/TestXClient.h"

namespace orv::fakes {

// What the tab's end-to-end tests mirror: a desktop with one application window, listed in the
// tab as "Editor - Quarterly figures" (its class, owner and place in the window manager's list).
inline xcb_window_t openEditorWindow(TestXClient& client) {
    const xcb_window_t background = client.createWindow(0, 0, 1280, 720, 0x202020);
    const xcb_window_t editor = client.createWindow(100, 80, 640, 400, 0x3060C0, "Quarterly figures");
    const char wmClass[] = "editor\0Editor";
    xcb_change_property(client.connection(), XCB_PROP_MODE_REPLACE, editor, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wmClass, wmClass);
    client.setProperty32(editor, "_NET_WM_PID", XCB_ATOM_CARDINAL, {uint32_t(getpid())});
    client.setClientList({background, editor});
    return editor;
}

// The person's choices before Start: that window from the source list, then sound on, which
// makes the sound device.
inline void chooseWindowWithSound(MirroringScreenVC& tab, const MirroringEngine& engine, AudioDriverManager& drivers,
                                  xcb_window_t window) {
    MirroringSourcePopup* sources = tab.sourcePopup();
    const int index = sources->findText("Editor - Quarterly figures");
    ASSERT_GT(index, tab.separatorIndex());
    sources->setCurrentIndex(index);
    emit sources->activated(index);
    EXPECT_EQ(engine.capturedWindowNumber(), int64_t(window));
    QTest::mouseClick(tab.enableAudioCheckbox(), Qt::LeftButton);
    ASSERT_TRUE(tab.isAudioEnabled());
    ASSERT_TRUE(drivers.isValidAudioDriverInstalled());
}

}  // namespace orv::fakes
