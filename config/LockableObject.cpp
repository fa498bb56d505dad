/*
 * Builds a shared/exclusive lock from counters guarded by gate_, two events that wake waiting
 * threads and a mutex that admits one writer at a time. A writer announces itself, waits for the
 * readers to leave, claims the lock and then takes writeMutex_; a reader enters once no writer
 * waits or writes. A per-thread list of shared holds decides who may re-enter and who is refused
 * an upgrade. CObjectLock pairs one Lock with at most one Unlock.
 */
#include "config/LockableObject.h"

#include <algorithm>
#include <chrono>
#include <vector>

PX_IMPLEMENT_SERIAL(CLockableObject, px::Object, 1)

namespace {

using Clock = std::chrono::steady_clock;

// What is left of one Lock request's time-out, for each wait inside it.
class Deadline {
public:
    explicit Deadline(std::uint32_t timeoutMs)
        : infinite_(timeoutMs == px::INFINITE), end_(Clock::now() + std::chrono::milliseconds(timeoutMs))
    {
    }
    std::uint32_t Remaining() const
    {
        if (infinite_)
            return px::INFINITE;
        // Rounds up: with 0.3 ms left the wait is 1 ms, where rounding down would give 0 and end
        // the request early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        if (left <= 0)
            return 0;
        // The cap keeps a finite remainder from being taken for px::INFINITE.
        return static_cast<std::uint32_t>(std::min<long long>(left, px::INFINITE - 1));
    }

private:
    bool infinite_;
    Clock::time_point end_;
};

// The shared locks this thread holds, per record. It lets a reader lock
// again while a writer waits, and it refuses an upgrade. The pointers are
// only compared, never followed.
struct ReadHold {
    const CLockableObject* object;
    std::uint32_t count;
};
// Thread-local, so gate_ is not needed to guard it; a shared lock must be given back on the thread
// whose list holds it.
thread_local std::vector<ReadHold> t_readHolds;

ReadHold* FindReadHold(const CLockableObject* object)
{
    for (ReadHold& hold : t_readHolds)
        if (hold.object == object)
            return &hold;
    return nullptr;
}

void AddReadHold(const CLockableObject* object)
{
    if (ReadHold* hold = FindReadHold(object))
        ++hold->count;
    else
        t_readHolds.push_back({object, 1});
}

void DropReadHold(const CLockableObject* object)
{
    // The entry goes when its count reaches zero, because FindReadHold takes its mere presence as
    // a hold and LockExclusive would refuse this thread.
    auto it = std::find_if(t_readHolds.begin(), t_readHolds.end(),
                           [object](const ReadHold& hold) { return hold.object == object; });
    if (it != t_readHolds.end() && --it->count == 0)
        t_readHolds.erase(it);
}

} // namespace

CLockableObject::CLockableObject() = default;

CLockableObject::CLockableObject(const CLockableObject& other)
    : px::Object(other), CRegistryPersistent(other)
{
}

CLockableObject& CLockableObject::operator=(const CLockableObject& other)
{
    // Only the bases are assigned. The target's counters, events and owner stay as they are, since
    // threads may hold or await its lock.
    px::Object::operator=(other);
    CRegistryPersistent::operator=(other);
    return *this;
}

CLockableObject::~CLockableObject() = default;

int CLockableObject::Lock(int mode, std::uint32_t timeoutMs) const
{
    switch (mode) {
    case kShared:
        return LockShared(timeoutMs);
    case kExclusive:
        return LockExclusive(timeoutMs);
    default:
        return -1;
    }
}

void CLockableObject::Unlock(int mode) const
{
    if (mode == kShared)
        UnlockShared();
    else if (mode == kExclusive)
        UnlockExclusive();
}

int CLockableObject::LockShared(std::uint32_t timeoutMs) const
{
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> gate(gate_);
        // A writer's own shared lock is counted in ownerShared_, not in readers_, so noReader_
        // stays set and the thread never waits for itself.
        if (owner_ == self) {
            ++ownerShared_;
            return 0;
        }
        // Already a reader: enter beside waiting writers (they wait for this
        // thread), but never beside a writer that has claimed the lock.
        if (FindReadHold(this) != nullptr && activeWriters_ == 0) {
            ++readers_;
            noReader_.Reset();
            AddReadHold(this);
            return 0;
        }
    }
    Deadline deadline(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> gate(gate_);
            // Check and entry happen under one hold of gate_, so no writer can claim the lock in
            // between. The check also comes before the first wait, so a time-out of 0 still
            // succeeds on a free lock.
            if (waitingWriters_ == 0 && activeWriters_ == 0) {
                ++readers_;
                noReader_.Reset();
                AddReadHold(this);
                return 0;
            }
        }
        // Waits without gate_, which writers need in order to finish. A wake-up grants nothing:
        // another writer may have asked meanwhile, so the loop checks the counters again.
        std::uint32_t result = noWriter_.Wait(deadline.Remaining());
        if (result != px::WAIT_OBJECT_0)
            return static_cast<int>(result);
    }
}

