#include "platform/MessageThread.h"

#include "platform/Sync.h"
#include "platform/ThreadQueue.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace px {

struct MessageThread::State {
    std::mutex mu;
    std::condition_variable cv;
    ThreadId id = 0;
    bool started = false;
    bool finished = false;
    bool autoDelete = false;
    int exitCode = 0;
    int quitCode = 0; // wParam of the WM_QUIT that ended Run; used on the thread only
};

namespace {

// The state of the MessageThread running on this thread, if any.
thread_local const void* t_runningState = nullptr;

struct StartArgs {
    MessageThread* self = nullptr;
    std::shared_ptr<void> state; // keeps the state alive whatever happens to self
    detail::QueueRef queue;
    int (*body)(MessageThread*) = nullptr;
};

std::size_t RoundStack(std::size_t bytes)
{
    long page = sysconf(_SC_PAGESIZE);
    std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
    std::size_t minimum = PTHREAD_STACK_MIN;
    if (bytes < minimum)
        bytes = minimum;
    return (bytes + pageSize - 1) / pageSize * pageSize;
}

} // namespace

// The thread's whole life; static so it can reach the private state.
struct MessageThreadRunner {
    static void* Main(void* p)
    {
        StartArgs* args = static_cast<StartArgs*>(p);
        MessageThread* self = args->self;
        auto state = std::static_pointer_cast<MessageThread::State>(args->state);
        detail::AdoptQueue(args->queue);
        delete args;
        t_runningState = state.get();

        int code = -1;
        try {
            code = self->InitInstance() ? self->Run() : self->ExitInstance();
        } catch (...) {
            code = -1; // nothing may leave a thread
        }
        // Posts fail with 1444 from here on, before anyone can see the thread ended.
        detail::EndThreadQueue();

        bool deleteSelf = false;
        {
            std::lock_guard<std::mutex> g(state->mu);
            state->exitCode = code;
            deleteSelf = state->autoDelete;
        }
        if (deleteSelf)
            delete self; // self is not touched again; only the local state is
        {
            std::lock_guard<std::mutex> g(state->mu);
            state->finished = true;
            state->cv.notify_all();
        }
        t_runningState = nullptr;
        return nullptr;
    }
};

MessageThread::MessageThread() : state_(std::make_shared<State>()) {}

MessageThread::~MessageThread()
{
    // An object deleted from its own thread (auto-delete, or by the thread's
    // code) must not wait for itself. Deleted by another thread while still
    // running: derived classes should have stopped it already; as a last
    // resort ask it to quit and wait, rather than free memory under it.
    if (t_runningState == state_.get())
        return;
    ThreadId id = 0;
    {
        std::lock_guard<std::mutex> g(state_->mu);
        if (!state_->started || state_->finished)
            return;
        id = state_->id;
    }
    PostThreadMessage(id, WM_QUIT, 0, 0);
    Join(INFINITE);
}

bool MessageThread::CreateThread(std::size_t stackBytes)
{
    std::shared_ptr<State> state = state_;
    std::lock_guard<std::mutex> g(state->mu);
    if (state->started && !state->finished)
        return false;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackBytes != 0 && pthread_attr_setstacksize(&attr, RoundStack(stackBytes)) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }

    ThreadId id = 0;
    detail::QueueRef queue = detail::CreateQueueForNewThread(id);
    auto* args = new StartArgs;
    args->self = this;
    args->state = state;
    args->queue = queue;
    state->id = id;
    state->started = true;
    state->finished = false;
    state->exitCode = 0;

    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &MessageThreadRunner::Main, args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete args;
        detail::DiscardQueue(queue);
        state->started = false;
        state->id = 0;
        return false;
    }
    // From here on `this` may already be gone (an auto-delete thread that ended
    // at once); only the local state is used until return.
    return true;
}

bool MessageThread::InitInstance() { return true; }

int MessageThread::Run()
{
    Message msg;
    while (GetMessage(msg)) {
        if (msg.window == 0)
            OnThreadMessage(msg);
        else
            DispatchMessage(msg);
    }
    state_->quitCode = static_cast<int>(static_cast<std::intptr_t>(msg.wParam));
    return ExitInstance();
}

bool MessageThread::OnThreadMessage(const Message&) { return false; }

int MessageThread::ExitInstance() { return state_->quitCode; }

ThreadId MessageThread::Id() const
{
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->id;
}

bool MessageThread::IsRunning() const
{
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->started && !state_->finished;
}

std::uint32_t MessageThread::Join(std::uint32_t timeoutMs)
{
    std::shared_ptr<State> state = state_;
    if (t_runningState == state.get())
        return WAIT_FAILED; // a thread cannot wait for its own end
    std::unique_lock<std::mutex> lk(state->mu);
    auto ended = [&] { return !state->started || state->finished; };
    if (timeoutMs == INFINITE) {
        state->cv.wait(lk, ended);
        return WAIT_OBJECT_0;
    }
    return state->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ended) ? WAIT_OBJECT_0
                                                                               : WAIT_TIMEOUT;
}

int MessageThread::ExitCode() const
{
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->exitCode;
}

void MessageThread::SetAutoDelete(bool autoDelete)
{
    std::lock_guard<std::mutex> g(state_->mu);
    state_->autoDelete = autoDelete;
}

} // namespace px
