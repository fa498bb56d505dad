// The worker thread that completes timed receives: while a session thread
// waits in RecvLine or RecvFixedAmount, the socket's notifications are routed
// here; the read handler gathers the data into the pending request and sets
// its event when it is complete, the close handler wakes the waiter early and
// passes the close on to it.
#pragma once

#include "net/X1SocketException.h"
#include "platform/MessageThread.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class X1Socket;

struct LineRequest {
    std::string* line = nullptr; // filled by the worker
    X1Socket* socket = nullptr;
    px::Event* event = nullptr;  // set when complete
    px::ThreadId requester = 0;
    std::optional<X1SocketException> error; // a failure while gathering
};

struct FixedRequest {
    std::uint8_t* position = nullptr; // where the next bytes go
    int count = 0;
    X1Socket* socket = nullptr;
    px::Event* event = nullptr;
    px::ThreadId requester = 0;
    int remaining = 0;
    std::optional<X1SocketException> error;
};

class X1SocketThread : public px::MessageThread {
public:
    // The running worker (started by the notification window).
    static X1SocketThread& Instance();

    // A request stays the requester's; the worker touches it only while it is
    // in its table, under the table's mutex.
    void AddLineRequest(px::SOCKET socket, LineRequest* request);
    // True when the request was still pending (it is now removed).
    bool RemoveLineRequest(px::SOCKET socket, LineRequest* request);
    void AddFixedRequest(px::SOCKET socket, FixedRequest* request);
    bool RemoveFixedRequest(px::SOCKET socket, FixedRequest* request);
    // The socket is closing: forget whom to pass a late close to.
    void Forget(px::SOCKET socket);

    bool OnThreadMessage(const px::Message& msg) override;

private:
    friend class X1SocketWindow;
    X1SocketThread() = default;
    static void Start();

    void OnRead(px::SOCKET socket);
    void OnClose(px::SOCKET socket, px::WPARAM wParam, px::LPARAM lParam);

    std::mutex m_lineMutex;
    std::unordered_map<px::SOCKET, LineRequest*> m_lines;
    std::mutex m_fixedMutex;
    std::unordered_map<px::SOCKET, FixedRequest*> m_fixed;
    // The thread of each socket's latest request, for a close that arrives
    // just after its request completed (it would be lost otherwise).
    std::mutex m_lastMutex;
    std::unordered_map<px::SOCKET, px::ThreadId> m_lastRequester;
};
