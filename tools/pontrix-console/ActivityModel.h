// What one engine link has learned from the notifications and listings:
// client machines and their sessions, the scroll of alerts and messages,
// service states, the dialer's last event, and an hour of traffic history
// (TrafficHistory). Shared between the link's reader thread and the HTTP
// threads, so every operation takes the model's lock.
#pragma once

#include "TrafficHistory.h"

#include "remote/PXRCPMessage.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace console {

class ActivityModel {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::size_t kScrollLines = 100;
    static constexpr std::size_t kEndedSessions = 20;

    ActivityModel() : m_history(std::make_shared<TrafficHistory>()) {}
    // Books the ended sessions into history from now on (the console's
    // shared hour) instead of the model's own.
    void ShareHistory(std::shared_ptr<TrafficHistory> history);

    // Takes in a notification or a listing's result. configurationToo: the
    // messages of configuration changes are scrolled (not for listings,
    // whose results carry the same numbers).
    void Take(const CPXRCPMessage& message, bool configurationToo = true, Clock::time_point now = Clock::now());
    // The dialer's profiles as a listing (command 60) or a change (62)
    // carried them: one row of settings and status each, in name order.
    // What dialer events (63) said of a profile since stays.
    void SetDialerProfiles(const nlohmann::json& rows);

    // Everything the page shows, as JSON (engine texts as they came; the
    // page writes them as text).
    nlohmann::json Snapshot() const;
    // Prometheus text exposition of the counters.
    std::string Metrics() const;

    // Changes so far; WaitForChange returns when it passes seen or after timeout.
    std::uint64_t Changes() const;
    std::uint64_t WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const;
    // Wakes the waiters (the link ended).
    void Close();
    bool Closed() const;

    // The kind of service a session belongs to, from its description
    // ("Telnet: host" is Telnet); the protocol names no service per session.
    static std::string ServiceOf(const std::string& description);

private:
    struct Machine {
        std::string user, level;
    };
    struct Session {
        std::string description, service;
        Clock::time_point since;
    };
    struct Traffic {
        std::uint64_t sent = 0, received = 0;
    };

    void Scroll(const std::string& kind, const std::string& title, const std::string& text, Clock::time_point now);
    void Changed();

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::uint64_t m_changes = 0;
    bool m_closed = false;

    std::map<std::string, Machine> m_machines;
    std::map<std::pair<std::string, unsigned long>, Session> m_sessions;
    std::deque<nlohmann::json> m_scroll;
    std::deque<nlohmann::json> m_ended; // the last sessions that ended, with their bytes
    std::map<std::string, std::string> m_serviceStates;
    nlohmann::json m_dialer;
    std::map<std::string, nlohmann::json> m_dialerProfiles;
    std::shared_ptr<TrafficHistory> m_history;
    std::map<std::string, Traffic> m_serviceTraffic, m_userTraffic;
    std::map<std::string, std::uint64_t> m_sessionsEnded;
};

} // namespace console
