#include "platform/MessageThread.h"

#include "platform/Sync.h"
#include "platform/ThreadQueue.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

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
    std::size_t stackBytes = 0;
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

std::atomic<std::size_t> g_running{0};

// System threads whose message thread has ended wait here a while for the
// next one to run, so that a busy service does not pay for making and
// tearing down a system thread per session. Each run gets a fresh queue and
// thread id, exactly as a new thread would.
class SpareThreads {
public:
    static SpareThreads& Instance()
    {
        static SpareThreads* spares = new SpareThreads; // never destroyed: spares may outlive statics
        return *spares;
    }

    struct Spare {
        std::size_t stackBytes = 0;
        StartArgs* work = nullptr;
        std::condition_variable cv;
    };

    // Hands args to a waiting spare with that stack size; false when none waits.
    bool Hand(StartArgs* args, std::size_t stackBytes)
    {
        Spare* chosen = nullptr;
        {
            std::lock_guard<std::mutex> g(mu_);
            // The one that has waited least: its processor is the likeliest
            // to be awake still, and its stack and data to be in the cache.
            for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
                Spare* spare = *it;
                if (spare->stackBytes == stackBytes && spare->work == nullptr) {
                    spare->work = args;
                    waiting_.erase(std::next(it).base());
                    chosen = spare;
                    break;
                }
            }
        }
        // Woken once the lock is let go, so that it does not wake only to
        // wait for the lock. (A spare lives as long as its system thread,
        // which cannot end before it has taken the work.)
        if (chosen != nullptr)
            chosen->cv.notify_one();
        return chosen != nullptr;
    }

    // Called by a system thread whose run has ended, with its own spare
    // record: the next run's arguments, or null when none came in time (the
    // thread then ends).
    StartArgs* Wait(Spare& self)
    {
        std::unique_lock<std::mutex> lk(mu_);
        self.work = nullptr;
        if (waiting_.size() >= kMostWaiting)
            return nullptr;
        waiting_.push_back(&self);
        self.cv.wait_for(lk, std::chrono::seconds(kWaitSeconds), [&] { return self.work != nullptr; });
        if (self.work == nullptr)
            std::erase(waiting_, &self);
        return self.work;
    }

private:
    static constexpr std::size_t kMostWaiting = 64;
    static constexpr int kWaitSeconds = 10;
    std::mutex mu_;
    std::vector<Spare*> waiting_;
};

} // namespace

// The thread's whole life; static so it can reach the private state.
struct MessageThreadRunner {
    // A system thread: runs message threads one after another while more come.
    static void* Main(void* p)
    {
        StartArgs* args = static_cast<StartArgs*>(p);
        const std::size_t stackBytes = args->stackBytes;
        // A run may name its system thread; the next run starts unnamed.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        SpareThreads::Spare spare;
        spare.stackBytes = stackBytes;
        while (args != nullptr) {
            RunOne(args);
            char now[16] = {};
            if (pthread_getname_np(pthread_self(), now, sizeof now) == 0 && std::strcmp(now, name) != 0)
                pthread_setname_np(pthread_self(), name);
            args = SpareThreads::Instance().Wait(spare);
        }
        return nullptr;
    }

    static void RunOne(StartArgs* args)
    {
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
        g_running.fetch_sub(1, std::memory_order_relaxed);
        detail::RenewThreadIdentity();
        SetLastError(0);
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

    ThreadId id = 0;
    detail::QueueRef queue = detail::CreateQueueForNewThread(id);
    auto* args = new StartArgs;
    args->self = this;
    args->state = state;
    args->queue = queue;
    args->stackBytes = stackBytes == 0 ? 0 : RoundStack(stackBytes);
    state->id = id;
    state->started = true;
    state->finished = false;
    state->exitCode = 0;
    g_running.fetch_add(1, std::memory_order_relaxed);

    if (!SpareThreads::Instance().Hand(args, args->stackBytes)) {
        pthread_attr_t attr;
        int rc = pthread_attr_init(&attr);
        if (rc == 0) {
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            if (args->stackBytes != 0)
                rc = pthread_attr_setstacksize(&attr, args->stackBytes);
            pthread_t thread;
            if (rc == 0)
                rc = pthread_create(&thread, &attr, &MessageThreadRunner::Main, args);
            pthread_attr_destroy(&attr);
        }
        if (rc != 0) {
            delete args;
            detail::DiscardQueue(queue);
            state->started = false;
            state->id = 0;
            g_running.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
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

std::size_t MessageThread::RunningThreads() { return g_running.load(std::memory_order_relaxed); }

void MessageThread::SetAutoDelete(bool autoDelete)
{
    std::lock_guard<std::mutex> g(state_->mu);
    state_->autoDelete = autoDelete;
}

} // namespace px
