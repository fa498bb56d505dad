// Frames of the administration protocol over one connection (normally an
// enciphered link, the cipher being the socket's business).
//
// A frame is a 4-byte little-endian payload length n, then n bytes: the
// archive of one object, either plain (its Serialize output; the receiver
// knows the class) or tagged (written with its class identity, so the
// receiver creates the named class). Each frame is a new archive, sent
// with one Send of n + 4 bytes.
//
// Two sets of operations:
//   - the remote control session's (SendObject, SendTaggedObject,
//     ReceiveObject, ReceiveTaggedObject, SendMessage), which handle their
//     failures as the session needs: plain sends and receives log a line
//     through the log hook and go on, a tagged send drops the frame, a
//     tagged receive raises;
//   - raising forms (WriteObject, WriteTaggedObject, ReadObject,
//     ReadTaggedObject) for clients and tools, which must know.
//
// Limits: a plain frame of the session carries at most 16384 bytes ("out of
// sync" beyond); a tagged frame at most 16 MiB. A payload is buffered only
// as its bytes arrive, so an announced length costs no memory by itself.
// The length waits up to 100000 ms, the payload n x 10 + 10000 ms but never
// more than 10 minutes (a 16 MiB frame would otherwise hold a session for
// two days).
//
// Used by one thread at a time (the session's own).
#pragma once

#include "platform/Object.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CLinkTransport;
class X1Socket;

class CFrameChannel {
public:
    static constexpr std::uint32_t kMaxPlainPayload = 16384;
    static constexpr std::uint32_t kMaxTaggedPayload = 16u << 20;
    static constexpr std::uint32_t kLengthTimeoutMs = 100000;
    static constexpr std::uint32_t kMaxPayloadTimeoutMs = 600000;
    static constexpr std::size_t kGrowBy = 1024;
    // The service log kind of the session's error lines.
    static constexpr std::uint32_t kLogKindError = 128;

    // Receives the session's log lines: the service log kind and the text.
    using LogHook = std::function<void(std::uint32_t kind, std::string_view text)>;

    explicit CFrameChannel(X1Socket& socket, LogHook log = {});
    explicit CFrameChannel(CLinkTransport& transport, LogHook log = {});
    ~CFrameChannel();
    CFrameChannel(const CFrameChannel&) = delete;
    CFrameChannel& operator=(const CFrameChannel&) = delete;

    void SetLogHook(LogHook log) { m_log = std::move(log); }

    // --- the remote control session's operations ---------------------------
    // Sends the object as a plain frame; a failure is logged ("Caught
    // CException in CRemoteControlSession::SendObject() - ignoring", or the
    // "unknown exception" line) and the frame dropped.
    void SendObject(const px::Object& object);
    // Sends the object (or null) as a tagged frame; a failure drops the frame.
    void SendTaggedObject(const px::Object* object);
    // Reads a plain frame into the object. Any failure is logged ("Caught
    // CException in CRemoteControlSession::ReceiveObject() - ignoring") and
    // swallowed: the object stays unchanged when the frame was bad, and as
    // far as it got when its form was (CPXRCPMessage loads all or nothing).
    void ReceiveObject(px::Object& object);
    // Reads a tagged frame and returns the object created from it (null for
    // the null tag). The class must be expectedBase or derived from it.
    // Raises X1SocketException (0, "Communications Failure") for a missing,
    // oversized or short frame; archive failures pass on as they are.
    std::unique_ptr<px::Object> ReceiveTaggedObject(const px::RuntimeClass* expectedBase);
    // Sends a frame made beforehand (PlainFrame, TaggedFrame) with the
    // failure handling of SendObject.
    void SendPreparedFrame(const std::vector<std::uint8_t>& frame);
    // SendObject of a CPXRCPMessage with these values.
    void SendMessage(std::uint16_t type, const std::string& param1 = {}, const std::string& param2 = {},
                     const std::string& param3 = {});

    // --- raising forms --------------------------------------------------------
    // X1SocketException for the link, px::Exception of the family otherwise.
    void WriteObject(const px::Object& object);
    void WriteTaggedObject(const px::Object* object);
    // A plain frame of at most limit bytes into the object. Raises
    // X1SocketException (0, ...) with "Communications Failure" (no length),
    // "Communications Failure - out of sync" (above limit), "Memory
    // Allocation Error", "Communications Failure - pad payload length" (short
    // payload); the object's own load failures pass on.
    void ReadObject(px::Object& object, std::uint32_t limit = kMaxPlainPayload);
    std::unique_ptr<px::Object> ReadTaggedObject(const px::RuntimeClass* expectedBase,
                                                 std::uint32_t limit = kMaxTaggedPayload);
    // One frame's payload of at most limit bytes, not yet loaded (the
    // errors of ReadObject). Loading it is the caller's business, so a
    // payload whose archive is bad leaves the stream in step.
    std::vector<std::uint8_t> ReadPayload(std::uint32_t limit);

    // --- frame bytes -------------------------------------------------------------
    static std::vector<std::uint8_t> PlainFrame(const px::Object& object);
    static std::vector<std::uint8_t> TaggedFrame(const px::Object* object);
    // n x 10 + 10000 ms, at most kMaxPayloadTimeoutMs.
    static std::uint32_t PayloadTimeout(std::uint32_t length);

private:
    struct Texts; // the error texts of one kind of receive
    std::vector<std::uint8_t> ReceivePayload(std::uint32_t limit, const Texts& texts);
    void SendFrame(const std::vector<std::uint8_t>& frame);
    void Log(std::string_view text);

    std::unique_ptr<CLinkTransport> m_ownTransport;
    CLinkTransport* m_transport;
    LogHook m_log;
};
