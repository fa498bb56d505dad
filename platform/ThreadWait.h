// How a message thread's wait also watches descriptors. The socket layer
// hands each thread the sockets whose notifications it receives; the
// thread's own message wait polls them, so that a notification needs no
// hop through a poller thread. Used by the platform layer only.
#pragma once

#include "platform/Messages.h"

#include <poll.h>

#include <vector>

namespace px::detail {

struct ThreadWaitHooks {
    // On the waiting thread, with no queue lock held: appends the
    // descriptors the thread watches, with the events of interest.
    void (*collect)(ThreadId thread, std::vector<pollfd>& fds);
    // On the waiting thread, with no queue lock held, after a wait in which
    // some of the collected descriptors reported events.
    void (*ready)(ThreadId thread, std::vector<pollfd>& fds);
    // The thread's queue has closed: its descriptors need another watcher.
    void (*ended)(ThreadId thread);
};

// One set of hooks per process (the socket layer's), set once.
void SetThreadWaitHooks(const ThreadWaitHooks* hooks);

// What a thread watches has changed: a wait in progress ends and looks again.
// Nothing happens for a thread that is not waiting (it collects afresh before
// it next waits) or has gone.
void WatchSetChanged(ThreadId thread);

// Returns once thread is not (or no longer) inside the poll it may be
// waiting in. A poll holds on to every descriptor it watches, so a socket
// closed meanwhile would stay open (listening, or without its FIN sent)
// until the poll ends. Never called by thread itself.
void WaitUntilOutOfPoll(ThreadId thread);

// The calling thread's id, or 0 when it has no queue (none is made).
ThreadId CurrentThreadIdIfAny();

// True while thread has a live queue.
bool ThreadHasQueue(ThreadId thread);

} // namespace px::detail
