// A thread that runs the test's steps one after another, so a test can hold
// a lock on one thread and watch what happens on others.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

class LockWorker {
public:
    LockWorker() : thread_([this] { Run(); }) {}
    ~LockWorker()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    LockWorker(const LockWorker&) = delete;
    LockWorker& operator=(const LockWorker&) = delete;

    // Queues a step; its result arrives in the future.
    std::future<int> Post(std::function<int()> step)
    {
        std::packaged_task<int()> task(std::move(step));
        std::future<int> result = task.get_future();
        {
            std::lock_guard<std::mutex> lock(mu_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
        return result;
    }
    // Runs a step and waits for its result.
    int Call(std::function<int()> step) { return Post(std::move(step)).get(); }

private:
    void Run()
    {
        for (;;) {
            std::packaged_task<int()> task;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
                if (tasks_.empty())
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<int()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};
