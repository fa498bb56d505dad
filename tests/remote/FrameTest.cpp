// Administration frames: their bytes, the limits and error texts of the
// session's receives (over a memory transport), and messages and
// configuration objects over an enciphered loopback link, between threads
// and between two processes.

#include "remote/AdminClient.h"
#include "remote/FrameChannel.h"
#include "remote/PXDataObject.h"
#include "remote/PXRCPMessage.h"

#include "net/LinkAccountLookup.h"
#include "net/X1Socket.h"
#include "platform/Archive.h"
#include "platform/Collections.h"
#include "policy/GroupMemberDatabase.h"

#include "support/ChildProcess.h"
#include "support/MachineEnvironment.h"
#include "support/MemoryTransport.h"
#include "support/TestThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Being initialised at namespace scope, this runs before main and so before the first test body.
const bool g_machine = UseProgramMachine();

// Both lines are compared whole, so a changed letter in the logged text fails the tests. They name
// CRemoteControlSession although the channel under test is CFrameChannel.
const char* const kReceiveIgnoring = "Caught CException in CRemoteControlSession::ReceiveObject() - ignoring";
const char* const kSendIgnoring = "Caught CException in CRemoteControlSession::SendObject() - ignoring";

// Builds the four-byte prefix by hand, lowest byte first, so that the tests do not lean on the
// channel's own writer: 307 is 0x133 and gives 33 01 00 00.
Bytes Length(std::uint32_t n)
{
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
}

// A channel over memory with its log lines collected.
struct MemoryChannel {
    // The transport has to stay declared above the channel, which is constructed from it. The log
    // callback captures this, so pass the struct by reference and do not copy or move it.
    MemoryTransport transport;
    std::vector<std::pair<std::uint32_t, std::string>> log;
    CFrameChannel channel{transport, [this](std::uint32_t kind, std::string_view text) {
                              log.emplace_back(kind, std::string(text));
                          }};
};

// The raising receive's error text (code 0), or "" when it loaded.
std::string ReadError(MemoryChannel& m, px::Object& object)
{
    // Only a socket exception is turned into text. Anything else leaves this function and fails
    // the calling test.
    try {
        m.channel.ReadObject(object);
    } catch (const X1SocketException& e) {
        EXPECT_EQ(e.GetCode(), 0);
        return e.GetText();
    }
    return "";
}

// A value that none of the test frames carries. An object still equal to it after a failed receive
// was not touched, not even in one field.
CPXRCPMessage Marker() { return CPXRCPMessage(77, "before", "", ""); }

} // namespace

// ---- frame bytes ---------------------------------------------------------------------------

TEST(FrameBytes, MessageTwentyTwoForBob)
{
    // The prefix 8 counts what follows it: two bytes for type 22 (0x16, low byte first), a length
    // byte 3 with "Bob", and one zero length byte for each of the two empty texts.
    EXPECT_EQ(CFrameChannel::PlainFrame(CPXRCPMessage(22, "Bob")),
              (Bytes{0x08, 0x00, 0x00, 0x00, 0x16, 0x00, 0x03, 0x42, 0x6F, 0x62, 0x00, 0x00}));
}

TEST(FrameBytes, TextOfThreeHundredCharactersTakesTheLongForm)
{
    // A length of 300 does not fit in one byte, so it is written as 0xFF followed by two bytes,
    // low byte first: 300 is 0x012C, hence FF 2C 01.
    Bytes frame = CFrameChannel::PlainFrame(CPXRCPMessage(1, std::string(300, 'x')));
    // Prefix 4, type 2, long text length 3, the 300 characters, and one byte for each of the two
    // empty texts. Without the prefix that is 307.
    ASSERT_EQ(frame.size(), 4u + 2 + 3 + 300 + 1 + 1);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), Length(307));
    EXPECT_EQ(Bytes(frame.begin() + 6, frame.begin() + 9), (Bytes{0xFF, 0x2C, 0x01}));
    EXPECT_TRUE(std::all_of(frame.begin() + 9, frame.begin() + 309, [](std::uint8_t c) { return c == 'x'; }));
}

