// CLockableObject: base of single configuration records (filter components,
// locations, users, client machines). It gives each record a shared/exclusive
// lock with time-outs, so session threads can read a record while the engine
// thread or the remote administration changes it.
//
//     if (user->Lock(CLockableObject::kShared, 5000) == 0) {
//         ... read fields ...
//         user->Unlock(CLockableObject::kShared);
//     }
//
// or with the scope guard:
//
//     CObjectLock lock(*user, CLockableObject::kExclusive);
//     if (lock) { ... change fields ... }
//
// Lock semantics:
//   - Lock(mode, timeoutMs) returns 0 when the lock was taken, the wait result
//     (258, WAIT_TIMEOUT) when the time ran out, and -1 at once for a mode
//     other than 0 (shared) or 1 (exclusive). The time-out covers the whole
//     request; px::INFINITE waits without limit.
//   - Many readers or one writer. Writers go before new readers: from the
//     moment a writer asks, threads that do not already read the record wait
//     until no writer is waiting or writing.
//   - A thread that already holds the shared lock may take it again even while
//     a writer waits (otherwise it would wait for a writer that waits for it).
//   - The writer may lock again in either mode (exclusive re-entry, and
//     shared inside exclusive counts as part of the exclusive hold); the record
//     stays exclusively locked until every one of its locks is unlocked.
//   - A reader cannot upgrade: a thread holding only the shared lock that asks
//     for the exclusive lock gets 258 at once instead of waiting for itself.
//   - Unlock on the thread that locked. An Unlock without a matching Lock does
//     nothing.
//
// Persistence: SaveToRegistry / LoadFromRegistry do nothing at this level
// (the record has no settings of its own); Serialize stores nothing either.
// Copying a record copies nothing of the lock: the copy has a fresh, unlocked
// lock of its own.
#pragma once

#include "config/RegistryPersistent.h"
#include "platform/Object.h"
#include "platform/Sync.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class CLockableObject : public px::Object, public CRegistryPersistent {
    PX_DECLARE_SERIAL(CLockableObject)
public:
    static constexpr int kShared = 0;
    static constexpr int kExclusive = 1;

    CLockableObject();
    CLockableObject(const CLockableObject& other);
    CLockableObject& operator=(const CLockableObject& other);
    ~CLockableObject() override;

    int Lock(int mode, std::uint32_t timeoutMs = px::INFINITE) const;
    void Unlock(int mode) const;

    void Serialize(px::Archive& ar) override;
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;

private:
    int LockShared(std::uint32_t timeoutMs) const;
    int LockExclusive(std::uint32_t timeoutMs) const;
    void UnlockShared() const;
    void UnlockExclusive() const;
    // With gate_ held: ends the exclusive hold once no lock of the writer is left.
    void ReleaseWriterLocked() const;
    // With gate_ held: no-writer is set exactly when no writer waits or writes.
    void UpdateNoWriterLocked() const;

    // Every change of the counters and of the events' states happens under
    // gate_, so a reader's entry and a writer's claim can never overlap; the
    // events only wake the threads that wait, which then look again.
    mutable std::mutex gate_;
    mutable std::uint32_t readers_ = 0;         // threads' shared locks held
    mutable std::uint32_t waitingWriters_ = 0;  // writers waiting for the readers to leave
    mutable std::uint32_t activeWriters_ = 0;   // writers past the readers: waiting for or holding the mutex
    mutable px::Mutex writeMutex_;              // held by the one writer
    mutable px::Event noWriter_{true, true};    // set: readers may enter
    mutable px::Event noReader_{true, true};    // set: no reader holds the lock
    mutable std::thread::id owner_;             // the writer holding writeMutex_
    mutable std::uint32_t ownerExclusive_ = 0;  // its exclusive locks
    mutable std::uint32_t ownerShared_ = 0;     // its shared locks taken while writing
};

// Scope guard: locks in the constructor, unlocks (if taken) in the
// destructor, also when an exception leaves the scope.
class CObjectLock {
public:
    CObjectLock(const CLockableObject& object, int mode, std::uint32_t timeoutMs = px::INFINITE);
    ~CObjectLock();
    CObjectLock(const CObjectLock&) = delete;
    CObjectLock& operator=(const CObjectLock&) = delete;

    // The result of Lock: 0 when held.
    int Result() const { return result_; }
    bool IsLocked() const { return result_ == 0 && object_ != nullptr; }
    explicit operator bool() const { return IsLocked(); }
    // Releases the lock before the end of the scope.
    void Unlock();

private:
    const CLockableObject* object_;
    int mode_;
    int result_;
};
