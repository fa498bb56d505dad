// A message thread for tests: runs functions on itself, records the thread
// messages it gets and the messages of windows it made, and lets the test
// wait for them.
#pragma once

#include "platform/MessageThread.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class TestThread : public px::MessageThread {
public:
    TestThread();
    ~TestThread() override; // quits and joins

    // Runs fn on the thread and waits. An X1SocketException thrown by fn is
    // thrown again here; any other exception as a std::runtime_error.
    void Call(const std::function<void()>& fn);

    // A hidden window on this thread whose messages are recorded.
    px::WindowHandle MakeWindow(const std::string& title = "test window");

    // Waits until a recorded message matches (up to timeoutMs); the match is
    // taken out of the record.
    bool WaitFor(const std::function<bool(const px::Message&)>& match, std::uint32_t timeoutMs,
                 px::Message* found = nullptr);
    // How many recorded messages match (nothing is taken).
    int Count(const std::function<bool(const px::Message&)>& match);
    void Clear();

    // Matches a message number and, unless wParam is ~0, its wParam.
    static std::function<bool(const px::Message&)> Is(std::uint32_t message, px::WPARAM wParam = ~px::WPARAM(0));

    bool OnThreadMessage(const px::Message& msg) override;

    // Recording of thread messages; when false, unknown thread messages are dropped.
    void SetRecording(bool on);

private:
    void Record(const px::Message& msg);

    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<px::Message> m_messages;
    bool m_recording = true;
};