TEST(FrameBytes, TaggedFrameWritesAClassNameOnce)
{
    // A list of two objects of one class: list class 1, list 2, element
    // class 3, first element 4; the second element refers to class 3.
    px::ObList list;
    list.AddTail(new CPXRCPMessage(32, "WWW"));
    list.AddTail(new CPXRCPMessage(32, "SOCKS"));
    Bytes frame = CFrameChannel::TaggedFrame(&list);
    std::string s(frame.begin(), frame.end());
    const std::string name = "CPXRCPMessage";
    std::size_t first = s.find(name);
    ASSERT_NE(first, std::string::npos);
    // A second copy of the name would mean that the writer did not remember the class of the first
    // element.
    EXPECT_EQ(s.find(name, first + 1), std::string::npos);
    // After the first element (32, "WWW", "", ""): 0x8003.
    std::size_t second = first + name.size() + 2 + 4 + 1 + 1;
    // Guards the two indexed reads below. The offset skips the 13 letters of the name, 2 bytes of
    // type, 4 for "WWW" with its length byte and 1 for each empty text, which is first + 21.
    ASSERT_LT(second + 1, frame.size());
    // The tag is stored low byte first. Its high bit marks a reference to a class already written,
    // and the remaining bits give that class's number, 3.
    EXPECT_EQ(frame[second], 0x03);
    EXPECT_EQ(frame[second + 1], 0x80);
    // The prefix leaves out its own four bytes, in the tagged form as in the plain one.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), Length(static_cast<std::uint32_t>(frame.size() - 4)));

    MemoryChannel m;
    m.transport.Append(frame);
    std::unique_ptr<px::Object> back = m.channel.ReceiveTaggedObject(PX_RUNTIME_CLASS(px::ObList));
    auto* loaded = px::DynamicCast<px::ObList>(back.get());
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->GetCount(), 2u);
    // The second element is the one to look at, since it can only be rebuilt by resolving the
    // reference back to the class.
    EXPECT_EQ(static_cast<CPXRCPMessage*>(loaded->GetAt(1))->m_Param1, "SOCKS");
}

// ---- the session's receives -------------------------------------------------------------------

TEST(FrameReceive, PlainFrameOfAtMost16384Bytes)
{
    // A message whose frame payload is exactly 16384 bytes.
    CPXRCPMessage big(10, std::string(16384 - 2 - 3 - 2, 'p'));
    Bytes frame = CFrameChannel::PlainFrame(big);
    // The text is 16377 characters long, so the payload is 2 + 3 + 16377 + 1 + 1 = 16384, the
    // largest length that is accepted.
    ASSERT_EQ(frame.size(), 4u + 16384);
    MemoryChannel ok;
    ok.transport.Append(frame);
    CPXRCPMessage got;
    ok.channel.ReceiveObject(got);
    EXPECT_TRUE(ok.log.empty());
    EXPECT_EQ(got, big);
    // One frame takes two waits: a fixed one for the prefix, then one that grows with the
    // announced length, here 16384 * 10 + 10000 = 173840.
    EXPECT_EQ(ok.transport.timeouts, (std::vector<std::uint32_t>{100000, 16384 * 10 + 10000}));

    MemoryChannel over;
    over.transport.Append(Length(16385));
    // The payload is supplied in full, so the refusal can only come from the announced length and
    // not from missing data.
    over.transport.Append(Bytes(16385, 0));
    CPXRCPMessage unchanged = Marker();
    over.channel.ReceiveObject(unchanged);
    EXPECT_EQ(unchanged, Marker());
    ASSERT_EQ(over.log.size(), 1u);
    EXPECT_EQ(over.log[0].first, 128u);
    EXPECT_EQ(over.log[0].second, kReceiveIgnoring);
    // Only the prefix has been consumed, so the length is checked before any of the payload is
    // read.
    EXPECT_EQ(over.transport.position, 4u) << "read on after refusing the length";
}

