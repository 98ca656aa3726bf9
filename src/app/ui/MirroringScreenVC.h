#pragma once

#include <QCoreApplication>
#include <memory>

#include "app/ui/TabViewSubviewController.h"

namespace orv {

class MainViewHooks;

// The screen-mirroring tab: its view and the status text it lends to the popover.
class MirroringScreenVC : public TabViewSubviewController {
    Q_DECLARE_TR_FUNCTIONS(MirroringScreenVC)

public:
    explicit MirroringScreenVC(std::shared_ptr<MainViewHooks> hooks);
    ~MirroringScreenVC() override;

    Kind kind() const override { return Kind::MirroringScreen; }
    QWidget* view() override { return view_.get(); }
    std::optional<std::string> appStatusDescription() override;

private:
    std::shared_ptr<MainViewHooks> hooks_;
    std::unique_ptr<QWidget> view_;
};

}  // namespace orv
