// The receive thread: reads every frame, matches replies to their requests, answers requests
// from the receiver.
#include <google/protobuf/message.h>

#include "KivException.h"
#include "MainDm.h"
#include "MainDmFrame.h"
#include "MainDmThreads.h"
#include "Utils.h"

namespace {

constexpr int DataCheckMs = 5;
constexpr int DownWaitMs = 100;
constexpr int ErrorWaitMs = 200;

google::protobuf::Message* NewMessageOf(const google::protobuf::Descriptor* Type)
{
    return google::protobuf::MessageFactory::generated_factory()->GetPrototype(Type)->New();
}

// The encoded message in a stream of exactly its size; none when it encodes to nothing.
std::unique_ptr<TMemoryStream> EncodeBody(const google::protobuf::Message& Message, std::int32_t& BodyLen)
{
    BodyLen = static_cast<std::int32_t>(Message.ByteSizeLong());
    if (BodyLen <= 0)
        return nullptr;
    auto body = std::make_unique<TMemoryStream>();
    body->SetSize(BodyLen);
    Message.SerializeToArray(body->Memory(), BodyLen);
    body->SetPosition(0);
    return body;
}

}  // namespace

void TMainDm::TRecvThread::Execute()
{
    while (!Terminated()) {
        // Read before FConnected: an error is then never blamed on a connection newer than the
        // one it came from.
        const std::uint64_t connection = FOwner->FConnection;
        try {
            if (FOwner->FConnected)
                FOwner->DoRecv();
            else
                Pause(DownWaitMs);
        } catch (...) {
            FOwner->RecoverFromError(this, connection);
            Pause(ErrorWaitMs);
        }
    }
    DebugLog(u"Recv Exit\n");
}

void TMainDm::DoRecv()
{
    TIdIOHandler* io = CltTcp->IOHandler();
    // Frames already buffered go first; only an empty buffer waits on the socket. The check
    // raises once the receiver has closed the connection, which takes the loop's error path.
    if (io->InputBufferIsEmpty()) {
        io->CheckForDataOnSource(DataCheckMs);
        if (io->InputBufferIsEmpty())
            return;
    }

    std::lock_guard<TCriticalSection> guard(FLock);
    const std::int32_t Command = io->ReadInt32();
    const std::int32_t Seq = io->ReadInt32();
    switch (Frame::ClassifyCommand(Command)) {
    case Frame::TFrameKind::HeartBeat:
        io->ReadInt32();
        io->ReadInt32();
        io->ReadInt32();
        break;
    case Frame::TFrameKind::Request:
        ReadRequest(Command, Seq);
        break;
    case Frame::TFrameKind::Response:
        ReadResponse(Command, Seq);
        break;
    }
}

// Past a length that cannot be trusted there is no finding the next frame: the error path drops
// the connection.
void TMainDm::LengthError()
{
    DebugLog(u"Recv Len Error\n");
    throw Exception(u"Recv Len Error");
}

std::unique_ptr<TStream> TMainDm::ReadAttachment(std::int32_t FilesLen)
{
    if (FilesLen <= 0)
        return nullptr;
    std::unique_ptr<TStream> attachment;
    if (static_cast<std::uint32_t>(FilesLen) < Frame::FileAttachmentThreshold) {
        attachment = std::make_unique<TMemoryStream>();
    } else {
        const UnicodeString name = TempDir + NewGuidString();
        attachment = std::make_unique<TFileStream>(name, fmCreate | fmShareExclusive);
        // Nothing uses the file once its stream is freed: without a name it goes with the
        // stream, and not even a crash leaves it behind. A callback that wants the data copies it.
        DeleteFile(name);
    }
    CltTcp->IOHandler()->ReadStream(attachment.get(), FilesLen);
    attachment->SetPosition(0);
    return attachment;
}

void TMainDm::ReadResponse(std::int32_t Command, std::int32_t Seq)
{
    TIdIOHandler* io = CltTcp->IOHandler();
    const std::int32_t ResultCmd = io->ReadInt32();
    const std::int32_t BodyLen = io->ReadInt32();
    const std::int32_t FilesLen = io->ReadInt32();
    DebugLogFmt(u"Recv %d %d %d %d %d\n", Command, Seq, ResultCmd, BodyLen, FilesLen);
    if (!Frame::LengthsAccepted(BodyLen, FilesLen))
        LengthError();
    TMemoryStream body;
    if (BodyLen > 0)
        io->ReadStream(&body, BodyLen);
    std::unique_ptr<TStream> attachment = ReadAttachment(FilesLen);

    auto it = FPendingMap.find(static_cast<std::uint32_t>(Seq));
    if (it == FPendingMap.end()) {
        DebugLog(u"Unknow Res\n");
        return;
    }
    std::unique_ptr<TSendRequest> request = std::move(it->second);
    FPendingMap.erase(it);
    FPendingCount = FPendingMap.size();

    try {
        if (ResultCmd == Frame::CmdException) {
            auto error = std::make_unique<projection::STCException>();
            error->ParseFromArray(body.Memory(), BodyLen);
            request->Callback->Invoke(request->Req.get(), error.get(), nullptr, nullptr);
        } else {
            std::unique_ptr<google::protobuf::Message> reply(ParseResponse(request.get(), body.Memory(), BodyLen));
            request->Callback->Invoke(request->Req.get(), nullptr, reply.get(), attachment.get());
        }
    } catch (...) {
        DebugLog(u"返回执行错误\n");
    }
}

