// Entry of the connection code, its display and its decoding into the receiver's address.
#include "ProMainForm.h"

// To be filled by the code-entry work: take the key, store it in CodeCells, decode a complete
// code into ReceiverIp and start the connection.
void TProMainForm::FormKeyDown(TObject*, WORD&, System::WideChar&, TShiftState) {}

// To be filled by the code-entry work: draw the typed cells of the code.
void TProMainForm::NumPbPaint(TObject*, TCanvas*) {}

// The mode is read afresh at every paint; switching it only redraws the code.
void TProMainForm::NumCntSwithSwitch(TObject*)
{
    NumPb->Repaint();
}
