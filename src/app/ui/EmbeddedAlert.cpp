#include "app/ui/EmbeddedAlert.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/UserDefaults.h"

namespace orv {

namespace {

constexpr int kIconSize = 48;
constexpr int kTextWidth = 300;

}  // namespace

std::shared_ptr<EmbeddedAlert> EmbeddedAlert::create(Style style, const QString& messageText,
                                                     const QString& informativeText, const QStringList& buttonTitles) {
    std::shared_ptr<EmbeddedAlert> alert(new EmbeddedAlert(style, messageText, informativeText, buttonTitles));
    alert->build(buttonTitles.isEmpty() ? QStringList{tr("OK")} : buttonTitles);
    return alert;
}

EmbeddedAlert::EmbeddedAlert(Style style, const QString& messageText, const QString& informativeText,
                             const QStringList&)
    : style_(style), messageText_(messageText), informativeText_(informativeText) {}

EmbeddedAlert::~EmbeddedAlert() {
    // Later: one of the view's own buttons may still be reporting its click.
    if (view_) view_->deleteLater();
}

void EmbeddedAlert::build(const QStringList& buttonTitles) {
    view_ = new QWidget();
    view_->setObjectName("embeddedAlert");
    auto* row = new QHBoxLayout(view_.data());
    auto* icon = new QLabel(view_.data());
    icon->setObjectName("alertIcon");
    const auto pixmap = style_ == Style::Informational ? QStyle::SP_MessageBoxInformation : QStyle::SP_MessageBoxWarning;
    icon->setPixmap(QApplication::style()->standardIcon(pixmap).pixmap(kIconSize, kIconSize));
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    row->addWidget(icon, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout();
    row->addLayout(column, 1);
    auto* message = new QLabel(messageText_, view_.data());
    message->setObjectName("alertMessage");
    message->setWordWrap(true);
    message->setStyleSheet("font-weight: bold;");
    message->setMinimumWidth(kTextWidth);
    column->addWidget(message);
    auto* informative = new QLabel(informativeText_, view_.data());
    informative->setObjectName("alertInformative");
    informative->setWordWrap(true);
    informative->setTextFormat(Qt::PlainText);
    informative->setTextInteractionFlags(Qt::TextSelectableByMouse);
    informative->setMinimumWidth(kTextWidth);
    column->addWidget(informative);
    accessoryHolder_ = new QWidget(view_.data());
    accessoryHolder_->setLayout(new QVBoxLayout());
    accessoryHolder_->layout()->setContentsMargins(0, 0, 0, 0);
    accessoryHolder_->hide();
    column->addWidget(accessoryHolder_);
    suppressionButton_ = new QCheckBox(tr("Do not show this message again"), view_.data());
    suppressionButton_->hide();
    column->addWidget(suppressionButton_);
    column->addStretch(1);

    auto* buttonRow = new QHBoxLayout();
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);
    std::weak_ptr<EmbeddedAlert> weak = weak_from_this();
    for (int i = 0; i < buttonTitles.size(); ++i) {
        auto* button = new QPushButton(buttonTitles[i], view_.data());
        buttons_.push_back(button);
        QObject::connect(button, &QPushButton::clicked, button, [weak, i] {
            if (auto self = weak.lock()) self->buttonPressed(size_t(i));
        });
    }
    // The first button is the default one and sits at the right end, as users expect.
    for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) buttonRow->addWidget(*it);
    if (!buttons_.empty()) buttons_.front()->setDefault(true);
}

void EmbeddedAlert::setAccessoryView(QWidget* view) {
    if (!view) return;
    accessoryHolder_->layout()->addWidget(view);
    accessoryHolder_->show();
}

bool EmbeddedAlert::runEmbedded(const std::optional<std::string>& suppressionFlag, Completion completion,
                                Presenter present, std::function<void()> returnToMainArea,
                                platform::UserDefaults& defaults) {
    if (suppressionFlag && defaults.boolForKey(*suppressionFlag)) return false;
    completion_ = std::move(completion);
    returnToMainArea_ = std::move(returnToMainArea);
    suppressionFlag_ = suppressionFlag;
    defaults_ = &defaults;
    suppressionButton_->setVisible(suppressionFlag.has_value());
    if (present) present(view_.data());
    return true;
}

void EmbeddedAlert::buttonPressed(size_t index) {
    auto keepAlive = shared_from_this();
    if (suppressionFlag_ && defaults_) defaults_->setBool(*suppressionFlag_, suppressionButton_->isChecked());
    if (completion_) {
        completion_(kFirstButtonReturn + int(index));
    } else if (returnToMainArea_) {
        returnToMainArea_();
    }
}

}  // namespace orv