TEST(FrameReceive, ErrorTextsOfEachStep)
{
    // The texts tell the steps apart: a prefix that does not arrive whole, a prefix announcing too
    // much, and a payload shorter than announced. The last case promises 8 bytes and delivers 3.
    struct Case {
        const char* name;
        Bytes input;
        const char* text;
    } cases[] = {
        {"nothing", {}, "Communications Failure"},
        {"closed after two bytes of the length", {0x08, 0x00}, "Communications Failure"},
        {"16385 bytes announced", Length(16385), "Communications Failure - out of sync"},
        {"length beyond any limit", Length(0xFFFFFFFF), "Communications Failure - out of sync"},
        {"payload cut short", {0x08, 0x00, 0x00, 0x00, 0x16, 0x00, 0x03}, "Communications Failure - pad payload length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryChannel m;
        // The input is copied, not moved, because the same bytes are needed again for the second
        // channel below.
        m.transport.input = c.input;
        CPXRCPMessage message = Marker();
        EXPECT_EQ(ReadError(m, message), c.text);
        EXPECT_EQ(message, Marker());

        // The session's form logs and carries on with the object unchanged.
        MemoryChannel s;
        // A fresh channel is needed here, as the first one has already consumed its input.
        s.transport.input = c.input;
        s.channel.ReceiveObject(message);
        EXPECT_EQ(message, Marker());
        ASSERT_EQ(s.log.size(), 1u);
        EXPECT_EQ(s.log[0].second, kReceiveIgnoring);
    }
}

TEST(FrameReceive, MalformedMessageKeepsWhatItHeld)
{
    // A complete frame whose payload ends inside Param2.
    Bytes payload{0x0B, 0x00, 0x03, 'a', 'b', 'c', 0x05, 'd'};
    // The frame itself is sound: the prefix says 8 and 8 bytes follow. The failure comes while
    // loading, where the second text announces 5 characters and only 'd' is left.
    MemoryChannel m;
    m.transport.Append(Length(static_cast<std::uint32_t>(payload.size())));
    m.transport.Append(payload);
    CPXRCPMessage message = Marker();
    m.channel.ReceiveObject(message);
    // The type 11 and the text "abc" were readable before the failure, yet neither shows up in the
    // object. A load takes effect as a whole or not at all.
    EXPECT_EQ(message, Marker());
    ASSERT_EQ(m.log.size(), 1u);
    EXPECT_EQ(m.log[0].second, kReceiveIgnoring);
    // And the frame after it is read as usual.
    m.transport.Append(CFrameChannel::PlainFrame(CPXRCPMessage(5)));
    // This works because the whole payload was taken off the transport before it was parsed, so
    // the next read starts at a prefix again.
    m.channel.ReceiveObject(message);
    EXPECT_EQ(message, CPXRCPMessage(5));
}

TEST(FrameReceive, TaggedFrameLimitsAndClass)
{
    // Reduces each outcome to one string: the socket error's text, "archive" with the cause
    // number, or "" for success. The tagged receive raises its errors to the caller, where
    // ReceiveObject logs them and returns.
    auto tagged = [](Bytes input, const px::RuntimeClass* base) -> std::string {
        MemoryChannel m;
        m.transport.input = std::move(input);
        try {
            m.channel.ReceiveTaggedObject(base);
        } catch (const X1SocketException& e) {
            EXPECT_EQ(e.GetCode(), 0);
            return e.GetText();
        } catch (const px::ArchiveException& e) {
            return "archive " + std::to_string(e.GetCause());
        }
        return "";
    };
    const px::RuntimeClass* data = PX_RUNTIME_CLASS(CPXDataObject);
    EXPECT_EQ(tagged({}, data), "Communications Failure");
    EXPECT_EQ(tagged({1, 0}, data), "Communications Failure");
    // The tagged form has a far higher limit, 16 MiB, and one byte more is refused. The text is
    // the bare one in each of these cases, without the "out of sync" ending of the plain form.
    EXPECT_EQ(tagged(Length((16u << 20) + 1), data), "Communications Failure");
    EXPECT_EQ(tagged(Length(0xFFFFFFFF), data), "Communications Failure");
    // 16 MiB announced is taken, but only three bytes came.
    Bytes cut = Length(16u << 20);
    cut.insert(cut.end(), {1, 2, 3});
    EXPECT_EQ(tagged(cut, data), "Communications Failure");
    // A message where a data object was expected.
    CPXRCPMessage message(3);
    // The frame is well formed, and it is the class named in it that does not match the expected
    // base. That surfaces as an archive exception, not as a communications failure.
    EXPECT_EQ(tagged(CFrameChannel::TaggedFrame(&message), data),
              "archive " + std::to_string(px::ArchiveException::badClass));
}

TEST(FrameReceive, TaggedPayloadWaitsByItsLength)
{
    CPXDataObject value;
    value.SetText(std::string(5000, 't'));
    MemoryChannel m;
    m.transport.Append(CFrameChannel::TaggedFrame(&value));
    std::unique_ptr<px::Object> back = m.channel.ReceiveTaggedObject(PX_RUNTIME_CLASS(CPXDataObject));
    ASSERT_NE(px::DynamicCast<CPXDataObject>(back.get()), nullptr);
    // The assertion above has to come first, since this line dereferences the pointer and casts it
    // without a check.
    EXPECT_TRUE(static_cast<CPXDataObject&>(*back).SameFields(value));
    std::uint32_t n = static_cast<std::uint32_t>(m.transport.input.size() - 4);
    // The payload wait follows the same rule as in the plain form: n is the input without its four
    // prefix bytes, and the wait is ten times n plus 10000.
    EXPECT_EQ(m.transport.timeouts, (std::vector<std::uint32_t>{100000, n * 10 + 10000}));
}

// ---- the session's sends --------------------------------------------------------------------------

TEST(FrameSend, OneSendPerFrameAndFailuresLogged)
{
    MemoryChannel m;
    m.channel.SendMessage(3);
    // Prefix and payload leave in a single send. Splitting them would raise this count even though
    // the bytes stayed the same.
    EXPECT_EQ(m.transport.sends, 1);
    EXPECT_EQ(m.transport.output, CFrameChannel::PlainFrame(CPXRCPMessage(3)));
    CPXDataObject value;
    value.SetUnsigned(7);
    m.channel.SendTaggedObject(&value);
    EXPECT_EQ(m.transport.sends, 2);
    EXPECT_TRUE(m.log.empty());

    // From here on the three ways of sending differ: SendMessage logs the failure,
    // SendTaggedObject drops it silently, and WriteObject raises it.
    m.transport.failSends = true;
    m.channel.SendMessage(4, "Internal server error");
    ASSERT_EQ(m.log.size(), 1u);
    EXPECT_EQ(m.log[0].first, 128u);
    EXPECT_EQ(m.log[0].second, kSendIgnoring);
    m.channel.SendTaggedObject(&value); // dropped without a word
    EXPECT_EQ(m.log.size(), 1u);
    EXPECT_THROW(m.channel.WriteObject(value), X1SocketException);
}

TEST(FrameSend, FailuresOutsideTheExceptionFamilyHaveTheirOwnLines)
{
    // An object whose archive form fails with something other than a
    // platform exception, both ways.
    struct Failing : px::Object {
        // The same method serves storing and loading, so one override makes both directions fail.
        // A std::runtime_error is outside the px::Exception family and therefore takes the
        // "unknown exception" line.
        void Serialize(px::Archive&) override { throw std::runtime_error("not ours"); }
    } failing;
    MemoryChannel m;
    m.channel.SendObject(failing);
    // The object is serialized before anything is sent, so a failure there leaves no partial frame
    // on the link.
    EXPECT_EQ(m.transport.sends, 0);
    // A valid frame is supplied so that the receive gets as far as Serialize. With an empty
    // transport it would fail earlier and log the other line.
    m.transport.Append(CFrameChannel::PlainFrame(CPXRCPMessage(5)));
    m.channel.ReceiveObject(failing);
    ASSERT_EQ(m.log.size(), 2u);
    EXPECT_EQ(m.log[0], std::make_pair(128u, std::string("Caught unknown exception in "
                                                          "CRemoteControlSession::SendObject() - ignoring")));
    EXPECT_EQ(m.log[1], std::make_pair(128u, std::string("Caught unknown exception in "
                                                          "CRemoteControlSession::ReceiveObject() - ignoring")));

    // The family's line on the receive side has the same kind.
    MemoryChannel r;
    CPXRCPMessage message = Marker();
    // Nothing was appended to this transport, so reading the prefix fails with an exception of the
    // family.
    r.channel.ReceiveObject(message);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0], std::make_pair(128u, std::string(kReceiveIgnoring)));
}

