/*
 * Keeps one table of pending line requests and one of fixed-length requests, keyed by socket, and
 * works on them as read and close messages reach the worker's queue. A requester adds a request
 * and may withdraw it; the table's mutex decides whether the requester or the worker gets to it
 * first. A third table remembers who asked last, for closes that find no request. The three
 * mutexes are taken one after another, never nested, so their order cannot cause a deadlock.
 */
#include "net/X1SocketThread.h"

#include "net/X1Socket.h"
#include "net/X1SocketWindow.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {
std::atomic<X1SocketThread*> g_worker{nullptr};
}

X1SocketThread& X1SocketThread::Instance()
{
    // The window publishes itself only after Start has stored the worker, so g_worker is set once
    // this call returns.
    X1SocketWindow::Instance(); // starts the worker with the window
    return *g_worker.load(std::memory_order_acquire);
}

void X1SocketThread::Start()
{
    // Never destroyed, like the window that feeds it.
    auto* worker = new X1SocketThread;
    worker->CreateThread();
    // Published after CreateThread, so nobody can obtain a worker that has no thread yet.
    g_worker.store(worker, std::memory_order_release);
}

void X1SocketThread::AddLineRequest(px::SOCKET socket, LineRequest* request)
{
    {
        // Recorded before the request becomes visible: once it is in m_lines it may complete at
        // once, and a close right behind it must already find the requester.
        std::lock_guard<std::mutex> g(m_lastMutex);
        m_lastRequester[socket] = request->requester;
    }
    std::lock_guard<std::mutex> g(m_lineMutex);
    m_lines[socket] = request;
}

bool X1SocketThread::RemoveLineRequest(px::SOCKET socket, LineRequest* request)
{
    std::lock_guard<std::mutex> g(m_lineMutex);
    auto it = m_lines.find(socket);
    // A newer request may stand under the same socket, hence the pointer comparison. When the
    // worker has taken the request out, it also set the event under this mutex, so after false it
    // no longer touches the request.
    if (it == m_lines.end() || it->second != request)
        return false;
    m_lines.erase(it);
    return true;
}

void X1SocketThread::AddFixedRequest(px::SOCKET socket, FixedRequest* request)
{
    {
        std::lock_guard<std::mutex> g(m_lastMutex);
        m_lastRequester[socket] = request->requester;
    }
    std::lock_guard<std::mutex> g(m_fixedMutex);
    m_fixed[socket] = request;
}

bool X1SocketThread::RemoveFixedRequest(px::SOCKET socket, FixedRequest* request)
{
    std::lock_guard<std::mutex> g(m_fixedMutex);
    auto it = m_fixed.find(socket);
    // The same contract as RemoveLineRequest, with m_fixedMutex as the referee.
    if (it == m_fixed.end() || it->second != request)
        return false;
    m_fixed.erase(it);
    return true;
}

void X1SocketThread::Forget(px::SOCKET socket)
{
    std::lock_guard<std::mutex> g(m_lastMutex);
    // Socket numbers are reused; a stale entry could send a new socket's close to the old
    // requester.
    m_lastRequester.erase(socket);
}

bool X1SocketThread::OnThreadMessage(const px::Message& msg)
{
    px::SOCKET socket = static_cast<px::SOCKET>(msg.wParam);
    switch (msg.message) {
    case WM_X1SOCKET_READ:
        OnRead(socket);
        return true;
    case WM_X1SOCKET_CLOSE:
        OnClose(socket, msg.wParam, msg.lParam);
        return true;
    default:
        return false;
    }
}

void X1SocketThread::OnRead(px::SOCKET socket)
{
    {
        std::lock_guard<std::mutex> g(m_lineMutex);
        auto it = m_lines.find(socket);
        if (it != m_lines.end()) {
            LineRequest* r = it->second;
            bool complete = false;
            try {
                char buffer[X1Socket::kLinePeekSize + 1];
                // Peeking first leaves the bytes after the line feed in the socket for the next
                // receive. With "OK\r\nAB" waiting, n is 6, the feed is at 3, take is 4 and "AB"
                // stays.
                int n = r->socket->Peek(buffer, X1Socket::kLinePeekSize);
                if (n > 0) {
                    const char* feed = static_cast<const char*>(std::memchr(buffer, '\n', n));
                    int take = feed ? static_cast<int>(feed - buffer) + 1 : n;
                    r->line->append(buffer, static_cast<std::size_t>(take));
                    r->socket->Receive(buffer, take);
                    if (feed) {
                        complete = true;
                    } else if (r->line->size() >= X1Socket::kMaxLineLength) {
                        r->error.emplace(0, X1SocketException::LayerText(
                                                "RecvLineTooLong", "Line too long in recvline function"));
                        complete = true;
                    }
                }
            } catch (const X1SocketException& e) {
                // An exception thrown here would end up on the worker, so it is handed to the
                // waiter inside the request.
                r->error = e;
                complete = true;
            }
            if (complete) {
                // Erased before Set, and r is not touched afterwards: the woken requester may
                // discard its request.
                m_lines.erase(it);
                r->event->Set();
            }
            return;
        }
    }
    std::lock_guard<std::mutex> g(m_fixedMutex);
    auto it = m_fixed.find(socket);
    if (it == m_fixed.end())
        return;
    FixedRequest* r = it->second;
    bool complete = false;
    try {
        // A short read moves the position on and leaves the request pending: for 10 bytes, a read
        // of 4 leaves 6 for later notifications.
        int n = r->socket->Receive(r->position, r->remaining);
        r->position += n;
        r->remaining -= n;
        complete = r->remaining <= 0;
    } catch (const X1SocketException& e) {
        r->error = e;
        complete = true;
    }
    if (complete) {
        m_fixed.erase(it);
        r->event->Set();
    }
}

void X1SocketThread::OnClose(px::SOCKET socket, px::WPARAM wParam, px::LPARAM lParam)
{
    {
        std::lock_guard<std::mutex> g(m_lineMutex);
        auto it = m_lines.find(socket);
        if (it != m_lines.end()) {
            LineRequest* r = it->second;
            m_lines.erase(it);
            // Posted before Set, so the close is already in the requester's queue when it wakes.
            // The request is then incomplete and carries no error.
            px::PostThreadMessage(r->requester, WM_X1SOCKET_CLOSE, wParam, lParam);
            r->event->Set();
            return;
        }
    }
    {
        std::lock_guard<std::mutex> g(m_fixedMutex);
        auto it = m_fixed.find(socket);
        if (it != m_fixed.end()) {
            FixedRequest* r = it->second;
            m_fixed.erase(it);
            px::PostThreadMessage(r->requester, WM_X1SOCKET_CLOSE, wParam, lParam);
            r->event->Set();
            return;
        }
    }
    // The request completed just before the close came: the close is posted
    // once only, so pass it on rather than lose it.
    std::lock_guard<std::mutex> g(m_lastMutex);
    auto last = m_lastRequester.find(socket);
    if (last != m_lastRequester.end())
        px::PostThreadMessage(last->second, WM_X1SOCKET_CLOSE, wParam, lParam);
}
