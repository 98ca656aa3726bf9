#include "app/ui/PlayFileVC.h"

#include <QWidget>

#include "OVLModel/OVLRendererDevice.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/engine/DMRManager.h"
#include "app/ui/MainViewHooks.h"
#include "app/ui/StatusTime.h"

namespace orv {

PlayFileVC::PlayFileVC(std::shared_ptr<MainViewHooks> hooks)
    : hooks_(std::move(hooks)), view_(std::make_unique<QWidget>()) {
    view_->setObjectName("PlayFileVC");
}

PlayFileVC::~PlayFileVC() = default;

std::optional<std::string> PlayFileVC::appStatusDescription() {
    if (!hooks_ || !hooks_->isPlayingFile()) return std::nullopt;
    const auto device = DMRManager::sharedInstance().currentDevice();
    const std::string name = device ? device->friendlyName().value_or("") : "";
    const QString place = name.empty() ? QString() : tr("at %1").arg(QString::fromStdString(name));
    auto& media = Orvanelle_DevicesAndMedia::sharedInstance();
    const QString state =
        media.transportState() == static_cast<int32_t>(OVLDeviceTransportState::Paused) ? tr("Paused file")
                                                                                        : tr("Playing file");
    return QString("%1 %2 (%3)").arg(state, place, statusTime(media.trackPosition())).toStdString();
}

}  // namespace orv
