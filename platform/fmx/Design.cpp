/*
 * Reads a JSON design into a root component. It sets the root's own properties and events first,
 * then walks each child node depth-first. For each child it creates the component through the
 * class registry, assigns it to the root member named in the table, places it in its parent and
 * applies its properties and events. Any mismatch with the table throws EDesignError through
 * TLoader::Fail. Loaded() runs on the created components, then the root, only after every node and
 * every table entry has been checked.
 */
#include "Design.h"

#include <QFile>

#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {

// The registry of class names is built on first use, so it is ready whenever a registration runs,
// whatever the order of static initialisation.
std::map<std::string, TComponentClass>& Classes()
{
    static std::map<std::string, TComponentClass> classes;
    return classes;
}

// Holds the state shared by the loading lambdas. Created keeps components in creation order, each
// parent before its children, for the final Loaded pass.
struct TLoader {
    TComponent* Root;
    const TDesignTable& Table;
    const std::string& DesignName;
    std::vector<TComponent*> Created;

    [[noreturn]] void Fail(const std::string& Component, const std::string& What) const
    {
        throw EDesignError(UTF8ToString("Design " + DesignName + ", component " + Component + ": " + What));
    }
};

}  // namespace

// Registering the same name twice replaces the earlier class.
void RegisterComponentClass(const std::string& ClassName, TComponentClass Class)
{
    Classes()[ClassName] = std::move(Class);
}

std::string ReadEmbeddedFile(const std::string& Path)
{
    // Embedded files sit under the Qt resource root, so "designs/ProMainForm.json" is opened as
    // ":/designs/ProMainForm.json".
    QFile file(QStringLiteral(":/") + QString::fromStdString(Path));
    if (!file.open(QIODevice::ReadOnly))
        throw EResNotFound(UTF8ToString("Resource " + Path + " not found"));
    const QByteArray data = file.readAll();
    // Copies by byte count, so any zero bytes in the file are kept in the text.
    return std::string(data.constData(), static_cast<size_t>(data.size()));
}

void LoadDesign(TComponent* Root, const TDesignTable& Table)
{
    LoadDesignText(Root, Table, ReadEmbeddedFile(Table.Resource()));
}

