// CTimeSlice: one window of time, weekly or one-off.
//
//   Every 1      a weekly window on the days of EveryWhat (bit 0 Sunday,
//                bit 1 Monday ... bit 6 Saturday); with CheckTime the time of
//                day must also lie between StartTime and EndTime (times of
//                day on 1899-12-30).
//   Every 0      a one-off window: with CheckTime the moment must lie between
//                StartTime and EndTime (full date-times); without it every
//                moment matches.
//
// Both ends are inclusive. A weekly window whose start is later than its end
// matches no time of day. A moment or an end that is not a valid date-time
// matches nothing where it is compared.
//
// Registry form: "Name", "Description", "Every", "CheckTime", "EveryWhat"
// (REG_DWORD), "StartTime", "EndTime" (8-byte doubles); loading defaults
// Every 1, CheckTime 0, EveryWhat 127, both times 0.0.
// Archive form: Name, Description, Every, CheckTime, EveryWhat (32-bit each),
// StartTime, EndTime (status and double, 12 bytes each).
#pragma once

#include "platform/OleDateTime.h"
#include "policy/FilterComponent.h"

#include <cstdint>
#include <string>

class CTimeSlice : public CFilterComponent {
    PX_DECLARE_SERIAL(CTimeSlice)
public:
    static constexpr std::uint32_t kEveryDay = 127;
    static constexpr std::uint32_t kWeekdays = 62;
    static constexpr std::uint32_t kWeekend = 65;

    // Weekly on every day, no time check, both times the current local date
    // and time.
    CTimeSlice();
    // As the default, on the days of the bit set days.
    explicit CTimeSlice(std::uint32_t days);
    // Weekly on days between the times of day of from and to.
    CTimeSlice(std::uint32_t days, const px::OleDateTime& from, const px::OleDateTime& to);
    // One-off between the moments from and to.
    CTimeSlice(const px::OleDateTime& from, const px::OleDateTime& to);
    ~CTimeSlice() override;

    bool Matches(const px::OleDateTime& t) const;

    // "Every day", "Every weekday", "Every weekend" or "Every " and the day
    // letters (M T W Th F S Su), then " from <%X> to <%X>" with CheckTime;
    // a one-off window "From <%c> to <%c>". Stored in Description as well.
    std::string GetDescription() override;

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    std::uint32_t m_Every = 1;
    std::uint32_t m_CheckTime = 0;
    std::uint32_t m_EveryWhat = kEveryDay;
    px::OleDateTime m_StartTime;
    px::OleDateTime m_EndTime;
};
