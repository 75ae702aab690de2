// Components: owners, names, and the destroy handler of data modules.
#include "Classes.h"

#include <algorithm>

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner)
{
    if (FOwner)
        FOwner->FComponents.push_back(this);
}

TComponent::~TComponent()
{
    FDestroying = true;
    // Children go last-inserted first; clearing their FOwner keeps their destructors from
    // searching this list while it shrinks.
    while (!FComponents.empty()) {
        TComponent* c = FComponents.back();
        FComponents.pop_back();
        c->FOwner = nullptr;
        Free(c);
    }
    if (FOwner)
        FOwner->RemoveComponent(this);
}

void TComponent::BeforeDestruction()
{
    FDestroying = true;
}

TComponent* TComponent::FindComponent(const UnicodeString& AName) const
{
    for (TComponent* c : FComponents)
        if (c->Name == AName)
            return c;
    return nullptr;
}

void TComponent::RemoveComponent(TComponent* AComponent)
{
    // Only the first match is removed.
    auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
    if (it != FComponents.end())
        FComponents.erase(it);
}

void TDataModule::BeforeDestruction()
{
    TComponent::BeforeDestruction();
    // The flag makes OnDestroy run once, even when BeforeDestruction is called again.
    if (FDestroyHandled)
        return;
    FDestroyHandled = true;
    if (OnDestroy)
        OnDestroy(this);
}
