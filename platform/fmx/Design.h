// Loading a form's or data module's design: its components, their properties and the handlers
// bound to their events, from a JSON design file embedded in the program.
//
// A class loads its design as the first statement of its own constructor, so that the member
// pointers it fills are not wiped out by the class's member initialisers afterwards:
//
//     TMainDm::TMainDm(TComponent* Owner) : TDataModule(Owner)
//     {
//         LoadDesign(this, DesignTable());
//         ...
//
// The class's table maps every component name of its design to a member pointer and every
// handler name to a method; the event type follows from the method. A design that names a
// component or handler the table lacks, or binds a handler of the wrong type, raises
// EDesignError naming the design, the component and the event.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Classes.h"

LUMORA_EXCEPTION_CLASS(EDesignError, Exception);

// An event property that the loader can bind: the std::function it points to has type Type.
struct TEventSlot {
    std::type_index Type = typeid(void);
    void* Slot = nullptr;

    template <class F>
    static TEventSlot Of(F& Event)
    {
        return TEventSlot{typeid(F), &Event};
    }
};

// What the loader asks of a component class of the GUI layer.
class IDesignable {
public:
    virtual ~IDesignable() = default;
    // Sets one property; false when the class has no such property.
    virtual bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) = 0;
    // Finds an event property by its design name (OnClick, ...); false when there is none.
    virtual bool FindEvent(const std::string& Name, TEventSlot& Slot) = 0;
    // Places the component inside its parent in the design.
    virtual void SetDesignParent(TComponent* Parent) = 0;
    // Called once the whole design has been read.
    virtual void Loaded() = 0;
};

// A class that a design may name. Classes outside the GUI layer give their property and event
// access here; IDesignable classes need only Create.
struct TComponentClass {
    std::function<TComponent*(TComponent* Owner)> Create;
    std::function<bool(TComponent*, const std::string&, const nlohmann::ordered_json&)> SetProperty;
    std::function<bool(TComponent*, const std::string&, TEventSlot&)> FindEvent;
};

void RegisterComponentClass(const std::string& ClassName, TComponentClass Class);

template <class T>
void RegisterComponentClass(const std::string& ClassName)
{
    TComponentClass c;
    c.Create = [](TComponent* Owner) -> TComponent* { return new T(Owner); };
    RegisterComponentClass(ClassName, std::move(c));
}

class TDesignTable {
public:
    // Resource: the design's path among the embedded files, e.g. "designs/ProMainForm.json".
    TDesignTable(std::string DesignName, std::string Resource)
        : FDesignName(std::move(DesignName)), FResource(std::move(Resource))
    {
    }

    template <class C, class M>
    TDesignTable& Component(const std::string& Name, M* C::*Member)
    {
        FComponents[Name] = [Member](TComponent* Root, TComponent* Comp) -> bool {
            C* self = dynamic_cast<C*>(Root);
            M* typed = dynamic_cast<M*>(Comp);
            if (!self || (Comp && !typed))
                return false;
            self->*Member = typed;
            return true;
        };
        return *this;
    }

    template <class C, class... A>
    TDesignTable& Handler(const std::string& Name, void (C::*Method)(A...))
    {
        using F = std::function<void(A...)>;
        THandler h;
        h.Type = typeid(F);
        h.Bind = [Method](TComponent* Root, void* Slot) {
            C* self = dynamic_cast<C*>(Root);
            *static_cast<F*>(Slot) = [self, Method](A... Args) { (self->*Method)(std::forward<A>(Args)...); };
        };
        FHandlers[Name] = std::move(h);
        return *this;
    }

    const std::string& DesignName() const { return FDesignName; }
    const std::string& Resource() const { return FResource; }

private:
    friend void LoadDesign(TComponent* Root, const TDesignTable& Table);
    friend void LoadDesignText(TComponent* Root, const TDesignTable& Table, const std::string& Text);
    struct THandler {
        std::type_index Type = typeid(void);
        std::function<void(TComponent* Root, void* Slot)> Bind;
    };
    std::string FDesignName;
    std::string FResource;
    std::map<std::string, std::function<bool(TComponent*, TComponent*)>> FComponents;
    std::map<std::string, THandler> FHandlers;
};

// Reads the table's design from the embedded files into Root.
void LoadDesign(TComponent* Root, const TDesignTable& Table);
// The same from design text at hand (tests of the loader use it).
void LoadDesignText(TComponent* Root, const TDesignTable& Table, const std::string& Text);
// The text of an embedded file; raises EResNotFound when there is none.
std::string ReadEmbeddedFile(const std::string& Path);
