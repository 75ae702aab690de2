// Message boxes. Every dialog of the program goes through one service: the GUI layer installs
// one that opens real modal boxes, and a test installs one that records the text and answers
// with the button it is told. With no service installed nothing is shown and the answer is
// mrNone, which no caller takes for a yes.
#pragma once

#include <functional>
#include <set>

#include "UString.h"

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp, mbClose };
using TMsgDlgButtons = std::set<TMsgDlgBtn>;

using TModalResult = int;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;
constexpr TModalResult mrAbort = 3;
constexpr TModalResult mrRetry = 4;
constexpr TModalResult mrIgnore = 5;
constexpr TModalResult mrYes = 6;
constexpr TModalResult mrNo = 7;
constexpr TModalResult mrClose = 8;
constexpr TModalResult mrHelp = 9;
constexpr TModalResult mrAll = 12;
constexpr TModalResult mrNoToAll = 13;
constexpr TModalResult mrYesToAll = 14;

// The modal result that pressing a button gives.
TModalResult ModalResultOf(TMsgDlgBtn Button);

// What a dialog asks; the service answers with a modal result.
struct TDialogRequest {
    enum TKind { dkMessage, dkMessageDialog, dkException };
    TKind Kind = dkMessage;
    UnicodeString Text;
    TMsgDlgType DialogType = mtInformation;
    TMsgDlgButtons Buttons{mbOK};
    TMsgDlgBtn DefaultButton = mbOK;
};

using TDialogService = std::function<TModalResult(const TDialogRequest&)>;

// Installs the service and returns the one it replaces. UI thread only, like the dialogs.
TDialogService SetDialogService(TDialogService Service);

// The synchronous dialogs. They run on the UI thread and return when the box is closed.
struct TDialogServiceSync {
    static void ShowMessage(const UnicodeString& AMessage);
    static TModalResult MessageDialog(const UnicodeString& AMessage, TMsgDlgType ADialogType,
                                      const TMsgDlgButtons& AButtons, TMsgDlgBtn ADefaultButton, int AHelpCtx);
};

void ShowMessage(const UnicodeString& Msg);

// The standard display of an exception that escaped a handler: a box with its message.
void ShowExceptionMessage(const UnicodeString& Msg);