void LoadDesignText(TComponent* Root, const TDesignTable& Table, const std::string& Text)
{
    const std::string& design = Table.DesignName();
    ordered_json doc;
    try {
        // A parse error is rethrown as EDesignError naming the design, so callers see one
        // exception type for every bad design.
        doc = ordered_json::parse(Text);
    } catch (const std::exception& e) {
        throw EDesignError(UTF8ToString("Design " + design + " cannot be read: " + e.what()));
    }

    TLoader loader{Root, Table, design, {}};

    // An IDesignable component sets its own properties, and any other component falls back to its
    // registered SetProperty. With neither, or when the setter returns false, the property is
    // unknown and loading fails. The root is given no class, so a root that is not IDesignable
    // cannot take properties.
    auto applyProperties = [&](TComponent* C, const std::string& Name, const ordered_json& Node,
                               const TComponentClass* Class) {
        auto* d = dynamic_cast<IDesignable*>(C);
        if (!Node.contains("Properties"))
            return;
        for (const auto& [prop, value] : Node.at("Properties").items()) {
            bool known = false;
            try {
                if (d)
                    known = d->SetDesignProperty(prop, value);
                else if (Class && Class->SetProperty)
                    known = Class->SetProperty(C, prop, value);
            } catch (EDesignError&) {
                // Errors that already name the design and component pass through unchanged. Other
                // exceptions are rewrapped with the component and property name.
                throw;
            } catch (Exception& e) {
                loader.Fail(Name, "property " + prop + ": " + UTF8Encode(e.Message));
            } catch (const std::exception& e) {
                loader.Fail(Name, "property " + prop + ": " + e.what());
            }
            if (!known)
                loader.Fail(Name, "property " + prop + " does not exist");
        }
    };

    // Looks for the slot in this order: the component's own FindEvent, then a data module's
    // OnDestroy, then the registered class. The handler's std::function type must equal the
    // slot's, because Bind writes through an untyped pointer cast to the handler's type.
    auto bindEvents = [&](TComponent* C, const std::string& Name, const ordered_json& Node,
                          const TComponentClass* Class) {
        if (!Node.contains("Events"))
            return;
        auto* d = dynamic_cast<IDesignable*>(C);
        for (const auto& [event, handlerName] : Node.at("Events").items()) {
            const std::string handler = handlerName.get<std::string>();
            TEventSlot slot;
            bool found = false;
            if (d)
                found = d->FindEvent(event, slot);
            else if (auto* dm = dynamic_cast<TDataModule*>(C); dm && event == "OnDestroy")
                found = (slot = TEventSlot::Of(dm->OnDestroy), true);
            else if (Class && Class->FindEvent)
                found = Class->FindEvent(C, event, slot);
            if (!found)
                loader.Fail(Name, "event " + event + " does not exist");
            const auto h = Table.FHandlers.find(handler);
            if (h == Table.FHandlers.end())
                loader.Fail(Name, "event " + event + ": handler " + handler + " is not in the class's table");
            if (h->second.Type != slot.Type)
                loader.Fail(Name, "event " + event + ": handler " + handler + " has the wrong type");
            // Stores in the slot a function that calls the handler method on Root.
            h->second.Bind(Root, slot.Slot);
        }
    };

    // Records the table names met in the design, so they can be checked against the table once
    // every node is read.
    std::map<std::string, bool> seen;
    std::function<void(const ordered_json&, TComponent*)> loadChildren = [&](const ordered_json& Node, TComponent* Parent) {
        if (!Node.contains("Children"))
            return;
        for (const ordered_json& child : Node.at("Children")) {
            const std::string name = child.at("Name").get<std::string>();
            const std::string cls = child.at("Class").get<std::string>();
            const auto c = Classes().find(cls);
            if (c == Classes().end())
                loader.Fail(name, "class " + cls + " is not registered");
            const auto member = Table.FComponents.find(name);
            if (member == Table.FComponents.end())
                loader.Fail(name, "it is not in the class's table");
            // Root, not the parent node, is passed as owner; the visual tree comes from
            // SetDesignParent below.
            TComponent* comp = c->second.Create(Root);
            comp->Name = UTF8ToString(name);
            loader.Created.push_back(comp);
            // Returns false when Root is not the table's class, or when the new component is not
            // the member's type. If a name appears twice, the member ends up pointing at the later
            // component.
            if (!member->second(Root, comp))
                loader.Fail(name, "its member has another class than " + cls);
            seen[name] = true;
            if (auto* d = dynamic_cast<IDesignable*>(comp))
                d->SetDesignParent(Parent);
            applyProperties(comp, name, child, &c->second);
            bindEvents(comp, name, child, &c->second);
            loadChildren(child, comp);
        }
    };

    // Without a Name entry, the root takes the design name.
    const std::string rootName = doc.value("Name", design);
    Root->Name = UTF8ToString(rootName);
    applyProperties(Root, rootName, doc, nullptr);
    bindEvents(Root, rootName, doc, nullptr);
    loadChildren(doc, Root);

    // A table entry that the design never named would leave its member unassigned, so loading
    // fails here.
    for (const auto& [name, assign] : Table.FComponents)
        if (!seen.count(name))
            loader.Fail(name, "it is in the class's table but not in the design");

    // Loaded runs in creation order, parents before their children, and the root is called last.
    for (TComponent* c : loader.Created)
        if (auto* d = dynamic_cast<IDesignable*>(c))
            d->Loaded();
    if (auto* d = dynamic_cast<IDesignable*>(Root))
        d->Loaded();
}
