/*
 * Keeps traffic in a deque of minute buckets in rising order. Booking an ended session and noting
 * the open count both go through Bucket, which opens the current minute and drops old ones; Json
 * copies out what is left. The three public methods take m_lock, and Bucket relies on its caller
 * holding it.
 */
#include "TrafficHistory.h"

namespace console {

namespace {
std::int64_t MinuteOf(TrafficHistory::Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count();
}
} // namespace

TrafficHistory::Minute& TrafficHistory::Bucket(Clock::time_point now)
{
    std::int64_t minute = MinuteOf(now);
    // A clock that was set back keeps using the newest bucket, so the deque stays sorted.
    if (m_minutes.empty() || m_minutes.back().minute < minute) {
        Minute fresh;
        fresh.minute = minute;
        m_minutes.push_back(std::move(fresh));
    }
    // With 60 minutes kept, minute 1000 makes 941 the oldest that stays.
    const std::int64_t oldest = minute - static_cast<std::int64_t>(kMinutes) + 1;
    while (!m_minutes.empty() && m_minutes.front().minute < oldest)
        m_minutes.pop_front();
    for (auto it = m_booked.begin(); it != m_booked.end();)
        it = it->second < oldest ? m_booked.erase(it) : std::next(it);
    return m_minutes.back();
}

bool TrafficHistory::Book(const std::string& machine, unsigned long session, const std::string& service,
                          const std::string& user, std::uint64_t bytes, Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Minute& bucket = Bucket(now);
    // The emplace fails for a session booked already, before its bytes are added again; the entry
    // lasts as long as its minute's bucket.
    if (!m_booked.emplace(std::make_pair(machine, session), bucket.minute).second)
        return false;
    bucket.byService[service] += bytes;
    if (!user.empty())
        bucket.byUser[user] += bytes;
    return true;
}

void TrafficHistory::NoteOpenSessions(std::size_t open, Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Minute& bucket = Bucket(now);
    if (open > bucket.sessions)
        bucket.sessions = open;
}

nlohmann::json TrafficHistory::Json() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    nlohmann::json history = nlohmann::json::array();
    for (const Minute& minute : m_minutes)
        history.push_back({{"minute", minute.minute * 60},
                           {"byService", minute.byService},
                           {"byUser", minute.byUser},
                           {"sessions", minute.sessions}});
    return history;
}

} // namespace console
