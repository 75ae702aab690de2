/*
 * Asks the kernel's nl80211 generic-netlink family for the SSID of one interface, with wireless
 * extensions as the fallback. QueryNl80211Ssid turns the name into an index and opens a netlink
 * socket with a receive time-out. It sends one GET_INTERFACE request and drives nl_recvmsgs with
 * callbacks that all write into a Reply on its stack. OnValid stores the parsed SSID, while OnAck
 * and OnError mark the reply done and stop the read.
 */
#include "WirelessQuery.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>

namespace osmarin {
namespace {

struct Reply {
    std::string Ssid;
    bool Done = false;
};

int OnValid(nl_msg* Msg, void* Arg)
{
    // Each valid message overwrites Ssid, so with several the last one wins, and one without an
    // SSID attribute sets it back to "".
    static_cast<Reply*>(Arg)->Ssid = SsidFromInterfaceReply(Msg);
    return NL_OK;
}

int OnAck(nl_msg*, void* Arg)
{
    static_cast<Reply*>(Arg)->Done = true;
    return NL_STOP;
}

int OnError(sockaddr_nl*, nlmsgerr*, void* Arg)
{
    static_cast<Reply*>(Arg)->Done = true;
    return NL_STOP;
}

} // namespace

std::string SsidFromInterfaceReply(nl_msg* Msg)
{
    nlattr* attrs[NL80211_ATTR_MAX + 1] = {};
    // The attrs array is zeroed, so an attribute the reply lacks stays null and the check after
    // the parse catches it.
    if (genlmsg_parse(nlmsg_hdr(Msg), 0, attrs, NL80211_ATTR_MAX, nullptr) != 0 || !attrs[NL80211_ATTR_SSID])
        return {};
    const nlattr* ssid = attrs[NL80211_ATTR_SSID];
    // The length comes from the attribute rather than from a terminator, so SSID bytes after a
    // zero byte are kept.
    return std::string(static_cast<const char*>(nla_data(ssid)), static_cast<std::size_t>(nla_len(ssid)));
}

std::string QueryNl80211Ssid(const std::string& InterfaceName)
{
    // if_nametoindex needs a terminated name shorter than IF_NAMESIZE; no longer name can name an
    // interface.
    if (InterfaceName.empty() || InterfaceName.size() >= IF_NAMESIZE)
        return {};
    const unsigned index = if_nametoindex(InterfaceName.c_str());
    if (index == 0)
        return {};

    std::unique_ptr<nl_sock, void (*)(nl_sock*)> sock(nl_socket_alloc(), nl_socket_free);
    if (!sock || genl_connect(sock.get()) < 0)
        return {};
    // With kKernelReplyTimeoutMs at 200 this is {0, 200000}: zero seconds and 200000 microseconds
    // per read.
    timeval limit{0, kKernelReplyTimeoutMs * 1000};
    if (setsockopt(nl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
        return {};
    const int family = genl_ctrl_resolve(sock.get(), "nl80211");
    if (family < 0)
        return {};

    std::unique_ptr<nl_msg, void (*)(nl_msg*)> msg(nlmsg_alloc(), nlmsg_free);
    if (!msg || !genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, 0, NL80211_CMD_GET_INTERFACE, 0)
        || nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, index) < 0)
        return {};

    Reply reply;
    std::unique_ptr<nl_cb, void (*)(nl_cb*)> cb(nl_cb_alloc(NL_CB_DEFAULT), nl_cb_put);
    if (!cb)
        return {};
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, OnValid, &reply);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, OnAck, &reply);
    // An error reply ends the loop the same way an acknowledgement does, leaving Ssid as the valid
    // callback left it, usually "".
    nl_cb_err(cb.get(), NL_CB_CUSTOM, OnError, &reply);
    if (nl_send_auto(sock.get(), msg.get()) < 0)
        return {};

    // The answer is one message and the acknowledgement; a few reads at most, each bounded by
    // the receive time-out.
    for (int reads = 0; reads < 4 && !reply.Done; ++reads)
        if (nl_recvmsgs(sock.get(), cb.get()) < 0)
            break;
    // This is "" when neither a valid message nor any reply arrived before the time-out or the
    // four-read cap.
    return reply.Ssid;
}

std::string QueryKernelSsid(const std::string& InterfaceName)
{
    std::string ssid = QueryNl80211Ssid(InterfaceName);
    if (ssid.empty())
        ssid = QueryWextSsid(InterfaceName);
    return ssid;
}

} // namespace osmarin
