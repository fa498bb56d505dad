#include "platform/Messages.h"

#include "platform/Sync.h"
#include "platform/ThreadQueue.h"
#include "platform/ThreadWait.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace px {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kErrorAccessDenied = 5; // ERROR_ACCESS_DENIED
// SetTimer with 0 ms therefore runs every 10 ms.
constexpr std::uint32_t kTimerMinimumMs = 10;
constexpr std::uint32_t kTimerMaximumMs = 0x7FFFFFFFu;
// The range gives 0x4000 = 16384 different names per process.
constexpr std::uint32_t kFirstRegisteredMessage = 0xC000;
constexpr std::uint32_t kLastRegisteredMessage = 0xFFFF;

// Needed early because a SentCall refers to its sender's queue while a queue holds SentCalls.
struct Queue;

// A SendMessage call waiting for another thread. `done` and `result` are
// guarded by the sender's queue mutex; the sender waits on its own queue's
// condition variable so it can handle calls sent to itself meanwhile.
struct SentCall {
    WindowHandle window = 0;
    std::uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // A shared reference, so the mutex and condition variable that Complete uses stay valid for as
    // long as the call exists.
    std::shared_ptr<Queue> sender;
    bool done = false;
    LRESULT result = 0;
};

struct Timer {
    WindowHandle window = 0; // 0: a thread timer
    std::uint32_t id = 0;
    std::uint32_t elapseMs = 0;
    // On the steady clock, so setting the system time does not move timers.
    Clock::time_point due;
    bool pending = false;    // its WM_TIMER is waiting in the queue
};

struct Queued {
    Message msg;
    // Tells messages made by FireDueTimers from a WM_TIMER somebody posted by hand; only the
    // former are tied to a timer's pending mark and removed by KillTimer.
    bool fromTimer = false;
};

struct WindowRecord {
    WindowHandle handle = 0;
    // Never changes after CreateWindow, so it may be compared without a lock.
    ThreadId thread = 0;
    // Weak, so a record does not keep an ended thread's queue; when lock() yields null the window
    // counts as invalid.
    std::weak_ptr<Queue> queue;
    std::string title;
    WindowProc proc;
    bool destroyed = false; // guarded by the owning queue's mutex
};

// How the owner of a queue is waiting, if it is: on the condition variable
// (nothing to watch) or in poll(2) on the descriptors it watches, from
// which a signal to its kernel thread wakes it.
enum class WaitKind { None, OnCondition, OnPoll };

struct Queue {
    ThreadId id = 0;
    std::mutex mu;
    std::condition_variable cv; // only the owning thread waits on it
    // A post to a thread that is busy needs no wake-up: it finds the message
    // when it looks.
    WaitKind wait = WaitKind::None;
    pid_t tid = 0;          // the owner's kernel thread, while it waits on poll
    bool signalled = false; // the wake signal has been sent during this wait
    std::uint64_t watchGeneration = 0; // bumped when what the thread watches changes
    // Polls ended so far, and threads waiting for the current one to end
    // (a poll holds on to the descriptors it watches).
    std::uint64_t pollsEnded = 0;
    int waitingForPollEnd = 0;
    std::condition_variable pollEnded;
    // Cleared by CloseQueue. A poster may have fetched its reference before the queue left the
    // registry, so it must check this under mu.
    bool alive = true;
    std::deque<Queued> posted;
    // Served before posted messages.
    std::deque<std::shared_ptr<SentCall>> sent;
    std::vector<Timer> timers;
    std::uint32_t nextTimerId = 1;
};

// Process-wide tables. Never destroyed: threads may end (and close their
// queues) while static objects are being torn down at process exit.
struct Registry {
    // Guards all the tables and counters below.
    std::mutex mu;
    // Thread ids and window handles start at 1, because 0 means "none".
    ThreadId nextThread = 1;
    WindowHandle nextWindow = 1;
    std::unordered_map<ThreadId, std::shared_ptr<Queue>> threads;
    // Ordered by handle, so FindWindow meets the window created first before later ones with the
    // same title.
    std::map<WindowHandle, std::shared_ptr<WindowRecord>> windows;
    std::unordered_map<std::string, std::uint32_t> registered;
    std::uint32_t nextRegistered = kFirstRegisteredMessage;
};

