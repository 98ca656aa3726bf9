/*
 * A cross-sell panel for the iOS app: its store link is read under kLinkKey, and its title names
 * the application for iOS devices.
 */
#pragma once

#include "app/ui/CrossSellVC.h"

namespace orv {

class CrossSellIOSVC final : public CrossSellVC {
    Q_DECLARE_TR_FUNCTIONS(CrossSellIOSVC)

public:
    static constexpr const char* kLinkKey = "crossSellIOSLink";
    CrossSellIOSVC(std::weak_ptr<MainViewController> mainView, platform::UserDefaults& settings)
        : CrossSellVC(std::move(mainView), settings, kLinkKey) {}

protected:
    QString titleFormat() const override { return tr("Download %1 for your iPhone or iPad"); }
};

}  // namespace orv
