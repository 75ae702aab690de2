#include "MainDmDesign.h"

#include <nlohmann/json.hpp>

#include "MainDm.h"

namespace {

// The socket component as a design names it: its time-outs and its two events. The read and
// write time-outs bound a frame that has begun: a receiver that stops half-way, in either
// direction, would otherwise hold the link's lock for ever and freeze both directions.
void RegisterIdTCPClient()
{
    TComponentClass c;
    c.Create = [](TComponent* Owner) -> TComponent* { return new TIdTCPClient(Owner); };
    c.SetProperty = [](TComponent* C, const std::string& Name, const nlohmann::ordered_json& Value) {
        auto* client = static_cast<TIdTCPClient*>(C);
        if (Name == "ConnectTimeout")
            client->ConnectTimeout = Value.get<int>();
        else if (Name == "ReadTimeout")
            client->ReadTimeout = Value.get<int>();
        else if (Name == "WriteTimeout")
            client->WriteTimeout = Value.get<int>();
        else
            return false;
        return true;
    };
    c.FindEvent = [](TComponent* C, const std::string& Name, TEventSlot& Slot) {
        auto* client = static_cast<TIdTCPClient*>(C);
        if (Name == "OnConnected")
            Slot = TEventSlot::Of(client->OnConnected);
        else if (Name == "OnDisconnected")
            Slot = TEventSlot::Of(client->OnDisconnected);
        else
            return false;
        return true;
    };
    RegisterComponentClass("TIdTCPClient", std::move(c));
}

}  // namespace

const TDesignTable& MainDmDesignTable()
{
    static const TDesignTable table = [] {
        RegisterIdTCPClient();
        return TDesignTable("MainDm", "designs/MainDm.json")
            .Component("CltTcp", &TMainDm::CltTcp)
            .Handler("DataModuleDestroy", &TMainDm::DataModuleDestroy)
            .Handler("CltTcpConnected", &TMainDm::CltTcpConnected)
            .Handler("CltTcpDisconnected", &TMainDm::CltTcpDisconnected);
    }();
    return table;
}
