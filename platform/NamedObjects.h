// Named kernel objects of the machine: named mutexes.
//
// The namespace is the machine directory: a mutex named N lives as lock
// files under MachineDirectory()/objects/, so two machine directories never
// share an object. The object exists while any process holds a handle to it
// (each handle keeps a shared flock on N.lock); ownership is an exclusive
// flock on N.owner. The kernel drops both when a process dies, so a mutex
// whose holders have all gone is free again, and one whose owner died is
// handed to the next waiter with WAIT_ABANDONED.
//
// Names are case-sensitive; any byte outside [A-Za-z0-9._-] is stored
// %XX-escaped in the file name. Handles do not survive exec; a child made
// with fork alone shares the parent's handles (and keeps the object alive).
// Objects of several processes meet only when every process resolves the
// same machine directory at create time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Sync.h"

namespace px {

constexpr std::uint32_t ERROR_INVALID_NAME = 123;
constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr std::uint32_t ERROR_NOT_OWNER = 288;
constexpr std::uint32_t WAIT_ABANDONED = 0x80;

class NamedMutex : public Waitable {
public:
    ~NamedMutex() override;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Acquires ownership for the calling thread (recursively: each Wait
    // needs a Release). WAIT_OBJECT_0, WAIT_ABANDONED when the previous
    // owner's process ended while it owned the mutex, WAIT_TIMEOUT, or
    // WAIT_FAILED.
    std::uint32_t Wait(std::uint32_t timeoutMs = INFINITE) override;
    // False (last error 288) when the calling thread does not own it.
    bool Release();

    const std::string& Name() const;
    // True when the calling thread owns it.
    bool IsOwnedByCaller() const;

private:
    friend std::unique_ptr<NamedMutex> CreateNamedMutex(const std::string&, bool, std::uint32_t*);
    friend std::unique_ptr<NamedMutex> OpenNamedMutex(const std::string&, std::uint32_t*);
    struct State;
    explicit NamedMutex(std::unique_ptr<State> state);
    static std::unique_ptr<NamedMutex> Open(const std::string& name, bool create,
                                            bool initiallyOwned, std::uint32_t* error);
    std::unique_ptr<State> state_;
};

// Creates the mutex, or opens it when it exists already. The error
// (0, ERROR_ALREADY_EXISTS when it existed, or the failure) goes to *error
// when given and to the calling thread's last error. initiallyOwned gives
// ownership to the calling thread only when the mutex is new. nullptr on
// failure (ERROR_INVALID_NAME for an empty name or one over 260 bytes).
// Destroying the object closes the handle; ownership still held then is
// abandoned.
std::unique_ptr<NamedMutex> CreateNamedMutex(const std::string& name, bool initiallyOwned,
                                             std::uint32_t* error = nullptr);

// Opens an existing mutex; nullptr with error 2 (ERROR_FILE_NOT_FOUND) when
// nobody holds one of that name.
std::unique_ptr<NamedMutex> OpenNamedMutex(const std::string& name, std::uint32_t* error = nullptr);

} // namespace px
