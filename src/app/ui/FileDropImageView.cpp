#include "app/ui/FileDropImageView.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "platform/NotificationCenter.h"

namespace orv {

FileDropImageView::FileDropImageView(QWidget* parent) : QLabel(parent) { setAcceptDrops(true); }

QString FileDropImageView::droppableFileURL(const QMimeData* data) const {
    if (!allowDrop_ || !center_ || !data || !data->hasUrls()) return {};
    const QList<QUrl> urls = data->urls();
    if (urls.isEmpty() || !urls.first().isLocalFile()) return {};
    return QString::fromUtf8(urls.first().toEncoded());
}

void FileDropImageView::dragEnterEvent(QDragEnterEvent* event) {
    if (droppableFileURL(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void FileDropImageView::dragMoveEvent(QDragMoveEvent* event) {
    if (droppableFileURL(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void FileDropImageView::dropEvent(QDropEvent* event) {
    const QString url = droppableFileURL(event->mimeData());
    if (url.isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    center_->post(
        kPlayFileVCPlayNotification, nullptr,
        platform::ValueDictionary{{kFileURLKey, platform::Value(url.toStdString())}});
}

}  // namespace orv
