// TProMainForm: the program's borderless main window with its four panels (code entry,
// connecting, success, failure), its own close and minimise buttons and the Wi-Fi status line.
#pragma once

#include <atomic>
#include <memory>

#include "Ani.h"
#include "Design.h"
#include "Effects.h"
#include "Forms.h"
#include "Layouts.h"
#include "Objects.h"
#include "StdCtrls.h"
#include "WinUser.h"

class TProMainForm : public TForm {
public:
    // Designed components; they belong to the form.
    TLayout* BkgLayout = nullptr;
    TImage* Image1 = nullptr;
    TImage* Image2 = nullptr;
    TLabel* WlanLabel = nullptr;
    TImage* AccountImg = nullptr;
    TLabel* Label1 = nullptr;
    TImage* MinImg = nullptr;
    TImage* CloseImg = nullptr;
    TGlowEffect* GlowEffect1 = nullptr;
    TStyleBook* MainStyle = nullptr;
    TLayout* KeyLayout = nullptr;
    TLabel* Label2 = nullptr;
    TPaintBox* NumPb = nullptr;
    TSwitch* NumCntSwith = nullptr;
    TLabel* Label3 = nullptr;
    TLayout* LinkLayout = nullptr;
    TImage* LinkImg = nullptr;
    TFloatAnimation* LinkAnimation = nullptr;
    TRoundRect* RoundRect1 = nullptr;
    TLabel* Label4 = nullptr;
    TRectangle* SuccRect = nullptr;
    TImageControl* ImageControl1 = nullptr;
    TBitmapListAnimation* BitmapListAnimation1 = nullptr;
    TLabel* Label7 = nullptr;
    TRoundRect* ReturnRect = nullptr;
    TLabel* Label5 = nullptr;
    TRectangle* FailRect = nullptr;
    TImage* Image3 = nullptr;
    TLabel* FailLabel = nullptr;
    TText* FailText = nullptr;
    TRoundRect* RoundRect2 = nullptr;
    TLabel* Label6 = nullptr;

    // Handlers bound by name in the design.
    void FormKeyDown(TObject* Sender, WORD& Key, System::WideChar& KeyChar, TShiftState Shift);
    void FormMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);
    void FromShow(TObject* Sender);
    void CloseImgMouseEnter(TObject* Sender);
    void CloseImgMouseLeave(TObject* Sender);
    void CloseImgClick(TObject* Sender);
    void MinImgClick(TObject* Sender);
    void ReturnRectClick(TObject* Sender);
    void RoundRect1Click(TObject* Sender);
    void ReturnRectMouseEnter(TObject* Sender);
    void ReturnRectMouseLeave(TObject* Sender);
    void ReturnRectMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);
    void ReturnRectMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);
    void NumPbPaint(TObject* Sender, TCanvas* Canvas);
    void NumCntSwithSwitch(TObject* Sender);

    explicit TProMainForm(TComponent* Owner);

    // Shows exactly one of KeyLayout, LinkLayout, SuccRect and FailRect. UI thread only.
    void ShowPanel(TControl* Panel);
    // The receiver link's answer to each connection attempt, on the UI thread.
    void ConnectResult(TObject* Sender, bool Connected);
    // Whether a sharing report of attempt ReportAttempt and sharing run ReportRun may still
    // change the window: that attempt is the current one and that run has not been stopped.
    // UI thread only.
    bool TakesReportOf(unsigned ReportAttempt, unsigned ReportRun) const;
    // How many keys the code entry has taken: characters, Backspace and switches of the code's
    // mode. The minimise that a success schedules is for a user who leaves the window alone: a
    // key taken since, even after Disconnect, ends it. UI thread only.
    unsigned EntryKeyNumber() const { return EntryKeys; }

    // The design's component and handler names.
    static const TDesignTable& DesignTable();

protected:
    ~TProMainForm() override;
    template <class T>
    friend void ::Free(T*& Obj);

private:
    // Ends the attempt the user leaves: nothing is sent any more, the link lets go, code entry.
    void EndAttempt();
    // VistrelStop, then VistrelExit, and no report of the stopped sharing counts any more.
    void StopSharing();

    // Connection attempts are numbered: a complete code starts one, and Cancel, OK and
    // Disconnect end it by moving on. A link result or a sharing report that carries a number
    // other than this one comes too late and changes nothing. UI thread only.
    unsigned Attempt = 0;
    unsigned EntryKeys = 0;

    // The Wi-Fi status line's timer, as SetTimer named it.
    UINT_PTR WlanTimer = 0;

    // CLOSE_NORMAL, CLOSE_OVER, MIN_NORMAL, MIN_OVER: a button's picture is Tag * 2, plus 1
    // while the pointer is over it.
    // Held so that a constructor that fails half-way frees the ones it made.
    std::unique_ptr<TBitmap> ButtonBitmaps[4];
};

extern TProMainForm* ProMainForm;

// State of the code entry, shared by the window's handlers (UI thread only).
extern UnicodeString CodeCells[9];
extern int CodeCount;
extern UnicodeString ReceiverIp;
// Whether the first success of the current attempt has been shown (and so the window minimises
// itself 3 s later); written on the UI thread only, also for the status threads.
extern std::atomic<bool> Minimized;

// The status callback of the desktop-sharing library; may come on any thread.
void CallBack(int Status);

// The Wi-Fi status line's timer procedure.
void WlanTimerProc(HWND hWnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);
