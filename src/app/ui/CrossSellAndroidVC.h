#pragma once

#include "app/ui/CrossSellVC.h"

namespace orv {

class CrossSellAndroidVC final : public CrossSellVC {
    Q_DECLARE_TR_FUNCTIONS(CrossSellAndroidVC)

public:
    static constexpr const char* kLinkKey = "crossSellAndroidLink";
    explicit CrossSellAndroidVC(std::weak_ptr<MainViewController> mainView) : CrossSellVC(std::move(mainView), kLinkKey) {}

protected:
    QString titleFormat() const override { return tr("Download %1 for your Android phone or tablet"); }
};

}  // namespace orv
