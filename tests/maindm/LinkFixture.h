// A receiver link talking to a fake receiver on a loopback address of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FakeReceiver.h"
#include "MainDm.h"
#include "MainDmFrame.h"
#include "Scratch.h"

struct TReport {
    TObject* Sender;
    bool Connected;
    bool OnMainThread;
};

// A request frame as the link writes it (heartbeats share the layout).
struct TSentFrame {
    std::int32_t Command;
    std::uint32_t Seq;
    std::uint32_t BodyLen;
    std::uint32_t FilesLen;
    std::vector<std::uint8_t> Body;
    std::vector<std::uint8_t> Files;
};

// Splits what the link wrote into whole request frames; a partial frame at the end is left out.
inline std::vector<TSentFrame> SentFrames(const std::vector<std::uint8_t>& B)
{
    std::vector<TSentFrame> out;
    std::size_t pos = 0;
    while (B.size() - pos >= 16) {
        TSentFrame f;
        f.Command = Frame::GetInt32(&B[pos]);
        f.Seq = static_cast<std::uint32_t>(Frame::GetInt32(&B[pos + 4]));
        f.BodyLen = static_cast<std::uint32_t>(Frame::GetInt32(&B[pos + 8]));
        f.FilesLen = static_cast<std::uint32_t>(Frame::GetInt32(&B[pos + 12]));
        if (B.size() - pos - 16 < std::size_t(f.BodyLen) + f.FilesLen)
            break;
        auto body = B.begin() + static_cast<std::ptrdiff_t>(pos + 16);
        f.Body.assign(body, body + f.BodyLen);
        f.Files.assign(body + f.BodyLen, body + f.BodyLen + f.FilesLen);
        pos += 16 + f.BodyLen + f.FilesLen;
        out.push_back(std::move(f));
    }
    return out;
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FTempRoot.reset();
        FTempRoot = std::make_unique<ScratchTmpDir>("lumora-link-");
        ASSERT_FALSE(FTempRoot->Path().empty());
    }

    void TearDown() override
    {
        if (Dm)
            Free(Dm);
        Receiver.reset();
        FTempRoot.reset();
    }

    // Starts the fake receiver on Address:1235 and a link pointed at it.
    void StartLink(const std::string& Address, bool WithClosure = true)
    {
        Receiver = std::make_unique<TFakeReceiver>(Address);
        Dm = new TMainDm(nullptr);
        if (WithClosure)
            Dm->OnConnectResult = [this](TObject* Sender, bool Connected) {
                Reports.push_back({Sender, Connected, TThread::IsMainThread()});
            };
        Dm->SetReceiverAddress(UTF8ToString(Address));
    }

    std::vector<TSentFrame> Frames(int Connection = -1) { return SentFrames(Receiver->Bytes(Connection)); }

    bool WaitForFrames(std::size_t Count, int TimeoutMs = 5000, int Connection = -1)
    {
        return WaitUntil([&] { return Frames(Connection).size() >= Count; }, TimeoutMs);
    }

    // The receiver answers Seq with an empty LoginRes.
    void Reply(std::uint32_t Seq, std::int32_t Command = Frame::CmdLogin + 1)
    {
        Receiver->Send(Frame::ResponseHeader(Command, Seq, 0, 0, 0));
    }

    TSendRequest* NewRequest(std::int32_t Command, google::protobuf::Message* Req, TStrings* Files,
                             std::function<void()> OnReply = nullptr)
    {
        return new TSendRequest(Command, Req, Files, projection::LoginRes::descriptor(),
                                MakeSendCallback([OnReply](google::protobuf::Message*, projection::STCException*,
                                                           google::protobuf::Message*, TStream*) {
                                    if (OnReply)
                                        OnReply();
                                }));
    }

    std::string TempRoot() const { return FTempRoot->Path(); }

    std::unique_ptr<TFakeReceiver> Receiver;
    TMainDm* Dm = nullptr;
    std::vector<TReport> Reports;

private:
    std::unique_ptr<ScratchTmpDir> FTempRoot;  // the temporary path while a case runs
};