// ---- over an enciphered link ------------------------------------------------------------------------

namespace {

// The engine's end: accepts one connection, logs it in against the account
// database and hands the channel to the test's body.
class LinkServer {
public:
    // Binding to port 0 lets the system choose a free port, which is read back for the clients to
    // connect to. The listener is made on the server thread, where it is also used and released.
    LinkServer()
    {
        thread.SetRecording(false);
        thread.Call([&] {
            listener = std::make_unique<X1Socket>();
            listener->Create(X1Socket::kStream);
            listener->Bind(0, "127.0.0.1");
            listener->Listen(4);
            port = listener->GetLocalPort();
        });
    }
    ~LinkServer()
    {
        // Destroying a std::thread that is still joinable ends the program, so this join also
        // covers a test that returns early from a failed assertion. It comes before the resets
        // because the worker's task uses the same members.
        if (worker.joinable())
            worker.join();
        // The channel was constructed over the socket, so it goes first.
        thread.Call([&] {
            channel.reset();
            socket.reset();
            listener.reset();
        });
    }

    // Runs on the server thread: accept, handshake, then body.
    void Start(std::function<void(CFrameChannel&)> body)
    {
        // The worker lets Start return at once, leaving the test's own thread free to act as the
        // client. The body is captured by value because the parameter is gone by the time it runs.
        // Call Start once per server: assigning over a thread that is still joinable ends the
        // program.
        worker = std::thread([this, body] {
            thread.Call([&] {
                socket = std::make_unique<X1Socket>();
                socket->Attach(listener->Accept());
                socket->SetLinkParameters(2, false, 0, "", "");
                try {
                    // A refused login raises here, so no channel is made and the body does not
                    // run. The message ends up in error instead.
                    socket->ServerHandshake();
                    user = socket->GetLinkUserName();
                    channel = std::make_unique<CFrameChannel>(
                        *socket, [this](std::uint32_t, std::string_view text) { log.emplace_back(text); });
                    body(*channel);
                } catch (const px::Exception& e) {
                    error = e.GetErrorMessage();
                }
            });
        });
    }
    void Wait()
    {
        // Call this before reading user, error, log or anything the body writes. The check lets
        // the destructor run after it without joining a second time.
        if (worker.joinable())
            worker.join();
    }

