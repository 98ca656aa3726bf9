#pragma once

#include <QLabel>

class QMimeData;

namespace orv {

namespace platform {
class NotificationCenter;
}

// The file tab's picture well: shows the chosen file's still and takes a file dropped on it,
// announcing it with kPlayFileVCPlayNotification.
class FileDropImageView : public QLabel {
public:
    static constexpr const char* kPlayFileVCPlayNotification = "PlayFileVCPlayNotification";
    // The dropped file's URL ("file://...") in the notification's user info.
    static constexpr const char* kFileURLKey = "FileURL";

    explicit FileDropImageView(QWidget* parent = nullptr);

    // Where a drop is announced; without one a drop is refused.
    void setCenter(platform::NotificationCenter* center) { center_ = center; }

    bool allowDrop() const { return allowDrop_; }
    void setAllowDrop(bool allow) { allowDrop_ = allow; }

    // The first local file a drag offers, as a file URL; empty when drops are off or there is none.
    QString droppableFileURL(const QMimeData* data) const;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool allowDrop_ = true;
    platform::NotificationCenter* center_ = nullptr;
};

}  // namespace orv
