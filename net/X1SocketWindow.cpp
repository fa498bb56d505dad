#include "net/X1SocketWindow.h"

#include "net/X1Socket.h"
#include "net/X1SocketException.h"
#include "net/X1SocketThread.h"

#include <atomic>

namespace {

std::mutex g_createMutex;
std::atomic<X1SocketWindow*> g_window{nullptr};

std::uint32_t ThreadMessageFor(std::uint32_t event)
{
    switch (event) {
    case px::FD_READ: return WM_X1SOCKET_READ;
    case px::FD_WRITE: return WM_X1SOCKET_WRITE;
    case px::FD_ACCEPT: return WM_X1SOCKET_ACCEPT;
    case px::FD_CLOSE: return WM_X1SOCKET_CLOSE;
    // Zero means there is no thread message for this event, and PostToOwner then posts nothing.
    default: return 0;
    }
}

} // namespace

X1SocketWindow& X1SocketWindow::Instance()
{
    if (X1SocketWindow* w = g_window.load(std::memory_order_acquire))
        return *w;
    std::lock_guard<std::mutex> g(g_createMutex);
    // Looked up again under the lock, because another thread may have finished the window while
    // this one waited.
    if (X1SocketWindow* w = g_window.load(std::memory_order_acquire))
        return *w;
    // Never destroyed: notifications may arrive while statics are torn down.
    auto* window = new X1SocketWindow;
    window->m_window = px::CreateWindow(kTitle, [window](px::WindowHandle, std::uint32_t message,
                                                         px::WPARAM wParam, px::LPARAM lParam) {
        if (message == WM_X1SOCKET_NOTIFY)
            window->OnNotification(wParam, lParam);
        return px::LRESULT(0);
    });
    if (window->m_window == 0) {
        // g_window is still null here, so the next call to Instance tries again.
        delete window;
        throw X1SocketException(0, "X1Socket callback window creation failed");
    }
    // The order matters: X1SocketThread::Instance relies on the worker being there as soon as the
    // window is visible, and the router below reads g_window. Until the router is set,
    // notifications can still go through the window procedure.
    X1SocketThread::Start();
    g_window.store(window, std::memory_order_release);
    px::SetNotificationRouter([](px::WindowHandle target, std::uint32_t message, px::WPARAM wParam,
                                 px::LPARAM lParam) {
        X1SocketWindow* w = g_window.load(std::memory_order_acquire);
        if (w == nullptr || target != w->m_window || message != WM_X1SOCKET_NOTIFY)
            return false;
        return w->RouteFromPoller(wParam, lParam);
    });
    return *window;
}

// The socket is watched by the thread its notifications go to, so that
// they reach it without a hop through the poller thread. Set under the
// lock, so that the watcher always follows the latest route.
void X1SocketWindow::RouteToThread(px::SOCKET socket, px::ThreadId thread)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_objects.erase(socket);
    m_owners[socket] = thread;
    ++m_routeChanges;
    px::SetSocketWatcher(socket, thread);
}

void X1SocketWindow::RouteToObject(px::SOCKET socket, X1Socket* object)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_owners.erase(socket);
    m_objects[socket] = object;
    ++m_routeChanges;
    px::SetSocketWatcher(socket, px::WindowThread(m_window));
}

void X1SocketWindow::RemoveRoute(px::SOCKET socket)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Taking a route away does not count in m_routeChanges, which only the two setters raise.
    m_owners.erase(socket);
    m_objects.erase(socket);
}

px::ThreadId X1SocketWindow::OwnerOf(px::SOCKET socket) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_owners.find(socket);
    // The answer is a snapshot; another thread may change the route as soon as the lock is
    // released.
    return it == m_owners.end() ? 0 : it->second;
}

X1Socket* X1SocketWindow::ObjectOf(px::SOCKET socket) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_objects.find(socket);
    return it == m_objects.end() ? nullptr : it->second;
}

std::uint64_t X1SocketWindow::RouteChanges() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_routeChanges;
}

void X1SocketWindow::PostToOwner(px::SOCKET socket, px::ThreadId owner, std::uint32_t event)
{
    // Called without the lock: posting wakes a thread, which nobody who
    // routes or closes a socket should have to wait for.
    std::uint32_t message = ThreadMessageFor(event);
    if (message == 0)
        return;
    // Only a missing thread drops the route; after any other failure it stays for later
    // notifications. The lock is taken below, so a caller that already held m_mutex would
    // deadlock.
    if (!px::PostThreadMessage(owner, message, static_cast<px::WPARAM>(socket), 0) &&
        px::GetLastError() == px::ERROR_INVALID_THREAD_ID) {
        // The owner thread has gone (unless the socket has been routed anew meanwhile).
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_owners.find(socket);
        if (it != m_owners.end() && it->second == owner) {
            m_owners.erase(it);
            // Normally there is nothing to erase here, as RouteToThread has already removed the
            // object entry.
            m_objects.erase(socket);
        }
    }
}

bool X1SocketWindow::RouteFromPoller(px::WPARAM wParam, px::LPARAM lParam)
{
    px::SOCKET socket = px::NotificationSocket(wParam);
    std::uint32_t event = px::SelectEvent(lParam);
    if (socket == 0 && event == 0)
        return false;
    // True means the notification is settled and false hands it to the window, so a stale one must
    // return true.
    if (!px::NotificationIsCurrent(wParam))
        return true; // its socket has been closed since: dropped, as the window would
    px::ThreadId owner = 0;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        auto found = m_owners.find(socket);
        if (found == m_owners.end())
            return false;
        owner = found->second;
    }
    // The route may have changed since the lookup; PostToOwner compares the owner again before it
    // removes anything.
    PostToOwner(socket, owner, event);
    return true;
}

void X1SocketWindow::OnNotification(px::WPARAM wParam, px::LPARAM lParam)
{
    try {
        px::SOCKET socket = px::NotificationSocket(wParam);
        std::uint32_t event = px::SelectEvent(lParam);
        if (socket == 0 && event == 0)
            return;
        // Posted before its socket was closed; the number may belong to a new socket now.
        if (!px::NotificationIsCurrent(wParam))
            return;

        X1Socket* object = nullptr;
        px::ThreadId owner = 0;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            auto owned = m_owners.find(socket);
            // Threads are checked here as well, because the socket may have been routed to one
            // after the poller passed the notification on.
            if (owned != m_owners.end()) {
                owner = owned->second;
            } else {
                auto found = m_objects.find(socket);
                if (found == m_objects.end())
                    return;
                // The object no longer has a socket, so its entry is stale and is removed on the
                // way.
                if (found->second->GetHandle() == px::INVALID_SOCKET) {
                    m_objects.erase(found);
                    return;
                }
                object = found->second;
            }
        }
        if (object == nullptr) {
            PostToOwner(socket, owner, event);
            return;
        }
        // Called without the lock: a handler may create, route or close sockets.
        if (object->m_callback) {
            object->m_callback(object->m_callbackData, object, event);
            return;
        }
        switch (event) {
        case px::FD_READ: object->OnRead(); break;
        case px::FD_WRITE: object->OnWrite(); break;
        case px::FD_ACCEPT: object->OnAccept(); break;
        case px::FD_CLOSE: object->OnClose(); break;
        default: break;
        }
    } catch (...) {
        // A notification handler's failure ends with the notification.
    }
}