Registry& Reg()
{
    static Registry* registry = new Registry;
    return *registry;
}

// Calls here set it on failure and leave the old value on success, so it says something only after
// a failure.
thread_local std::uint32_t t_lastError = 0;

std::atomic<const detail::ThreadWaitHooks*> g_waitHooks{nullptr};

// SIGURG is ignored by default, so a stray one harms nobody; it is blocked
// in every thread that polls, except inside the poll itself.
constexpr int kWakeSignal = SIGURG;

extern "C" void OnWakeSignal(int) {}

struct PollSignals {
    bool ready = false;
    sigset_t duringPoll; // the thread's mask with the wake signal let through
};
thread_local PollSignals t_pollSignals;

void PrepareThreadForPoll()
{
    if (t_pollSignals.ready)
        return;
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action{};
        action.sa_handler = &OnWakeSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(kWakeSignal, &action, nullptr);
    });
    sigset_t wake, before;
    sigemptyset(&wake);
    sigaddset(&wake, kWakeSignal);
    pthread_sigmask(SIG_BLOCK, &wake, &before);
    t_pollSignals.duringPoll = before;
    sigdelset(&t_pollSignals.duringPoll, kWakeSignal);
    t_pollSignals.ready = true;
}

pid_t KernelThreadId()
{
    thread_local pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return tid;
}

// Wakes the owner of q if it waits. Caller holds q.mu. True: the owner
// waits on q.cv, to be notified (after the lock is let go, preferably).
// The signal goes out under the lock, while the thread surely is in its
// wait and alive.
bool WakeLocked(Queue& q)
{
    if (q.wait == WaitKind::OnPoll) {
        if (!q.signalled) {
            q.signalled = true;
            ::syscall(SYS_tgkill, static_cast<pid_t>(::getpid()), q.tid, kWakeSignal);
        }
        return false;
    }
    return q.wait == WaitKind::OnCondition;
}

void CloseQueue(const std::shared_ptr<Queue>& q);

// Closes the queue of a thread that ends without EndThreadQueue, so that senders waiting on it are
// released.
struct ThreadQueueHolder {
    std::shared_ptr<Queue> q;
    ~ThreadQueueHolder()
    {
        if (q)
            CloseQueue(q);
    }
};
thread_local ThreadQueueHolder t_queue;

std::shared_ptr<Queue> NewQueue()
{
    auto q = std::make_shared<Queue>();
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    q->id = r.nextThread++;
    r.threads.emplace(q->id, q);
    return q;
}

// Creates the queue on first use. The reference is good until EndThreadQueue or the thread's end;
// a call after EndThreadQueue would make a new queue with a new id.
Queue& MyQueue()
{
    if (!t_queue.q)
        t_queue.q = NewQueue();
    return *t_queue.q;
}

// Does not create a queue. The 0 for a thread without one matches no window's owner, so ownership
// checks simply fail.
ThreadId MyIdIfAny()
{
    return t_queue.q ? t_queue.q->id : 0;
}

// Call with no queue lock held. Setting done under the sender's mutex keeps the wake-up from
// falling between the sender's test of done and its wait.
void Complete(const std::shared_ptr<SentCall>& call, LRESULT result)
{
    std::lock_guard<std::mutex> g(call->sender->mu);
    call->done = true;
    call->result = result;
    call->sender->cv.notify_all();
}

