#pragma once

#include <QCoreApplication>
#include <memory>

#include "app/ui/TabViewSubviewController.h"

namespace orv {

class MainViewHooks;

// The file-playback tab: its view and the status text it lends to the popover.
class PlayFileVC : public TabViewSubviewController {
    Q_DECLARE_TR_FUNCTIONS(PlayFileVC)

public:
    explicit PlayFileVC(std::shared_ptr<MainViewHooks> hooks);
    ~PlayFileVC() override;

    Kind kind() const override { return Kind::PlayFile; }
    QWidget* view() override { return view_.get(); }
    std::optional<std::string> appStatusDescription() override;

private:
    std::shared_ptr<MainViewHooks> hooks_;
    std::unique_ptr<QWidget> view_;
};

}  // namespace orv
