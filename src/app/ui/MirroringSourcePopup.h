#pragma once

#include <QComboBox>
#include <functional>

namespace orv {

// The source chooser: the list is rebuilt each time it opens, so it never offers a window
// that has closed or misses a display that came since.
class MirroringSourcePopup : public QComboBox {
public:
    explicit MirroringSourcePopup(QWidget* parent = nullptr) : QComboBox(parent) {}
    void setWillOpen(std::function<void()> willOpen) { willOpen_ = std::move(willOpen); }
    void showPopup() override {
        if (willOpen_) willOpen_();
        QComboBox::showPopup();
    }

private:
    std::function<void()> willOpen_;
};

}  // namespace orv