google::protobuf::Message* TMainDm::ParseResponse(TSendRequest* Request, const void* Data, int Length)
{
    google::protobuf::Message* reply = NewMessageOf(Request->ResType);
    reply->ParseFromArray(Data, Length);
    return reply;
}

void TMainDm::ReadRequest(std::int32_t Command, std::int32_t Seq)
{
    TIdIOHandler* io = CltTcp->IOHandler();
    const std::int32_t BodyLen = io->ReadInt32();
    const std::int32_t FilesLen = io->ReadInt32();
    if (!Frame::LengthsAccepted(BodyLen, FilesLen))
        LengthError();
    TMemoryStream body;
    if (BodyLen > 0)
        io->ReadStream(&body, BodyLen);
    std::unique_ptr<TStream> attachment = ReadAttachment(FilesLen);

    std::unique_ptr<TAnswer> answer;
    try {
        answer = AnswerRequest(Command, body, BodyLen, std::move(attachment));
    } catch (const TKivException& e) {
        answer = FailureAnswer(Command, e.ErrorType);
    } catch (const Exception&) {
        answer = FailureAnswer(Command, projection::SYSTEM);
    }
    if (answer)
        WriteAnswer(Command, Seq, *answer);
}

// Runs the handler and gathers its reply and files; null when it answers nothing.
std::unique_ptr<TMainDm::TAnswer> TMainDm::AnswerRequest(std::int32_t Command, TMemoryStream& Body,
                                                         std::int32_t BodyLen, std::unique_ptr<TStream> Attachment)
{
    google::protobuf::Message* responseOut = nullptr;
    TStrings* filesOut = nullptr;
    try {
        HandleRequest(static_cast<std::uint32_t>(Command), Body.Memory(), BodyLen, Attachment.get(), &responseOut,
                      &filesOut);
    } catch (...) {
        // What a failing handler left behind is not sent, but it is still ours to free.
        delete responseOut;
        delete filesOut;
        throw;
    }
    const std::unique_ptr<google::protobuf::Message> response(responseOut);
    const std::unique_ptr<TStrings> files(filesOut);
    Attachment.reset();
    if (!response && !files)
        return nullptr;

    auto answer = std::make_unique<TAnswer>();
    if (response)
        answer->Body = EncodeBody(*response, answer->BodyLen);
    std::int64_t total = 0;
    for (int i = 0; files && i < files->Count(); ++i) {
        answer->Files.push_back(OpenAttachment(files->Get(i)));
        // A file we cannot send would make FilesLen disagree with the bytes that follow.
        if (!answer->Files.back().File)
            throw Exception(u"Response file cannot be sent: " + files->Get(i));
        total += answer->Files.back().Length;
        if (total > Frame::MaxFilesTotal)
            throw Exception(u"Response files too large for one frame");
        answer->FilesLen = Frame::AddFileSize(answer->FilesLen, answer->Files.back().Length);
    }
    return answer;
}

// The failure kind goes out, its message does not; nor does anything the handler left.
std::unique_ptr<TMainDm::TAnswer> TMainDm::FailureAnswer(std::int32_t Command, int ErrorType)
{
    projection::STCException error;
    error.set_cmd(Command);
    error.set_type(static_cast<projection::ExceptionType>(ErrorType));
    auto answer = std::make_unique<TAnswer>();
    answer->ResultCmd = Frame::CmdException;
    answer->Body = EncodeBody(error, answer->BodyLen);
    return answer;
}

void TMainDm::WriteAnswer(std::int32_t Command, std::int32_t Seq, const TAnswer& Answer)
{
    TIdIOHandler* io = CltTcp->IOHandler();
    io->Write(static_cast<std::int32_t>(static_cast<std::uint32_t>(Command) + 1));
    io->Write(Seq);
    io->Write(Answer.ResultCmd);
    io->Write(Answer.BodyLen);
    io->Write(static_cast<std::int32_t>(Answer.FilesLen));
    if (Answer.Body)
        io->Write(Answer.Body.get());
    WriteAttachments(Answer.Files);
}

void TMainDm::HandleRequest(std::uint32_t Command, const void* Body, int BodyLen, TStream* Attachment,
                            google::protobuf::Message** Response, TStrings** ResponseFiles)
{
    auto it = FHandlerMap.find(Command);
    if (it == FHandlerMap.end()) {
        DebugLogFmt(u"未知的指令 %d", static_cast<int>(Command));
        throw TKivException(Frame::ExceptionUnknow, u"未知的指令");
    }
    std::unique_ptr<google::protobuf::Message> request(NewMessageOf(it->second->ReqType));
    request->ParseFromArray(Body, BodyLen);
    DebugLogFmt(u"指令: %d", static_cast<int>(Command));
    it->second->Handler->Invoke(request.get(), Attachment, Response, ResponseFiles);
}