    // Declared first and so destroyed last, after the members that are used on it.
    TestThread thread;
    std::unique_ptr<X1Socket> listener, socket;
    std::unique_ptr<CFrameChannel> channel;
    std::uint16_t port = 0;
    std::thread worker;
    std::string user, error;
    std::vector<std::string> log;
};

class FrameLink : public ::testing::Test {
protected:
    // The handshake finds the accounts through a registered pointer to a member of this fixture.
    // TearDown clears it before the fixture goes, so that it does not dangle into the next test.
    void SetUp() override
    {
        database.Add(std::make_unique<CUser>("bob", "Bob", "secret", ""));
        SetUserDatabase(&database);
    }
    void TearDown() override { SetUserDatabase(nullptr); }
    CGroupMemberDatabase database;
};

} // namespace

TEST_F(FrameLink, MessagesAndObjectsTravelBothWays)
{
    LinkServer server;
    CPXRCPMessage command;
    std::unique_ptr<CPXDataObject> uploaded;
    // The steps of this body and of the client below mirror each other one for one. Adding,
    // removing or swapping a send on one side needs the same change on the other, or a receive
    // meets the wrong frame.
    server.Start([&](CFrameChannel& channel) {
        channel.ReceiveObject(command);
        channel.SendMessage(1);
        auto user = std::make_unique<CUser>("carol", "Carol", "pw", "A user");
        user->m_TimeOnLine = 3600;
        // The same user goes out in both forms. The plain frame holds only fields, so the client
        // must supply a CUser to fill; the tagged one names its class, so the client gets a newly
        // made object.
        channel.SendObject(*user);
        channel.SendTaggedObject(user.get());
        CPXDataObject value;
        value.SetDouble(2.5);
        channel.SendTaggedObject(&value);
        std::unique_ptr<px::Object> got = channel.ReceiveTaggedObject(PX_RUNTIME_CLASS(CPXDataObject));
        // The receive has already checked the class against CPXDataObject, so the cast needs no
        // test of its own. Ownership passes from the base pointer to the typed one.
        uploaded.reset(static_cast<CPXDataObject*>(got.release()));
        channel.SendMessage(3);
    });

    CAdminClient client;
    try {
    client.Connect("127.0.0.1", server.port, "bob", "secret");
    EXPECT_TRUE(client.Socket().IsCipherOn());
    client.SendMessage(21, "carol", "", "");
    EXPECT_EQ(client.ReceiveMessage(), CPXRCPMessage(1));
    CUser plain;
    client.ReceiveObject(plain);
    EXPECT_EQ(plain.m_Name, "carol");
    EXPECT_EQ(plain.m_Password, "pw");
    EXPECT_EQ(plain.m_TimeOnLine, 3600u);
    std::unique_ptr<CUser> tagged = client.ReceiveTagged<CUser>();
    ASSERT_NE(tagged, nullptr);
    EXPECT_EQ(tagged->m_RealName, "Carol");
    std::unique_ptr<CPXDataObject> value = client.ReceiveTagged<CPXDataObject>();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetDataType(), CPXDataObject::kDouble);
    // 2.5 is exact in binary, so comparing for equality is sound here.
    EXPECT_EQ(value->GetDouble(), 2.5);
    CPXDataObject up;
    up.SetText("uploaded");
    client.SendTaggedObject(&up);
    EXPECT_EQ(client.ReceiveMessage(), CPXRCPMessage(3));
    } catch (const px::Exception& e) {
        ADD_FAILURE() << "client: " << e.GetErrorMessage();
        // Closing the connection ends a receive that the server may still be waiting in, so that
        // Wait below can return.
        client.Close();
    }
    server.Wait();

    EXPECT_EQ(server.error, "");
    EXPECT_EQ(server.user, "bob");
    EXPECT_EQ(command, CPXRCPMessage(21, "carol", "", ""));
    ASSERT_NE(uploaded, nullptr);
    EXPECT_EQ(uploaded->GetText(), "uploaded");
    // An empty log matters because the session's receives swallow their errors: a failed one would
    // otherwise show only as an unchanged object.
    EXPECT_TRUE(server.log.empty());
}

