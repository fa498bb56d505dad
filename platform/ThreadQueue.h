// Queue hand-over between a starting thread and its creator. Used by
// px::MessageThread only; everything else goes through Messages.h.
#pragma once

#include "platform/Messages.h"

#include <memory>

namespace px::detail {

// An opaque queue owned by whoever holds the reference.
using QueueRef = std::shared_ptr<void>;

// Makes a queue with a fresh thread id for a thread about to start: posts to
// the id are kept until the thread adopts the queue.
QueueRef CreateQueueForNewThread(ThreadId& id);

// Makes the queue the calling thread's own (the thread has none yet).
void AdoptQueue(const QueueRef& queue);

// Ends the calling thread's queue now: posts to it fail with 1444 from here
// on, its windows and timers are gone, threads waiting in SendMessage for it
// get 0. Safe to call when the thread has no queue.
void EndThreadQueue();

// Ends a queue that was never adopted (the thread could not be started).
void DiscardQueue(const QueueRef& queue);

} // namespace px::detail
