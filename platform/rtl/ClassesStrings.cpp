// String lists.
#include "Classes.h"

int TStrings::IndexOf(const UnicodeString& S) const
{
    // Scans from index 0 and returns the first item equal to S under the string's own == (exact,
    // case-sensitive), or -1 when none matches or the list is empty.
    for (int i = 0; i < Count(); ++i)
        if (Get(i) == S)
            return i;
    return -1;
}

UnicodeString TStringList::Get(int Index) const
{
    if (Index < 0 || Index >= Count())
        throw EListError(u"List index out of bounds (" + IntToStr(Index) + u")");
    return FItems[static_cast<size_t>(Index)];
}

int TStringList::Add(const UnicodeString& S)
{
    FItems.push_back(S);
    // The new item is always last, so its index is the count after the push minus one; an empty
    // list gives 0.
    return Count() - 1;
}

void TStringList::Delete(int Index)
{
    if (Index < 0 || Index >= Count())
        throw EListError(u"List index out of bounds (" + IntToStr(Index) + u")");
    // Every later item shifts down one place, so an index held past this call refers to the next
    // string.
    FItems.erase(FItems.begin() + Index);
}