void CloseQueue(const std::shared_ptr<Queue>& q)
{
    Registry& r = Reg();
    std::vector<std::shared_ptr<WindowRecord>> windows;
    {
        std::lock_guard<std::mutex> g(r.mu);
        r.threads.erase(q->id);
        for (auto it = r.windows.begin(); it != r.windows.end();) {
            if (it->second->thread == q->id) {
                windows.push_back(it->second);
                it = r.windows.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::deque<std::shared_ptr<SentCall>> calls;
    std::deque<Queued> dropped; // destroyed outside the lock
    {
        std::lock_guard<std::mutex> g(q->mu);
        q->alive = false;
        for (auto& w : windows)
            w->destroyed = true;
        calls.swap(q->sent);
        dropped.swap(q->posted);
        q->timers.clear();
    }
    for (auto& call : calls)
        Complete(call, 0);
    if (const detail::ThreadWaitHooks* hooks = g_waitHooks.load(std::memory_order_acquire))
        hooks->ended(q->id);
}

// The live queue of a thread, or null.
std::shared_ptr<Queue> FindQueue(ThreadId thread)
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.threads.find(thread);
    return it == r.threads.end() ? nullptr : it->second;
}

// The record outlives the registry lock, but its window may be destroyed meanwhile; whoever queues
// something must check destroyed again under the queue's mutex.
std::shared_ptr<WindowRecord> FindRecord(WindowHandle window)
{
    if (window == 0)
        return nullptr;
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.windows.find(window);
    return it == r.windows.end() ? nullptr : it->second;
}

// Returns 0 for an unknown window, one owned by another thread, or an empty procedure.
LRESULT CallWindow(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    auto rec = FindRecord(window);
    if (!rec || rec->thread != MyIdIfAny() || !rec->proc)
        return 0;
    // The record (and so the procedure) stays alive for the call even if the
    // procedure destroys its own window.
    return rec->proc(window, message, wParam, lParam);
}

// Runs the calls other threads have sent to this thread's windows. Called with
// lk held; releases it around each call.
bool HandleSent(Queue& q, std::unique_lock<std::mutex>& lk)
{
    bool any = false;
    while (!q.sent.empty()) {
        std::shared_ptr<SentCall> call = q.sent.front();
        // Removed before the lock is released, so a message loop inside the procedure cannot run
        // the same call twice.
        q.sent.pop_front();
        any = true;
        // The procedure may post, send or set timers on this very queue, which would deadlock on a
        // held mutex.
        lk.unlock();
        LRESULT result = 0;
        try {
            result = CallWindow(call->window, call->message, call->wParam, call->lParam);
        } catch (...) {
            // The sender is released before the exception travels on, or it would wait forever; lk
            // is locked again because callers expect it so.
            Complete(call, 0);
            lk.lock();
            throw;
        }
        Complete(call, result);
        lk.lock();
    }
    // True means the lock was released in between, so callers look at the queue afresh.
    return any;
}

// Queues WM_TIMER for every timer that is due; a timer whose message still
// waits is merely rescheduled. Called with the queue locked.
void FireDueTimers(Queue& q, Clock::time_point now)
{
    for (Timer& t : q.timers) {
        if (t.due > now)
            continue;
        if (!t.pending) {
            Queued item;
            item.msg.window = t.window;
            item.msg.message = WM_TIMER;
            item.msg.wParam = t.id;
            item.msg.lParam = 0;
            item.msg.time = GetTickCount();
            item.fromTimer = true;
            q.posted.push_back(item);
            t.pending = true;
        }
        // Keeps the rhythm but drops missed ticks. With 50 ms and due = 100: at now = 120 the next
        // is due at 150; at now = 230 the sum 150 is already past, so it becomes 280.
        t.due += std::chrono::milliseconds(t.elapseMs);
        if (t.due <= now)
            t.due = now + std::chrono::milliseconds(t.elapseMs);
    }
}

// Empty when there are no timers, which lets WaitQueue wait without a limit.
std::optional<Clock::time_point> NextTimerDue(const Queue& q)
{
    std::optional<Clock::time_point> next;
    for (const Timer& t : q.timers)
        if (!next || t.due < *next)
            next = t.due;
    return next;
}

// Takes the front message; clears the pending mark of a timer message.
Message TakeFront(Queue& q)
{
    Queued item = q.posted.front();
    q.posted.pop_front();
    if (item.fromTimer) {
        for (Timer& t : q.timers)
            if (t.window == item.msg.window && t.id == item.msg.wParam)
                t.pending = false;
    }
    return item.msg;
}

// The descriptors the calling thread watches, collected afresh before each wait.
thread_local std::vector<pollfd> t_watched;

// Collects what the thread watches. False when something arrived or changed
// meanwhile, so the caller should look at its queue again before waiting.
// Called with lk held; releases it around the collection.
bool CollectWatched(Queue& q, std::unique_lock<std::mutex>& lk, const detail::ThreadWaitHooks* hooks)
{
    t_watched.clear();
    if (hooks == nullptr)
        return true;
    const std::uint64_t generation = q.watchGeneration;
    lk.unlock();
    hooks->collect(q.id, t_watched);
    lk.lock();
    return generation == q.watchGeneration && q.posted.empty() && q.sent.empty();
}

// Hands what a poll reported to the socket layer. Called with lk held.
void ReportWatched(Queue& q, std::unique_lock<std::mutex>& lk, const detail::ThreadWaitHooks* hooks)
{
    lk.unlock();
    hooks->ready(q.id, t_watched);
    lk.lock();
}

// Waits on the queue until a post, the next timer is due, the deadline
// passes or a watched descriptor has something to report, whichever is
// first. Returns early (to be called again) when anything may have changed.
void WaitQueue(Queue& q, std::unique_lock<std::mutex>& lk,
               const std::optional<Clock::time_point>& deadline)
{
    const detail::ThreadWaitHooks* hooks = g_waitHooks.load(std::memory_order_acquire);
    if (!CollectWatched(q, lk, hooks))
        return;
    std::optional<Clock::time_point> until = NextTimerDue(q);
    if (deadline && (!until || *deadline < *until))
        until = deadline;
    if (t_watched.empty()) {
        q.wait = WaitKind::OnCondition;
        if (until)
            q.cv.wait_until(lk, *until);
        else
            q.cv.wait(lk);
        q.wait = WaitKind::None;
        return;
    }
    PrepareThreadForPoll();
    timespec timeout{};
    if (until) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - Clock::now()).count();
        if (left < 0)
            left = 0;
        timeout.tv_sec = static_cast<time_t>(left / 1000000000);
        timeout.tv_nsec = static_cast<long>(left % 1000000000);
    }
    q.wait = WaitKind::OnPoll;
    q.tid = KernelThreadId();
    q.signalled = false;
    lk.unlock();
    int n = ::ppoll(t_watched.data(), t_watched.size(), until ? &timeout : nullptr, &t_pollSignals.duringPoll);
    lk.lock();
    q.wait = WaitKind::None;
    ++q.pollsEnded;
    if (q.waitingForPollEnd != 0)
        q.pollEnded.notify_all();
    if (n > 0)
        ReportWatched(q, lk, hooks);
}

