/*
 * Writes and reads Currency, OleDateTime and Time as fixed-width fields through the archive's
 * typed calls, each reader taking the fields in the order its writer put them.
 */
#include "platform/ArchiveValues.h"

namespace px {

Archive& operator<<(Archive& ar, const Currency& value)
{
    ar.WriteInt32(value.GetStatus());
    ar.WriteInt32(value.Hi());
    ar.WriteUInt32(value.Lo());
    return ar;
}

Archive& operator>>(Archive& ar, Currency& value)
{
    // Separate statements fix the read order, which function arguments would not guarantee. If a
    // read throws, value keeps its old contents.
    const std::int32_t status = ar.ReadInt32();
    const std::int32_t hi = ar.ReadInt32();
    const std::uint32_t lo = ar.ReadUInt32();
    value = Currency::FromParts(status, hi, lo);
    return ar;
}

Archive& operator<<(Archive& ar, const OleDateTime& value)
{
    ar.WriteInt32(value.GetStatus());
    ar.WriteDouble(value.Value());
    return ar;
}

Archive& operator>>(Archive& ar, OleDateTime& value)
{
    const std::int32_t status = ar.ReadInt32();
    const double days = ar.ReadDouble();
    value = OleDateTime::FromParts(status, days);
    return ar;
}

Archive& operator<<(Archive& ar, const Time& value)
{
    ar.WriteUInt32(value.Seconds32());
    return ar;
}

Archive& operator>>(Archive& ar, Time& value)
{
    value = Time::FromSeconds32(ar.ReadUInt32());
    return ar;
}

} // namespace px
