#include "platform/Sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace px {

namespace {

using Clock = std::chrono::steady_clock;

// Owner identity for mutexes. std::thread::id values may be reused once a
// thread has ended; a counter never is, so a new thread can never find itself
// owning a mutex that an ended thread left locked.
// A system thread that runs one message thread after another takes a new
// identity for each.
std::atomic<std::uint64_t> g_nextToken{1};
thread_local std::uint64_t t_token = 0;

std::uint64_t SelfToken()
{
    if (t_token == 0)
        t_token = g_nextToken.fetch_add(1, std::memory_order_relaxed);
    return t_token;
}

std::optional<Clock::time_point> DeadlineAfter(std::uint32_t timeoutMs)
{
    if (timeoutMs == INFINITE)
        return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

} // namespace

namespace detail {

void RenewThreadIdentity() { t_token = 0; }

// One waiting thread. Objects it waits for set `notified` under `m` whenever
// their state changes; the thread then re-examines them.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool notified = false;
};

class WaitCore {
public:
    virtual ~WaitCore() = default;

    std::mutex mu; // guards the object's state and the waiter list
    std::vector<Waiter*> waiters;

    // Both called with mu held.
    virtual bool ReadyLocked(std::uint64_t self) const = 0;
    virtual void TakeLocked(std::uint64_t self) = 0;

    void NotifyLocked()
    {
        for (Waiter* w : waiters) {
            std::lock_guard<std::mutex> g(w->m);
            w->notified = true;
            w->cv.notify_one();
        }
    }
    void AddWaiter(Waiter* w)
    {
        std::lock_guard<std::mutex> g(mu);
        waiters.push_back(w);
    }
    void RemoveWaiter(Waiter* w)
    {
        std::lock_guard<std::mutex> g(mu);
        waiters.erase(std::remove(waiters.begin(), waiters.end(), w), waiters.end());
    }
};

namespace {

// Blocks until the waiter is notified or the deadline passes. False on time-out.
bool Park(Waiter& w, const std::optional<Clock::time_point>& deadline)
{
    std::unique_lock<std::mutex> lk(w.m);
    if (!deadline) {
        w.cv.wait(lk, [&] { return w.notified; });
        return true;
    }
    return w.cv.wait_until(lk, *deadline, [&] { return w.notified; });
}

void ClearNotified(Waiter& w)
{
    std::lock_guard<std::mutex> g(w.m);
    w.notified = false;
}

// Takes the first ready object; its index, or -1.
int TryAny(WaitCore* const* cores, std::uint32_t count, std::uint64_t self)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        std::lock_guard<std::mutex> g(cores[i]->mu);
        if (cores[i]->ReadyLocked(self)) {
            cores[i]->TakeLocked(self);
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Takes all objects at once or none. `ordered` is the set sorted by address,
// the one lock order every multi-object wait uses.
bool TryAll(const std::vector<WaitCore*>& ordered, std::uint64_t self)
{
    for (WaitCore* c : ordered)
        c->mu.lock();
    bool ready = std::all_of(ordered.begin(), ordered.end(),
                             [&](WaitCore* c) { return c->ReadyLocked(self); });
    if (ready)
        for (WaitCore* c : ordered)
            c->TakeLocked(self);
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it)
        (*it)->mu.unlock();
    return ready;
}

std::uint32_t WaitCores(WaitCore* const* cores, std::uint32_t count, bool waitAll,
                        std::uint32_t timeoutMs)
{
    const std::uint64_t self = SelfToken();
    std::vector<WaitCore*> ordered;
    if (waitAll) {
        ordered.assign(cores, cores + count);
        std::sort(ordered.begin(), ordered.end());
    }
    auto attempt = [&]() -> int {
        if (waitAll)
            return TryAll(ordered, self) ? 0 : -1;
        return TryAny(cores, count, self);
    };

    int got = attempt();
    if (got >= 0)
        return WAIT_OBJECT_0 + static_cast<std::uint32_t>(got);
    if (timeoutMs == 0)
        return WAIT_TIMEOUT;

    const auto deadline = DeadlineAfter(timeoutMs);
    Waiter waiter;
    for (std::uint32_t i = 0; i < count; ++i)
        cores[i]->AddWaiter(&waiter);
    std::uint32_t result = WAIT_TIMEOUT;
    for (;;) {
        // Registered before looking again, so a change between the look and
        // the park is never missed: it sets `notified`.
        ClearNotified(waiter);
        got = attempt();
        if (got >= 0) {
            result = WAIT_OBJECT_0 + static_cast<std::uint32_t>(got);
            break;
        }
        if (!Park(waiter, deadline)) {
            // One last look: the state may have changed right at the deadline.
            got = attempt();
            if (got >= 0)
                result = WAIT_OBJECT_0 + static_cast<std::uint32_t>(got);
            break;
        }
    }
    for (std::uint32_t i = 0; i < count; ++i)
        cores[i]->RemoveWaiter(&waiter);
    return result;
}

} // namespace
} // namespace detail

