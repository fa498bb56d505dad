// Scope guard for the recursive lock of a lockable collection (CLockableMap,
// CLockableList, CLockableArray and everything derived from them):
//
//     CCollectionLock lock(m_Services);      // Lock() now, Unlock() at scope end
//     for (auto& [name, service] : m_Services) ...
//
// The lock is released however the scope is left, also by an exception.
#pragma once

template <class Collection>
class CCollectionLock {
public:
    explicit CCollectionLock(const Collection& collection) : collection_(&collection)
    {
        collection_->Lock();
    }
    ~CCollectionLock()
    {
        if (collection_ != nullptr)
            collection_->Unlock();
    }
    CCollectionLock(const CCollectionLock&) = delete;
    CCollectionLock& operator=(const CCollectionLock&) = delete;

    // Releases the lock before the end of the scope.
    void Unlock()
    {
        if (collection_ != nullptr) {
            collection_->Unlock();
            collection_ = nullptr;
        }
    }

private:
    const Collection* collection_;
};