TEST_F(FrameLink, RefusedLoginReachesTheClient)
{
    LinkServer server;
    // The body may be empty, since the handshake raises before it would be called.
    server.Start([](CFrameChannel&) {});
    CAdminClient client;
    try {
        client.Connect("127.0.0.1", server.port, "bob", "wrong");
        FAIL() << "logged in";
    } catch (const X1SocketException& e) {
        EXPECT_EQ(e.GetCode(), 108);
    }
    server.Wait();
    EXPECT_EQ(server.error, "User bob failed password");
    EXPECT_FALSE(client.IsConnected());
    // After the refusal the client has no connection, and sending on it raises instead of being
    // silently ignored.
    EXPECT_THROW(client.SendMessage(10), X1SocketException);
}

TEST_F(FrameLink, ConnectionClosedInsideTheLengthLeavesTheObjectUnchanged)
{
    LinkServer server;
    CPXRCPMessage command = Marker();
    server.Start([&](CFrameChannel& channel) { channel.ReceiveObject(command); });
    CAdminClient client;
    client.Connect("127.0.0.1", server.port, "bob", "secret");
    // Two enciphered bytes of a length, then the end of the connection.
    std::uint8_t half[2] = {8, 0};
    // This goes to the socket directly, below the framing, because the channel's sends would write
    // a whole frame. The bytes 8, 0 are the first half of the prefix for a length of 8.
    client.Socket().Send(half, 2);
    client.Close();
    server.Wait();
    // The error stays empty because ReceiveObject caught the failure itself. The only trace is the
    // line in the log.
    EXPECT_EQ(server.error, "");
    EXPECT_EQ(command, Marker());
    EXPECT_EQ(server.log, (std::vector<std::string>{kReceiveIgnoring}));
}