// --- Mutex ------------------------------------------------------------------

struct Mutex::State : detail::WaitCore {
    std::uint64_t owner = 0;
    std::uint32_t depth = 0;

    bool ReadyLocked(std::uint64_t self) const override { return owner == 0 || owner == self; }
    void TakeLocked(std::uint64_t self) override
    {
        owner = self;
        ++depth;
    }
};

Mutex::Mutex() : state_(std::make_unique<State>()) {}
Mutex::~Mutex() = default;

detail::WaitCore* Mutex::GetWaitCore() { return state_.get(); }

std::uint32_t Mutex::Wait(std::uint32_t timeoutMs)
{
    detail::WaitCore* core = state_.get();
    return detail::WaitCores(&core, 1, false, timeoutMs);
}

bool Mutex::Release()
{
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->depth == 0 || state_->owner != SelfToken())
        return false;
    if (--state_->depth == 0) {
        state_->owner = 0;
        state_->NotifyLocked();
    }
    return true;
}

// --- Event ------------------------------------------------------------------

struct Event::State : detail::WaitCore {
    bool manual = false;
    bool set = false;

    bool ReadyLocked(std::uint64_t) const override { return set; }
    void TakeLocked(std::uint64_t) override
    {
        if (!manual)
            set = false; // an auto-reset event lets exactly one waiter through
    }
};

Event::Event(bool manualReset, bool initiallySet) : state_(std::make_unique<State>())
{
    state_->manual = manualReset;
    state_->set = initiallySet;
}
Event::~Event() = default;

detail::WaitCore* Event::GetWaitCore() { return state_.get(); }

std::uint32_t Event::Wait(std::uint32_t timeoutMs)
{
    detail::WaitCore* core = state_.get();
    return detail::WaitCores(&core, 1, false, timeoutMs);
}

void Event::Set()
{
    std::lock_guard<std::mutex> g(state_->mu);
    state_->set = true;
    state_->NotifyLocked();
}

void Event::Reset()
{
    std::lock_guard<std::mutex> g(state_->mu);
    state_->set = false;
}

bool Event::IsSet() const
{
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->set;
}

// --- Waits ------------------------------------------------------------------

std::uint32_t WaitForMultiple(Waitable* const* objects, std::uint32_t count, bool waitAll,
                              std::uint32_t timeoutMs)
{
    if (objects == nullptr || count == 0)
        return WAIT_FAILED;
    std::vector<detail::WaitCore*> cores(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (objects[i] == nullptr)
            return WAIT_FAILED;
        cores[i] = objects[i]->GetWaitCore();
        if (cores[i] == nullptr) {
            if (count == 1)
                return objects[0]->Wait(timeoutMs);
            return WAIT_FAILED;
        }
    }
    if (waitAll) {
        std::vector<detail::WaitCore*> sorted = cores;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            return WAIT_FAILED;
    }
    return detail::WaitCores(cores.data(), count, waitAll, timeoutMs);
}

std::uint32_t GetTickCount()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms.count()));
}

void Sleep(std::uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace px
