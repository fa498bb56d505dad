// An hour of traffic in minute buckets: bytes per service and per user of
// the sessions that ended in each minute, and the most sessions open at
// once. One is kept for the whole console and fed by every engine link that
// may monitor the activity; an ended session is booked once however many
// links report it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace console {

class TrafficHistory {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::size_t kMinutes = 60;

    // A session's end (machine address, session number) with its bytes;
    // false when it was booked already.
    bool Book(const std::string& machine, unsigned long session, const std::string& service,
              const std::string& user, std::uint64_t bytes, Clock::time_point now);
    // The number of sessions one link sees open now.
    void NoteOpenSessions(std::size_t open, Clock::time_point now);
    // [{minute (seconds since the epoch), byService, byUser, sessions}], oldest first.
    nlohmann::json Json() const;

private:
    struct Minute {
        std::int64_t minute = 0;
        std::map<std::string, std::uint64_t> byService, byUser;
        std::size_t sessions = 0;
    };
    Minute& Bucket(Clock::time_point now);

    mutable std::mutex m_lock;
    std::deque<Minute> m_minutes;
    std::map<std::pair<std::string, unsigned long>, std::int64_t> m_booked; // minute booked in
};

} // namespace console
