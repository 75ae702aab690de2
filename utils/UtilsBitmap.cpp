#include "UtilsBitmap.h"

#include <memory>

#include "Resources.h"

void LoadBitmapFromResource(TBitmap* Bitmap, const UnicodeString& ResName)
{
    // The stream goes whether or not the picture decodes.
    const auto stream = std::make_unique<TResourceStream>(ResName);
    Bitmap->LoadFromStream(stream.get());
}