// ---- two processes -----------------------------------------------------------------------------------

// The client half of TwoProcessesLogInAndExchangeFrames, run in a child
// process of this test program.
TEST(AdminClientProcess, DISABLED_Child)
{
    const char* port = std::getenv("PONTRIX_TEST_ADMIN_PORT");
    if (port == nullptr)
        GTEST_SKIP() << "run by TwoProcessesLogInAndExchangeFrames";
    CAdminClient client;
    client.Connect("127.0.0.1", static_cast<std::uint16_t>(std::atoi(port)), "bob", "secret");
    client.SendMessage(60, "ping", "from", "child");
    CPXRCPMessage reply = client.ReceiveMessage();
    ASSERT_EQ(reply, CPXRCPMessage(1, "pong"));
    std::unique_ptr<CPXDataObject> value = client.ReceiveTagged<CPXDataObject>();
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->GetInteger(), -17);
    value->SetInteger(value->GetInteger() * 2);
    // Sent in the plain form, as the parent receives it into an object it already has. The value
    // is -17 * 2 = -34.
    client.SendObject(*value);
    // Waiting for this last message keeps the connection open until the parent has read the value.
    ASSERT_EQ(client.ReceiveMessage(), CPXRCPMessage(3));
}

TEST_F(FrameLink, TwoProcessesLogInAndExchangeFrames)
{
    LinkServer server;
    CPXRCPMessage command;
    CPXDataObject back;
    server.Start([&](CFrameChannel& channel) {
        channel.ReceiveObject(command);
        channel.SendMessage(1, "pong");
        CPXDataObject value;
        value.SetInteger(-17);
        channel.SendTaggedObject(&value);
        channel.ReceiveObject(back);
        channel.SendMessage(3);
    });

    char self[4096];
    // readlink adds no terminating zero, so one byte of the buffer is held back and the zero is
    // set by hand. On failure it returns -1, which the assertion stops before it is used as an
    // index.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    ::setenv("PONTRIX_TEST_ADMIN_PORT", std::to_string(server.port).c_str(), 1);
    // The port reaches the child through the environment, so the variable has to be set before
    // this call. Both flags are needed: the filter alone would select the test but leave it
    // disabled.
    ProgramResult child = RunProgram(self, {"--gtest_filter=AdminClientProcess.DISABLED_Child",
                                            "--gtest_also_run_disabled_tests"});
    ::unsetenv("PONTRIX_TEST_ADMIN_PORT");
    server.Wait();
    // The child's failed assertions show here only as a non-zero exit code, so its output is
    // attached. A skipped child would also exit with 0; the checks on the command and the returned
    // value catch that.
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_EQ(server.error, "");
    EXPECT_EQ(server.user, "bob");
    EXPECT_EQ(command, CPXRCPMessage(60, "ping", "from", "child"));
    EXPECT_EQ(back.GetDataType(), CPXDataObject::kSigned);
    EXPECT_EQ(back.GetInteger(), -34);
}
