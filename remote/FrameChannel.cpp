/*
 * Carries serialized objects over a link as frames: a 4-byte little-endian payload length, then
 * the payload. A plain frame holds just the object's data, and a tagged one is written with the
 * archive's WriteObject, so that the reader can create the object. Sending builds the whole frame
 * in memory first; receiving reads the whole payload before decoding any of it. The Write and Read
 * methods raise on failure, while the Send methods and ReceiveObject wrap them and swallow the
 * exception, logging it except for tagged sends.
 */
#include "remote/FrameChannel.h"

#include "net/LinkTransport.h"
#include "net/X1SocketException.h"
#include "platform/Archive.h"
#include "remote/PXRCPMessage.h"

#include <algorithm>
#include <chrono>
#include <new>

namespace {

// Payloads grow by this much at a time as their bytes arrive.
constexpr std::uint32_t kReceiveChunk = 65536;

// The archive must begin with the four placeholder bytes its callers write, as they are subtracted
// here and then overwritten with the real length. The limit applies to the payload alone.
std::vector<std::uint8_t> Finish(px::Archive& ar)
{
    std::vector<std::uint8_t> frame = ar.TakeBytes();
    std::size_t n = frame.size() - 4;
    // No receiver of ours takes more, and a frame goes out in one Send.
    if (n > CFrameChannel::kMaxTaggedPayload)
        throw X1SocketException(0, "Frame too large to send");
    // Lowest byte first: a payload of 300 bytes (0x12C) gets the prefix 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return frame;
}

} // namespace

// The wording of the four ways a receive can fail, passed in because plain and tagged reads report
// them differently.
struct CFrameChannel::Texts {
    const char* noLength;
    const char* tooLong;
    const char* noMemory;
    const char* shortPayload;
};

// The channel owns the adapter it makes here but not the socket, which must outlive the channel.
CFrameChannel::CFrameChannel(X1Socket& socket, LogHook log)
    : m_ownTransport(std::make_unique<X1SocketTransport>(socket)), m_transport(m_ownTransport.get()),
      m_log(std::move(log))
{
}

// The transport is borrowed: the caller keeps it alive as long as the channel.
CFrameChannel::CFrameChannel(CLinkTransport& transport, LogHook log) : m_transport(&transport), m_log(std::move(log))
{
}

CFrameChannel::~CFrameChannel() = default;

std::uint32_t CFrameChannel::PayloadTimeout(std::uint32_t length)
{
    // Ten milliseconds a byte on top of ten seconds: 1000 bytes give 20000 ms before the cap. The
    // sum is done in 64 bits because a length of 500,000,000 would already overflow 32.
    std::uint64_t t = std::uint64_t(length) * 10 + 10000;
    return t > kMaxPayloadTimeoutMs ? kMaxPayloadTimeoutMs : static_cast<std::uint32_t>(t);
}

std::vector<std::uint8_t> CFrameChannel::PlainFrame(const px::Object& object)
{
    px::Archive ar(kGrowBy);
    ar.WriteUInt32(0); // the length, filled in when known
    // Storing does not change the object (Serialize is one function for both ways).
    const_cast<px::Object&>(object).Serialize(ar);
    return Finish(ar);
}

std::vector<std::uint8_t> CFrameChannel::TaggedFrame(const px::Object* object)
{
    px::Archive ar(kGrowBy);
    ar.WriteUInt32(0);
    ar.WriteObject(object);
    return Finish(ar);
}

void CFrameChannel::SendFrame(const std::vector<std::uint8_t>& frame)
{
    m_transport->Send(frame.data(), static_cast<int>(frame.size()));
}

void CFrameChannel::Log(std::string_view text)
{
    if (m_log)
        m_log(kLogKindError, text);
}

