// Mutexes, events, waits, the tick count.
#pragma once

#include <cstdint>
#include <memory>

namespace px {

namespace detail {
class WaitCore; // the notification state shared by the layer's own waitable objects
// The calling system thread is to count as a new thread for mutex ownership
// (it has ended one message thread and runs the next).
void RenewThreadIdentity();
}

constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
constexpr std::uint32_t WAIT_OBJECT_0 = 0;
constexpr std::uint32_t WAIT_TIMEOUT = 258;
constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// Something a thread can wait for with a time-out.
class Waitable {
public:
    virtual ~Waitable() = default;
    // WAIT_OBJECT_0 when acquired/signalled, WAIT_TIMEOUT when the time ran out.
    virtual std::uint32_t Wait(std::uint32_t timeoutMs = INFINITE) = 0;
    // The layer's own objects (Mutex, Event) expose their notification state so
    // that WaitForMultiple can wait on several at once without polling. Other
    // implementations return nullptr; WaitForMultiple accepts such an object
    // only when it is the only one.
    virtual detail::WaitCore* GetWaitCore() { return nullptr; }
};

// Recursive mutex owned by the thread that acquired it.
class Mutex : public Waitable {
public:
    Mutex();
    ~Mutex() override;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    std::uint32_t Wait(std::uint32_t timeoutMs = INFINITE) override;
    // False when the calling thread does not own it.
    bool Release();
    void lock() { Wait(INFINITE); }
    bool try_lock() { return Wait(0) == WAIT_OBJECT_0; }
    void unlock() { Release(); }
    detail::WaitCore* GetWaitCore() override;
private:
    struct State;
    std::unique_ptr<State> state_;
};

// Manual-reset (stays set until Reset) or auto-reset (one waiter takes it).
class Event : public Waitable {
public:
    Event(bool manualReset, bool initiallySet);
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    std::uint32_t Wait(std::uint32_t timeoutMs = INFINITE) override;
    void Set();
    void Reset();
    bool IsSet() const;
    detail::WaitCore* GetWaitCore() override;
private:
    struct State;
    std::unique_ptr<State> state_;
};

// Waits for any (waitAll false) or all of count objects; returns
// WAIT_OBJECT_0 + index of the first signalled, or WAIT_TIMEOUT.
// With waitAll the objects are taken together, never one by one (a mutex is
// not held while the wait goes on for the others). WAIT_FAILED for count 0, a
// null object, the same object twice with waitAll, or an object without a
// wait core among several.
std::uint32_t WaitForMultiple(Waitable* const* objects, std::uint32_t count, bool waitAll,
                              std::uint32_t timeoutMs);

// Milliseconds since an arbitrary start, 32 bits, wrapping.
std::uint32_t GetTickCount();

void Sleep(std::uint32_t ms);

} // namespace px