// What the watched descriptors have to report now, without waiting.
void PollWatchedNow(Queue& q, std::unique_lock<std::mutex>& lk)
{
    const detail::ThreadWaitHooks* hooks = g_waitHooks.load(std::memory_order_acquire);
    if (!CollectWatched(q, lk, hooks) || t_watched.empty())
        return;
    lk.unlock();
    int n = ::poll(t_watched.data(), t_watched.size(), 0);
    lk.lock();
    if (n > 0)
        ReportWatched(q, lk, hooks);
}

// The caller keeps q alive (a shared reference, or its own queue).
bool PostTo(Queue& q, const Message& msg, WindowRecord* window)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(q.mu);
        if (!q.alive || (window != nullptr && window->destroyed))
            return false;
        Queued item;
        item.msg = msg;
        q.posted.push_back(item);
        wake = WakeLocked(q);
    }
    // Woken after the lock is let go, so that the owner does not wake only
    // to wait for it.
    if (wake)
        q.cv.notify_all();
    return true;
}

// Folds only ASCII letters, whatever the locale; other bytes stay as they are.
std::string Lower(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::uint32_t ClampElapse(std::uint32_t ms)
{
    return std::clamp(ms, kTimerMinimumMs, kTimerMaximumMs);
}

// Sets or restarts a timer in q (locked by the caller). Returns its id.
std::uint32_t SetTimerIn(Queue& q, WindowHandle window, std::uint32_t id, std::uint32_t elapseMs)
{
    if (id == 0) {
        auto inUse = [&](std::uint32_t candidate) {
            return std::any_of(q.timers.begin(), q.timers.end(), [&](const Timer& t) {
                return t.window == window && t.id == candidate;
            });
        };
        do {
            id = q.nextTimerId++;
        } while (id == 0 || inUse(id));
    }
    const auto due = Clock::now() + std::chrono::milliseconds(ClampElapse(elapseMs));
    for (Timer& t : q.timers) {
        if (t.window == window && t.id == id) {
            t.elapseMs = ClampElapse(elapseMs);
            t.due = due;
            if (WakeLocked(q))
                q.cv.notify_all();
            return id;
        }
    }
    Timer t;
    t.window = window;
    t.id = id;
    t.elapseMs = ClampElapse(elapseMs);
    t.due = due;
    q.timers.push_back(t);
    if (WakeLocked(q)) // the owner may be waiting for a later deadline
        q.cv.notify_all();
    return id;
}

bool KillTimerIn(Queue& q, WindowHandle window, std::uint32_t id)
{
    auto it = std::find_if(q.timers.begin(), q.timers.end(), [&](const Timer& t) {
        return t.window == window && t.id == id;
    });
    if (it == q.timers.end())
        return false;
    q.timers.erase(it);
    // Also removes a tick already queued, so none arrives after the timer is killed.
    q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(),
                                  [&](const Queued& item) {
                                      return item.fromTimer && item.msg.window == window &&
                                             item.msg.wParam == id;
                                  }),
                   q.posted.end());
    return true;
}

} // namespace