std::vector<std::uint8_t> CFrameChannel::ReceivePayload(std::uint32_t limit, const Texts& texts)
{
    std::uint8_t header[4];
    if (m_transport->ReceiveFixed(header, 4, kLengthTimeoutMs) < 4)
        throw X1SocketException(0, texts.noLength);
    std::uint32_t n = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 | std::uint32_t(header[2]) << 16 |
                      std::uint32_t(header[3]) << 24;
    // Tested before any payload memory is taken. The payload stays unread on the link, so after
    // this exception the next read would not start at a frame boundary.
    if (n > limit)
        throw X1SocketException(0, texts.tooLong);

    // One time-out for the whole payload, however many pieces it comes in.
    using Clock = std::chrono::steady_clock;
    const std::uint32_t timeout = PayloadTimeout(n);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    std::vector<std::uint8_t> payload;
    // A payload of 150000 bytes is read as 65536, 65536 and 18928. Growing in pieces means a large
    // announced length costs memory only as its bytes really arrive. Length 0 skips the loop and
    // gives an empty payload.
    while (payload.size() < n) {
        std::size_t at = payload.size();
        std::uint32_t chunk = std::min<std::uint32_t>(kReceiveChunk, n - static_cast<std::uint32_t>(at));
        try {
            payload.resize(at + chunk);
        } catch (const std::bad_alloc&) {
            throw X1SocketException(0, texts.noMemory);
        }
        std::uint32_t wait = timeout;
        // The first piece may use the whole time-out, later ones only what is left of it. Rounding
        // up keeps a last fraction of a millisecond from becoming 0, and a deadline already passed
        // gives 0 instead of a negative number turned into a huge wait.
        if (at > 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<std::uint32_t>(std::min<long long>(left, timeout)) : 0;
        }
        int got = m_transport->ReceiveFixed(payload.data() + at, static_cast<int>(chunk), wait);
        if (got < static_cast<int>(chunk))
            throw X1SocketException(0, texts.shortPayload);
    }
    return payload;
}

void CFrameChannel::WriteObject(const px::Object& object) { SendFrame(PlainFrame(object)); }

void CFrameChannel::WriteTaggedObject(const px::Object* object) { SendFrame(TaggedFrame(object)); }

std::vector<std::uint8_t> CFrameChannel::ReadPayload(std::uint32_t limit)
{
    static const Texts texts{"Communications Failure", "Communications Failure - out of sync",
                             "Memory Allocation Error", "Communications Failure - pad payload length"};
    return ReceivePayload(limit, texts);
}

// The frame is off the link before Serialize runs, so an object that fails to load still leaves
// the link at the start of the next frame.
void CFrameChannel::ReadObject(px::Object& object, std::uint32_t limit)
{
    std::vector<std::uint8_t> payload = ReadPayload(limit);
    px::Archive ar = px::Archive::ForLoading(payload.data(), payload.size());
    object.Serialize(ar);
}

std::unique_ptr<px::Object> CFrameChannel::ReadTaggedObject(const px::RuntimeClass* expectedBase,
                                                            std::uint32_t limit)
{
    static const Texts texts{"Communications Failure", "Communications Failure", "Memory Allocation Error",
                             "Communications Failure"};
    std::vector<std::uint8_t> payload = ReceivePayload(limit, texts);
    px::Archive ar = px::Archive::ForLoading(payload.data(), payload.size());
    return std::unique_ptr<px::Object>(ar.ReadObject(expectedBase));
}

// For callers that must not be interrupted by a failed send: they get no result, and the log line
// is the only sign.
void CFrameChannel::SendObject(const px::Object& object)
{
    try {
        WriteObject(object);
    } catch (const px::Exception&) {
        Log("Caught CException in CRemoteControlSession::SendObject() - ignoring");
    } catch (...) {
        Log("Caught unknown exception in CRemoteControlSession::SendObject() - ignoring");
    }
}

// Takes a frame complete with its length prefix, as PlainFrame and TaggedFrame return it, so one
// built frame can be sent on several channels without serializing again.
void CFrameChannel::SendPreparedFrame(const std::vector<std::uint8_t>& frame)
{
    try {
        SendFrame(frame);
    } catch (const px::Exception&) {
        Log("Caught CException in CRemoteControlSession::SendObject() - ignoring");
    } catch (...) {
        Log("Caught unknown exception in CRemoteControlSession::SendObject() - ignoring");
    }
}

void CFrameChannel::SendTaggedObject(const px::Object* object)
{
    try {
        WriteTaggedObject(object);
    } catch (...) {
        // Dropped without a word; a broken connection ends the session
        // through its close notification.
    }
}

// After a failure the object may be unchanged or partly loaded, and the caller isn't told.
void CFrameChannel::ReceiveObject(px::Object& object)
{
    try {
        ReadObject(object, kMaxPlainPayload);
    } catch (const px::Exception&) {
        Log("Caught CException in CRemoteControlSession::ReceiveObject() - ignoring");
    } catch (...) {
        Log("Caught unknown exception in CRemoteControlSession::ReceiveObject() - ignoring");
    }
}

// Unlike ReceiveObject, this lets exceptions through to the caller.
std::unique_ptr<px::Object> CFrameChannel::ReceiveTaggedObject(const px::RuntimeClass* expectedBase)
{
    return ReadTaggedObject(expectedBase, kMaxTaggedPayload);
}

// Goes through SendObject, so a failed send is logged and not raised.
void CFrameChannel::SendMessage(std::uint16_t type, const std::string& param1, const std::string& param2,
                                const std::string& param3)
{
    CPXRCPMessage message(type, param1, param2, param3);
    SendObject(message);
}
