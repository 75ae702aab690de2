/*
 * Routes every dialog through one replaceable service held in a function-local static. Each public
 * call builds a TDialogRequest and Ask hands it to the service, or answers mrNone when none is
 * installed.
 */
#include "Dialogs.h"

#include <utility>

namespace {

TDialogService& Service()
{
    static TDialogService service;
    return service;
}

TModalResult Ask(const TDialogRequest& Request)
{
    const TDialogService& service = Service();
    return service ? service(Request) : mrNone;
}

}  // namespace

// A value outside the enum falls through to mrNone.
TModalResult ModalResultOf(TMsgDlgBtn Button)
{
    switch (Button) {
    case mbYes: return mrYes;
    case mbNo: return mrNo;
    case mbOK: return mrOk;
    case mbCancel: return mrCancel;
    case mbAbort: return mrAbort;
    case mbRetry: return mrRetry;
    case mbIgnore: return mrIgnore;
    case mbAll: return mrAll;
    case mbNoToAll: return mrNoToAll;
    case mbYesToAll: return mrYesToAll;
    case mbHelp: return mrHelp;
    case mbClose: return mrClose;
    }
    return mrNone;
}

// std::exchange returns the old service, so a test can put it back afterwards. Installing an empty
// function turns every dialog off.
TDialogService SetDialogService(TDialogService NewService)
{
    return std::exchange(Service(), std::move(NewService));
}

void TDialogServiceSync::ShowMessage(const UnicodeString& AMessage)
{
    TDialogRequest request;
    request.Kind = TDialogRequest::dkMessage;
    request.Text = AMessage;
    Ask(request);
}

// The help context is ignored; the other arguments go into the request unchanged.
TModalResult TDialogServiceSync::MessageDialog(const UnicodeString& AMessage, TMsgDlgType ADialogType,
                                               const TMsgDlgButtons& AButtons, TMsgDlgBtn ADefaultButton,
                                               int AHelpCtx)
{
    (void)AHelpCtx;
    TDialogRequest request;
    request.Kind = TDialogRequest::dkMessageDialog;
    request.Text = AMessage;
    request.DialogType = ADialogType;
    request.Buttons = AButtons;
    request.DefaultButton = ADefaultButton;
    return Ask(request);
}

void ShowMessage(const UnicodeString& Msg)
{
    TDialogServiceSync::ShowMessage(Msg);
}

void ShowExceptionMessage(const UnicodeString& Msg)
{
    TDialogRequest request;
    request.Kind = TDialogRequest::dkException;
    request.Text = Msg;
    request.DialogType = mtError;
    // The exception is shown as an error-type dialog, and its answer is dropped.
    Ask(request);
}