// --- queue hand-over for MessageThread -----------------------------------------

namespace detail {

// The queue is registered before its thread exists, so early posts wait in it. AdoptQueue or
// DiscardQueue must follow, or the registry keeps it.
QueueRef CreateQueueForNewThread(ThreadId& id)
{
    auto q = NewQueue();
    id = q->id;
    return q;
}

// Must run before anything on the new thread calls MyQueue; a queue made there would be replaced
// here without being closed.
void AdoptQueue(const QueueRef& queue)
{
    t_queue.q = std::static_pointer_cast<Queue>(queue);
}

void EndThreadQueue()
{
    if (t_queue.q) {
        // Emptying the holder first means a second call, or the holder's destructor, finds nothing
        // left to close.
        std::shared_ptr<Queue> q = std::move(t_queue.q);
        t_queue.q.reset();
        CloseQueue(q);
    }
}

void DiscardQueue(const QueueRef& queue)
{
    if (queue)
        CloseQueue(std::static_pointer_cast<Queue>(queue));
}

void SetThreadWaitHooks(const ThreadWaitHooks* hooks) { g_waitHooks.store(hooks, std::memory_order_release); }

void WatchSetChanged(ThreadId thread)
{
    std::shared_ptr<Queue> q = FindQueue(thread);
    if (!q)
        return;
    bool notify = false;
    {
        std::lock_guard<std::mutex> g(q->mu);
        ++q->watchGeneration;
        notify = WakeLocked(*q);
    }
    if (notify)
        q->cv.notify_all();
}

ThreadId CurrentThreadIdIfAny() { return MyIdIfAny(); }

void WaitUntilOutOfPoll(ThreadId thread)
{
    std::shared_ptr<Queue> q = FindQueue(thread);
    if (!q)
        return;
    std::unique_lock<std::mutex> lk(q->mu);
    if (q->wait != WaitKind::OnPoll)
        return;
    const std::uint64_t current = q->pollsEnded;
    ++q->waitingForPollEnd;
    ++q->watchGeneration;
    WakeLocked(*q);
    q->pollEnded.wait(lk, [&] { return q->pollsEnded != current || !q->alive; });
    --q->waitingForPollEnd;
}

bool ThreadHasQueue(ThreadId thread)
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    return r.threads.count(thread) != 0;
}

} // namespace detail

