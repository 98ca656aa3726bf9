#include "app/ui/MirroringScreenVC.h"

#include <QWidget>

#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/DMRManager.h"
#include "app/ui/MainViewHooks.h"
#include "app/ui/StatusTime.h"

namespace orv {

MirroringScreenVC::MirroringScreenVC(std::shared_ptr<MainViewHooks> hooks)
    : hooks_(std::move(hooks)), view_(std::make_unique<QWidget>()) {
    view_->setObjectName("MirroringScreenVC");
}

MirroringScreenVC::~MirroringScreenVC() = default;

std::optional<std::string> MirroringScreenVC::appStatusDescription() {
    if (!hooks_) return std::nullopt;
    const MirroringEngineState state = hooks_->mirroringEngineState();
    const auto device = DMRManager::sharedInstance().currentDevice();
    if (state == MirroringEngineState::Idle || !device) return std::nullopt;
    const std::string name = device->friendlyName().value_or("");
    const QString namePart = name.empty() ? QString() : tr(": %1").arg(QString::fromStdString(name));
    QString word = tr("Mirroring");
    if (state == MirroringEngineState::Starting) word = tr("Starting");
    if (state == MirroringEngineState::Stopping) word = tr("Stopping");
    return QString("%1 %2 (%3)").arg(word, namePart, statusTime(hooks_->mirroringDuration())).toStdString();
}

}  // namespace orv
