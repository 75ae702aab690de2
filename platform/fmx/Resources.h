// A stream over one raw-data resource embedded in the program.
#pragma once

#include "Classes.h"

class TResourceStream : public TMemoryStream {
public:
    // Raises EResNotFound (naming the resource) when the program holds no such resource.
    explicit TResourceStream(const UnicodeString& ResName);
};