// --- public functions --------------------------------------------------------

std::uint32_t GetLastError() { return t_lastError; }
void SetLastError(std::uint32_t error) { t_lastError = error; }

// Creates the queue if needed, so the returned id can receive posts at once.
ThreadId CurrentThreadId() { return MyQueue().id; }

bool PostThreadMessage(ThreadId thread, std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<Queue> q = FindQueue(thread);
    Message msg{0, message, wParam, lParam, GetTickCount()};
    if (!q || !PostTo(*q, msg, nullptr)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    return true;
}

bool PostMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    auto rec = FindRecord(window);
    std::shared_ptr<Queue> q = rec ? rec->queue.lock() : nullptr;
    Message msg{window, message, wParam, lParam, GetTickCount()};
    if (!q || !PostTo(*q, msg, rec.get())) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

// Returns false only for WM_QUIT, and msg is filled in then too: MessageThread::Run reads the exit
// code from its wParam.
bool GetMessage(Message& msg)
{
    Queue& q = MyQueue();
    std::unique_lock<std::mutex> lk(q.mu);
    for (;;) {
        if (HandleSent(q, lk))
            continue;
        // Due timers join at the back, behind messages already posted.
        FireDueTimers(q, Clock::now());
        if (!q.posted.empty()) {
            msg = TakeFront(q);
            return msg.message != WM_QUIT;
        }
        WaitQueue(q, lk, std::nullopt);
    }
}

bool PeekMessage(Message& msg, bool remove)
{
    Queue& q = MyQueue();
    std::unique_lock<std::mutex> lk(q.mu);
    HandleSent(q, lk);
    FireDueTimers(q, Clock::now());
    if (q.posted.empty())
        PollWatchedNow(q, lk);
    if (q.posted.empty())
        return false;
    msg = remove ? TakeFront(q) : q.posted.front().msg;
    return true;
}

// Leaves the message in the queue. Sent calls are run but do not count as a message or extend the
// deadline; a timeout of 0 checks once and returns.
bool WaitMessage(std::uint32_t timeoutMs)
{
    Queue& q = MyQueue();
    std::optional<Clock::time_point> deadline;
    if (timeoutMs != INFINITE)
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lk(q.mu);
    for (;;) {
        if (HandleSent(q, lk))
            continue;
        const auto now = Clock::now();
        FireDueTimers(q, now);
        if (!q.posted.empty())
            return true;
        if (deadline && now >= *deadline)
            return false;
        WaitQueue(q, lk, deadline);
    }
}

void PostQuitMessage(int exitCode)
{
    Queue& q = MyQueue();
    // Going through intptr_t keeps negative codes: -1 comes back as -1 when MessageThread::Run
    // reverses the casts. The message takes its turn behind those already posted.
    Message msg{0, WM_QUIT, static_cast<WPARAM>(static_cast<std::intptr_t>(exitCode)), 0,
                GetTickCount()};
    PostTo(q, msg, nullptr);
}

LRESULT DispatchMessage(const Message& msg)
{
    if (msg.window == 0)
        return 0;
    return CallWindow(msg.window, msg.message, msg.wParam, msg.lParam);
}

WindowHandle CreateWindow(const std::string& title, WindowProc proc)
{
    // Must come before the registry lock, as a first call locks the registry itself; it also fills
    // t_queue.q, which is stored below.
    Queue& q = MyQueue();
    auto rec = std::make_shared<WindowRecord>();
    rec->thread = q.id;
    rec->queue = t_queue.q;
    rec->title = title;
    rec->proc = std::move(proc);
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    rec->handle = r.nextWindow++;
    r.windows.emplace(rec->handle, rec);
    return rec->handle;
}

// Only the owning thread may do this. Calls still in sent are left there; CallWindow no longer
// finds the window and they are answered with 0.
bool DestroyWindow(WindowHandle window)
{
    auto rec = FindRecord(window);
    if (!rec) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (rec->thread != MyIdIfAny()) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.mu);
        r.windows.erase(window);
    }
    std::deque<Queued> dropped;
    Queue& q = *t_queue.q;
    {
        std::lock_guard<std::mutex> g(q.mu);
        rec->destroyed = true;
        // Stable, so the messages of other windows and of the thread keep their order.
        auto keep = std::stable_partition(q.posted.begin(), q.posted.end(),
                                          [&](const Queued& item) { return item.msg.window != window; });
        dropped.assign(std::make_move_iterator(keep), std::make_move_iterator(q.posted.end()));
        q.posted.erase(keep, q.posted.end());
        q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(),
                                      [&](const Timer& t) { return t.window == window; }),
                       q.timers.end());
    }
    return true;
}

