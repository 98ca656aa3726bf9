/*
 * A cross-sell panel for the Android app: its store link is read under kLinkKey, and its title
 * names the application for Android devices.
 */
#pragma once

#include "app/ui/CrossSellVC.h"

namespace orv {

class CrossSellAndroidVC final : public CrossSellVC {
    Q_DECLARE_TR_FUNCTIONS(CrossSellAndroidVC)

public:
    static constexpr const char* kLinkKey = "crossSellAndroidLink";
    CrossSellAndroidVC(std::weak_ptr<MainViewController> mainView, platform::UserDefaults& settings)
        : CrossSellVC(std::move(mainView), settings, kLinkKey) {}

protected:
    QString titleFormat() const override { return tr("Download %1 for your Android phone or tablet"); }
};

}  // namespace orv
