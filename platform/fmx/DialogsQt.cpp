/*
 * Implements the dialog service with a modal QMessageBox. ShowBox maps the request's kind, type,
 * buttons and default onto the box, runs it, and turns the clicked standard button back into a
 * modal result. MessageBoxDialogService hands ShowBox out for SetDialogService.
 */
#include "DialogsQt.h"

#include <map>

#include <QApplication>
#include <QMessageBox>

namespace {

QMessageBox::StandardButton StandardButtonOf(TMsgDlgBtn B)
{
    switch (B) {
    case mbYes: return QMessageBox::Yes;
    case mbNo: return QMessageBox::No;
    case mbOK: return QMessageBox::Ok;
    case mbCancel: return QMessageBox::Cancel;
    case mbAbort: return QMessageBox::Abort;
    case mbRetry: return QMessageBox::Retry;
    case mbIgnore: return QMessageBox::Ignore;
    case mbAll: return QMessageBox::YesAll;
    case mbNoToAll: return QMessageBox::NoToAll;
    case mbYesToAll: return QMessageBox::YesToAll;
    case mbHelp: return QMessageBox::Help;
    case mbClose: return QMessageBox::Close;
    }
    return QMessageBox::NoButton;
}

QMessageBox::Icon IconOf(TMsgDlgType T)
{
    switch (T) {
    case mtWarning: return QMessageBox::Warning;
    case mtError: return QMessageBox::Critical;
    case mtInformation: return QMessageBox::Information;
    case mtConfirmation: return QMessageBox::Question;
    case mtCustom: return QMessageBox::NoIcon;
    }
    return QMessageBox::NoIcon;
}

TModalResult ShowBox(const TDialogRequest& Request)
{
    // No box can be built without a QApplication, so the answer is mrNone, as when no service is
    // installed.
    if (!QApplication::instance())
        return mrNone;
    QMessageBox box;
    box.setWindowTitle(QGuiApplication::applicationDisplayName());
    box.setText(QString::fromUtf16(Request.Text.data(), static_cast<qsizetype>(Request.Text.size())));
    // Plain messages get no icon. Dialogs and exceptions take their icon from DialogType, so an
    // exception (mtError) shows as Critical.
    box.setIcon(Request.Kind == TDialogRequest::dkMessage ? QMessageBox::NoIcon : IconOf(Request.DialogType));
    // Maps each Qt button value back to the button asked for, since exec returns the clicked
    // standard button. For example, with {mbYes, mbNo} and No clicked, exec gives QMessageBox::No,
    // which is found as mbNo and returns mrNo (7).
    std::map<int, TMsgDlgBtn> answers;
    // Only a message dialog chooses its own buttons; the other kinds, and an empty set, get OK
    // alone.
    TMsgDlgButtons buttons = Request.Kind == TDialogRequest::dkMessageDialog ? Request.Buttons : TMsgDlgButtons{mbOK};
    if (buttons.empty())
        buttons = {mbOK};
    for (TMsgDlgBtn b : buttons) {
        const QMessageBox::StandardButton sb = StandardButtonOf(b);
        box.addButton(sb);
        answers[sb] = b;
    }
    const TMsgDlgBtn def = Request.Kind == TDialogRequest::dkMessageDialog ? Request.DefaultButton : mbOK;
    // A default button that is not among the shown buttons is not set.
    if (buttons.count(def))
        box.setDefaultButton(StandardButtonOf(def));
    const int clicked = box.exec();
    const auto it = answers.find(clicked);
    if (it != answers.end())
        return ModalResultOf(it->second);
    // Closed without a button: the answer of Cancel when there is one, else nothing.
    return buttons.count(mbCancel) ? mrCancel : mrNone;
}

}  // namespace

TDialogService MessageBoxDialogService()
{
    return ShowBox;
}
