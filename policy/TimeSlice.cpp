/*
 * Tests a moment against one window of time, either repeated on chosen weekdays or fixed to full
 * dates. Matches first checks the day, then reduces the moment to its time of day and compares it
 * with the ends; a fixed window skips the reduction. The constructors must therefore store the
 * ends in the form that m_Every calls for.
 */
#include "policy/TimeSlice.h"

#include "config/RegistryAccess.h"
#include "platform/ArchiveValues.h"

PX_IMPLEMENT_SERIAL(CTimeSlice, CFilterComponent, 1)

CTimeSlice::CTimeSlice()
    : m_StartTime(px::OleDateTime::GetCurrentTime()), m_EndTime(m_StartTime)
{
}

// CheckTime stays 0, so the current time stored in both ends plays no part until someone sets it.
CTimeSlice::CTimeSlice(std::uint32_t days) : CTimeSlice()
{
    m_EveryWhat = days;
}

// The dates are cut off because Matches compares times of day: 9:00 is stored as 0.375, whatever
// day from had.
CTimeSlice::CTimeSlice(std::uint32_t days, const px::OleDateTime& from, const px::OleDateTime& to)
    : m_Every(1), m_CheckTime(1), m_EveryWhat(days), m_StartTime(from.TimeOfDay()),
      m_EndTime(to.TimeOfDay())
{
}

CTimeSlice::CTimeSlice(const px::OleDateTime& from, const px::OleDateTime& to)
    : m_Every(0), m_CheckTime(1), m_EveryWhat(0), m_StartTime(from), m_EndTime(to)
{
}

CTimeSlice::~CTimeSlice() = default;

bool CTimeSlice::Matches(const px::OleDateTime& t) const
{
    px::OleDateTime v = t;
    if (m_Every != 0) {
        const int day = t.GetDayOfWeek(); // -1 for a moment that is not valid
        // Days run from 1 for Sunday to 7 for Saturday, so day - 1 is the bit. Wednesday, 4, tests
        // 8, which is in kWeekdays (2+4+8+16+32 = 62); Saturday tests 64, which is not. The range
        // test comes first, as -1 would give a negative shift.
        if (day < 1 || day > 7 || (m_EveryWhat & (1u << (day - 1))) == 0)
            return false;
        v = t.TimeOfDay();
    }
    // Written as "inside" rather than "not outside": an unordered comparison
    // (a value that is not valid) is then no match.
    if (m_CheckTime != 0 && !(v >= m_StartTime && v <= m_EndTime))
        return false;
    return true;
}

std::string CTimeSlice::GetDescription()
{
    std::string text;
    if (m_Every != 0) {
        text = "Every ";
        // The named sets need an exact match; others are spelled out. 42 is 2+8+32, bits 1, 3 and
        // 5, and gives "Every MWF".
        if (m_EveryWhat == kEveryDay) {
            text += "day";
        } else if (m_EveryWhat == kWeekdays) {
            text += "weekday";
        } else if (m_EveryWhat == kWeekend) {
            text += "weekend";
        } else {
            // Monday first, Sunday last.
            static const char* const kLetters[7] = {"Su", "M", "T", "W", "Th", "F", "S"};
            for (int bit : {1, 2, 3, 4, 5, 6, 0})
                if ((m_EveryWhat & (1u << bit)) != 0)
                    text += kLetters[bit];
        }
        if (m_CheckTime != 0)
            text += " from " + m_StartTime.Format("%X") + " to " + m_EndTime.Format("%X");
    } else {
        text = "From " + m_StartTime.Format("%c") + " to " + m_EndTime.Format("%c");
    }
    m_Description = text;
    return text;
}

// Writes each value every time, so an earlier slice's values in the same key are overwritten
// without deleting the key.
void CTimeSlice::SaveToRegistry(const std::string& keyPath)
{
    CFilterComponent::SaveToRegistry(keyPath);
    WriteDWORD(keyPath, "Every", m_Every);
    WriteDWORD(keyPath, "CheckTime", m_CheckTime);
    WriteDWORD(keyPath, "EveryWhat", m_EveryWhat);
    // Only the number is stored, not the status, so loading sets the status itself; the archive
    // form carries both.
    WriteDouble(keyPath, "StartTime", m_StartTime.Value());
    WriteDouble(keyPath, "EndTime", m_EndTime.Value());
}

void CTimeSlice::LoadFromRegistry(const std::string& keyPath)
{
    CFilterComponent::LoadFromRegistry(keyPath);
    m_Every = ReadDWORD(keyPath, "Every", 1);
    // A key without values loads as every day with no time check, which matches every valid
    // moment.
    m_CheckTime = ReadDWORD(keyPath, "CheckTime", 0);
    m_EveryWhat = ReadDWORD(keyPath, "EveryWhat", kEveryDay);
    // Valid unless the stored double is no date at all (NaN, out of range).
    m_StartTime = px::OleDateTime::FromParts(px::OleDateTime::valid, ReadDouble(keyPath, "StartTime", 0.0));
    m_EndTime = px::OleDateTime::FromParts(px::OleDateTime::valid, ReadDouble(keyPath, "EndTime", 0.0));
}

void CTimeSlice::Serialize(px::Archive& ar)
{
    CFilterComponent::Serialize(ar);
    if (ar.IsStoring()) {
        // The order must equal that of the reading branch, since the archive holds no field names.
        ar << m_Every << m_CheckTime << m_EveryWhat << m_StartTime << m_EndTime;
    } else {
        ar >> m_Every >> m_CheckTime >> m_EveryWhat >> m_StartTime >> m_EndTime;
    }
}
