// One login at the engine for the console: the administration client of
// remote/ logged in as the browser's user (or as the metrics account), owned
// by a thread of its own that reads the notifications into an
// ActivityModel and runs the commands the HTTP threads hand it, one at a
// time, so that the client is only ever used by that thread.
#pragma once

#include "ActivityModel.h"

#include "remote/AdminClient.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace console {

struct EngineAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 808;
};

class EngineLink {
public:
    // The engine ends idle administration sessions; a do-nothing command
    // this often keeps the link up.
    static constexpr auto kKeepAlive = std::chrono::seconds(30);

    // Connects and logs in (on the calling thread). Raises X1SocketException
    // when the link or the handshake fails (the engine's refusal code 105 to
    // 110 among them). login tells how the engine answered; on Refused the
    // alert's texts are in LoginRefusal().
    EngineLink(const EngineAddress& engine, const std::string& user, const std::string& password);
    ~EngineLink(); // closes the link and ends the thread
    EngineLink(const EngineLink&) = delete;
    EngineLink& operator=(const EngineLink&) = delete;

    AdminLogin Login() const { return m_login; }
    const CPXRCPMessage& LoginRefusal() const { return m_refusal; }
    const std::string& User() const { return m_user; }
    bool MustChangePassword() const { return m_mustChange.load(); }
    bool Alive() const { return m_alive.load(); }
    ActivityModel& Model() { return m_model; }

    // Runs job with the client on the link's thread and waits for it; its
    // exceptions pass on to the caller. A dead link raises X1SocketException.
    void Run(const std::function<void(CAdminClient&)>& job);
    // The command's closing reply (3, 2 or 4).
    std::uint16_t Command(const CPXRCPMessage& command);

    // Subscribes to the notifications and seeds the model with the activity
    // and service listings; then learns which actions the user's rights allow
    // (by commands that change nothing: terminating a session of no machine,
    // stopping-or-starting with neither 0 nor 1, retrieving the dialer
    // settings - whose profiles, when they come, seed the model too).
    // A user who may monitor the activity books ended sessions into the
    // console's shared hour of history and sees it.
    void StartWatching(const std::shared_ptr<TrafficHistory>& shared = {});
    nlohmann::json Rights() const;

    // Command 120; then waits for the login to complete. Returns "" when it
    // did, else the engine's reason.
    std::string ChangePassword(const std::string& oldPassword, const std::string& newPassword);

    // Command 60: the dialer's profiles into the model. The closing reply.
    std::uint16_t RefreshDialerProfiles();

    // The rows of the profiles in a dialer's archive form (as command 60
    // and notification 62 carry it): settings and status, never the
    // password. Raises px::ArchiveException when the bytes are no dialer.
    static nlohmann::json DialerProfileRows(const std::vector<std::uint8_t>& archive);

private:
    void Loop();
    // A notification or a listing's result into the model (with the
    // objects some of them carry).
    void Absorb(const CAdminNotification& notification, bool configurationToo = true);
    // Command 60 on the link's thread.
    std::uint16_t RetrieveDialer(CAdminClient& client);

    CAdminClient m_client;
    std::string m_user;
    AdminLogin m_login = AdminLogin::Refused;
    CPXRCPMessage m_refusal;
    std::atomic<bool> m_mustChange{false};
    std::atomic<bool> m_alive{true};
    std::atomic<bool> m_stop{false};
    ActivityModel m_model;

    mutable std::mutex m_jobsLock;
    std::deque<std::packaged_task<void()>> m_jobs;
    nlohmann::json m_rights = nlohmann::json::object();
    std::thread m_thread;
};

} // namespace console
