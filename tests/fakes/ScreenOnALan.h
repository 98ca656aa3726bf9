#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fakes/TestXClient.h"
#include "fakes/VethNamespace.h"
#include "fakes/XvfbServer.h"

namespace orv::fakes {

// What an end-to-end mirroring test starts from: a desktop to mirror (an Xvfb display, made
// this process's display, with a coloured backdrop and one light window on it) and a private
// network where the receiver's peers run. The window goes before the display, the display
// before the network.
struct ScreenOnALan {
    std::unique_ptr<VethNamespace> lan;
    std::unique_ptr<XvfbServer> x;
    std::unique_ptr<TestXClient> client;

    // Null, with the reason, where either cannot be made here.
    static std::unique_ptr<ScreenOnALan> create(std::string& whyNot, uint32_t backdrop = 0x3060C0) {
        auto scene = std::make_unique<ScreenOnALan>();
        scene->lan = VethNamespace::create(whyNot);
        if (!scene->lan) return nullptr;
        scene->x = XvfbServer::start(1280, 720);
        if (!scene->x) {
            whyNot = "Xvfb cannot be started";
            return nullptr;
        }
        scene->x->exportDisplay();
        scene->client = std::make_unique<TestXClient>(scene->x->displayName());
        scene->client->createWindow(0, 0, 1280, 720, backdrop);
        scene->client->createWindow(200, 150, 400, 300, 0xF0F0F0);
        return scene;
    }
};

}  // namespace orv::fakes
