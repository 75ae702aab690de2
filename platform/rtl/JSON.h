// TJSONObject: a JSON object whose members keep the order in which they were added.
#pragma once

#include <memory>

#include "Classes.h"
#include "UString.h"

class TJSONObject : public TObject {
public:
    TJSONObject();
    ~TJSONObject() override;
    TJSONObject(const TJSONObject&) = delete;
    TJSONObject& operator=(const TJSONObject&) = delete;

    // Adds a string member at the end (a second member of the same name replaces the value of
    // the first in place, as JSON objects cannot repeat names). Returns this object.
    TJSONObject* AddPair(const UnicodeString& Name, const UnicodeString& Value);
    int Count() const;
    // The string value of a member; empty when there is no such string member.
    UnicodeString GetValue(const UnicodeString& Name) const;
    // Compact text: no blank between tokens, characters outside ASCII written as themselves.
    UnicodeString ToJSON() const;
    UnicodeString ToString() const { return ToJSON(); }
    // The same text as UTF-8 bytes, as it goes on the wire.
    UTF8String ToUTF8() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