int CLockableObject::LockExclusive(std::uint32_t timeoutMs) const
{
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> gate(gate_);
        if (owner_ == self) {
            ++ownerExclusive_;
            return 0;
        }
        // A reader asking to write would wait for itself.
        if (FindReadHold(this) != nullptr)
            return static_cast<int>(px::WAIT_TIMEOUT);
        // From here on new readers wait.
        ++waitingWriters_;
        // Resets noWriter_, so readers that arrive later block on it instead of spinning through
        // their loop.
        UpdateNoWriterLocked();
    }
    Deadline deadline(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> gate(gate_);
            if (readers_ == 0) {
                // Claimed: no reader can enter until this writer is done.
                --waitingWriters_;
                ++activeWriters_;
                break;
            }
        }
        // The announcement stays in place during this wait. Readers that already hold the lock can
        // still re-enter, so readers_ is checked again after waking.
        std::uint32_t result = noReader_.Wait(deadline.Remaining());
        if (result != px::WAIT_OBJECT_0) {
            std::lock_guard<std::mutex> gate(gate_);
            // Withdraws the announcement; a count left behind would keep new readers out for good.
            --waitingWriters_;
            UpdateNoWriterLocked();
            return static_cast<int>(result);
        }
    }
    // Several writers can have claimed the lock by now; the mutex picks one. The wait runs without
    // gate_, since the current writer needs it to release the mutex. It gets only the rest of the
    // time: of 5000 ms, 3000 spent on readers leave 2000.
    std::uint32_t result = writeMutex_.Wait(deadline.Remaining());
    std::lock_guard<std::mutex> gate(gate_);
    if (result != px::WAIT_OBJECT_0) {
        // Gives up the claim. If another writer still holds the lock, activeWriters_ stays above
        // zero and readers keep waiting.
        --activeWriters_;
        UpdateNoWriterLocked();
        return static_cast<int>(result);
    }
    owner_ = self;
    ownerExclusive_ = 1;
    ownerShared_ = 0;
    return 0;
}

void CLockableObject::UnlockShared() const
{
    std::lock_guard<std::mutex> gate(gate_);
    // The writer's shared locks were never added to readers_, so they are taken off ownerShared_
    // instead.
    if (owner_ == std::this_thread::get_id() && ownerShared_ > 0) {
        --ownerShared_;
        ReleaseWriterLocked();
        return;
    }
    if (readers_ == 0)
        return;
    DropReadHold(this);
    if (--readers_ == 0)
        noReader_.Set();
}

void CLockableObject::UnlockExclusive() const
{
    std::lock_guard<std::mutex> gate(gate_);
    if (owner_ != std::this_thread::get_id() || ownerExclusive_ == 0)
        return;
    --ownerExclusive_;
    ReleaseWriterLocked();
}

void CLockableObject::ReleaseWriterLocked() const
{
    // Order of unlocking is free: after an exclusive and a shared lock the counts are 1 and 1,
    // Unlock(kExclusive) leaves 0 and 1, and the mutex is held until Unlock(kShared).
    if (ownerExclusive_ != 0 || ownerShared_ != 0)
        return;
    owner_ = std::thread::id();
    writeMutex_.Release();
    // With a second writer already queued on the mutex the count falls from 2 to 1, noWriter_
    // stays reset, and the lock passes on without readers in between.
    --activeWriters_;
    UpdateNoWriterLocked();
}

void CLockableObject::UpdateNoWriterLocked() const
{
    if (waitingWriters_ == 0 && activeWriters_ == 0)
        noWriter_.Set();
    else
        noWriter_.Reset();
}

void CLockableObject::Serialize(px::Archive& ar)
{
    px::Object::Serialize(ar);
}

void CLockableObject::SaveToRegistry(const std::string& keyPath) {}

void CLockableObject::LoadFromRegistry(const std::string& keyPath) {}

// --- CObjectLock ---------------------------------------------------------------

CObjectLock::CObjectLock(const CLockableObject& object, int mode, std::uint32_t timeoutMs)
    : object_(&object), mode_(mode), result_(object.Lock(mode, timeoutMs))
{
}

CObjectLock::~CObjectLock()
{
    Unlock();
}

void CObjectLock::Unlock()
{
    // Clearing object_ below makes a second call, or the destructor after an early Unlock, do
    // nothing. A failed Lock has a non-zero result_, so nothing is released for it.
    if (result_ == 0 && object_ != nullptr)
        object_->Unlock(mode_);
    object_ = nullptr;
}
