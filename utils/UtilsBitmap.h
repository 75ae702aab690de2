// The one utility that needs pictures; apart so that the receiver link builds without a GUI.
#pragma once

#include "Graphics.h"
#include "UString.h"

// Fills the bitmap from the program's embedded raw-data resource of that name (a PNG). Raises
// EResNotFound when there is no such resource, leaving the bitmap as it was.
void LoadBitmapFromResource(TBitmap* Bitmap, const UnicodeString& ResName);
