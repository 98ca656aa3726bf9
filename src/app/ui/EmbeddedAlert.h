#pragma once

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QPushButton;


namespace orv {

namespace platform {
class UserDefaults;
}

// An alert shown inside the popover instead of as a window of its own. A button press
// reports 1000 + the button's index to the completion; without a completion the owner is
// asked to put the main area back. Whoever presents it keeps it while it is up.
class EmbeddedAlert : public std::enable_shared_from_this<EmbeddedAlert> {
    Q_DECLARE_TR_FUNCTIONS(EmbeddedAlert)

public:
    enum class Style : int { Warning = 0, Informational = 1, Critical = 2 };
    static constexpr int kFirstButtonReturn = 1000;

    using Completion = std::function<void(int returnCode)>;
    // Puts the alert's view into the popover's slot.
    using Presenter = std::function<void(QWidget* view)>;

    static std::shared_ptr<EmbeddedAlert> create(Style style, const QString& messageText, const QString& informativeText,
                                                 const QStringList& buttonTitles);
    ~EmbeddedAlert();

    // Before run: a control placed under the texts (the PIN field).
    void setAccessoryView(QWidget* view);

    // Nothing is shown, and the completion is never called, when the user ticked "do not
    // show again" for `suppressionFlag` earlier. Answers whether the alert was presented.
    bool runEmbedded(const std::optional<std::string>& suppressionFlag, Completion completion, Presenter present,
                     std::function<void()> returnToMainArea, platform::UserDefaults& defaults);

    QWidget* view() const { return view_.data(); }
    const std::vector<QPushButton*>& buttons() const { return buttons_; }
    QCheckBox* suppressionButton() const { return suppressionButton_; }
    Style style() const { return style_; }
    QString messageText() const { return messageText_; }
    QString informativeText() const { return informativeText_; }

private:
    EmbeddedAlert(Style style, const QString& messageText, const QString& informativeText,
                  const QStringList& buttonTitles);
    void build(const QStringList& buttonTitles);
    void buttonPressed(size_t index);

    Style style_;
    QString messageText_;
    QString informativeText_;
    // Once in the popover the popover owns the view too: whichever goes first deletes it.
    QPointer<QWidget> view_;
    QWidget* accessoryHolder_ = nullptr;
    std::vector<QPushButton*> buttons_;
    QCheckBox* suppressionButton_ = nullptr;
    std::optional<std::string> suppressionFlag_;
    Completion completion_;
    std::function<void()> returnToMainArea_;
    platform::UserDefaults* defaults_ = nullptr;
};

}  // namespace orv
