// The hidden window that receives every socket notification of the process
// and routes it: to the owner thread's queue (owner table) or to an
// X1Socket's callback or handlers (object table). Both tables are keyed by
// the socket handle and guarded by one lock; no lock is held while a
// callback runs.
#pragma once

#include "platform/Messages.h"
#include "platform/Sockets.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

class X1Socket;

class X1SocketWindow {
public:
    static constexpr const char* kTitle = "X1Socket Window";

    // The window; the first call creates it on the calling thread, then
    // starts the X1SocketThread. Raises X1SocketException(0, "X1Socket
    // callback window creation failed") when the window cannot be made.
    static X1SocketWindow& Instance();

    px::WindowHandle GetWindow() const { return m_window; }

    // Routing. Setting one table's entry removes the socket from the other.
    void RouteToThread(px::SOCKET socket, px::ThreadId thread);
    void RouteToObject(px::SOCKET socket, X1Socket* object);
    void RemoveRoute(px::SOCKET socket);
    // 0 / null when the socket has no such entry.
    px::ThreadId OwnerOf(px::SOCKET socket) const;
    X1Socket* ObjectOf(px::SOCKET socket) const;
    // How many routes have been set so far (tests use it to see that a call
    // left the tables alone).
    std::uint64_t RouteChanges() const;

    // The window procedure's work for one notification.
    void OnNotification(px::WPARAM wParam, px::LPARAM lParam);
    // On the poller's thread: a notification of a socket in the owner table
    // is posted straight to the owner thread (one hop instead of two); false
    // for the rest, which go through the window (callbacks run there).
    bool RouteFromPoller(px::WPARAM wParam, px::LPARAM lParam);

private:
    X1SocketWindow() = default;
    // Posts to the owner thread; drops the routes of an owner that has gone.
    // Caller holds m_mutex.
    void PostToOwner(px::SOCKET socket, px::ThreadId owner, std::uint32_t event);

    px::WindowHandle m_window = 0;
    mutable std::mutex m_mutex;
    std::unordered_map<px::SOCKET, px::ThreadId> m_owners;
    std::unordered_map<px::SOCKET, X1Socket*> m_objects;
    std::uint64_t m_routeChanges = 0;
};
