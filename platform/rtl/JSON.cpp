/*
 * Keeps a JSON object in a nlohmann ordered_json behind a private implementation pointer, so
 * member order is insertion order. Names and values are UTF-8 encoded on the way in and decoded
 * back to UnicodeString on the way out.
 */
#include "JSON.h"

#include <nlohmann/json.hpp>

struct TJSONObject::TImpl {
    nlohmann::ordered_json Value = nlohmann::ordered_json::object();
};

TJSONObject::TJSONObject() : FImpl(std::make_unique<TImpl>()) {}

TJSONObject::~TJSONObject() = default;

// Returns this so calls can be chained, as in Obj->AddPair(a, b)->AddPair(c, d).
TJSONObject* TJSONObject::AddPair(const UnicodeString& Name, const UnicodeString& Value)
{
    FImpl->Value[UTF8Encode(Name)] = UTF8Encode(Value);
    return this;
}

int TJSONObject::Count() const
{
    return static_cast<int>(FImpl->Value.size());
}

UnicodeString TJSONObject::GetValue(const UnicodeString& Name) const
{
    auto it = FImpl->Value.find(UTF8Encode(Name));
    // A missing member and a member that is not a string both give an empty string, so the result
    // cannot tell these from an empty string value.
    if (it == FImpl->Value.end() || !it->is_string())
        return UnicodeString();
    return UTF8ToString(it->get<std::string>());
}

UTF8String TJSONObject::ToUTF8() const
{
    // UTF8Encode never yields invalid sequences, so "replace" only guards the contract.
    return FImpl->Value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

UnicodeString TJSONObject::ToJSON() const
{
    return UTF8ToString(ToUTF8());
}