ThreadId WindowThread(WindowHandle window)
{
    auto rec = FindRecord(window);
    return rec ? rec->thread : 0;
}

// Compares whole titles without regard to ASCII case.
WindowHandle FindWindow(const std::string& title)
{
    const std::string wanted = Lower(title);
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    for (const auto& [handle, rec] : r.windows)
        if (Lower(rec->title) == wanted)
            return handle;
    return 0;
}

LRESULT SendMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    auto rec = FindRecord(window);
    if (!rec) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (rec->thread == MyIdIfAny())
        return CallWindow(window, message, wParam, lParam);

    std::shared_ptr<Queue> target = rec->queue.lock();
    Queue& me = MyQueue();
    auto call = std::make_shared<SentCall>();
    call->window = window;
    call->message = message;
    call->wParam = wParam;
    call->lParam = lParam;
    call->sender = t_queue.q;
    {
        if (!target) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        std::lock_guard<std::mutex> g(target->mu);
        if (!target->alive || rec->destroyed) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        target->sent.push_back(call);
        if (WakeLocked(*target))
            target->cv.notify_all();
    }
    std::unique_lock<std::mutex> lk(me.mu);
    while (!call->done) {
        if (HandleSent(me, lk))
            continue;
        // Calls sent to this thread meanwhile wake it too.
        me.wait = WaitKind::OnCondition;
        me.cv.wait(lk);
        me.wait = WaitKind::None;
    }
    return call->result;
}

// Names differing only in ASCII case share a number. The first name gets 0xC000, the next new one
// 0xC001; when the range is used up new names get 0, while known names still resolve.
std::uint32_t RegisterWindowMessage(const std::string& name)
{
    if (name.empty())
        return 0;
    const std::string key = Lower(name);
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.registered.find(key);
    if (it != r.registered.end())
        return it->second;
    if (r.nextRegistered > kLastRegisteredMessage)
        return 0;
    const std::uint32_t number = r.nextRegistered++;
    r.registered.emplace(key, number);
    return number;
}

// Window 0 sets a timer of the calling thread. A window's timer may be set from any thread, but
// its WM_TIMER goes to the window's owner.
std::uint32_t SetTimer(WindowHandle window, std::uint32_t id, std::uint32_t elapseMs)
{
    if (window == 0) {
        Queue& q = MyQueue();
        std::lock_guard<std::mutex> g(q.mu);
        return SetTimerIn(q, 0, id, elapseMs);
    }
    auto rec = FindRecord(window);
    std::shared_ptr<Queue> q = rec ? rec->queue.lock() : nullptr;
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> g(q->mu);
    if (!q->alive || rec->destroyed) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return SetTimerIn(*q, window, id, elapseMs);
}

bool KillTimer(WindowHandle window, std::uint32_t id)
{
    if (window == 0) {
        Queue& q = MyQueue();
        std::lock_guard<std::mutex> g(q.mu);
        return KillTimerIn(q, 0, id);
    }
    auto rec = FindRecord(window);
    std::shared_ptr<Queue> q = rec ? rec->queue.lock() : nullptr;
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> g(q->mu);
    // A closed queue has no timers left, so this returns false without a check of alive. No error
    // is set when only the timer is unknown.
    return KillTimerIn(*q, window, id);
}

} // namespace px
