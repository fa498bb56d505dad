// What every dial-up library does the same with its callers' buffers: the
// size protocol of the enumerations and of the projection query, and the
// error texts.
#pragma once

#include "platform/RasApi.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace pxras {

// Copies records into the caller's buffer of *bytes bytes; a buffer too
// small gets the size needed back in *bytes and no records.
template <class Record>
std::uint32_t FillRecords(Record* buffer, std::uint32_t* bytes, std::uint32_t* count, const std::vector<Record>& records)
{
    if (bytes == nullptr || count == nullptr)
        return kRasErrorInvalidParameter;
    const std::uint64_t needed = static_cast<std::uint64_t>(records.size()) * sizeof(Record);
    if (*bytes < needed || (buffer == nullptr && needed > 0)) {
        *bytes = static_cast<std::uint32_t>(needed);
        *count = 0;
        return kRasErrorBufferTooSmall;
    }
    for (std::size_t i = 0; i < records.size(); ++i)
        buffer[i] = records[i];
    *count = static_cast<std::uint32_t>(records.size());
    *bytes = static_cast<std::uint32_t>(needed);
    return kRasSuccess;
}

// The checks before a projection query: only the PPP IP projection is
// known, and a buffer too small gets the size needed back in *size.
inline std::uint32_t CheckPppIpBuffer(std::uint32_t projection, const void* buffer, std::uint32_t* size)
{
    if (size == nullptr || projection != kRasProjectionPppIp)
        return kRasErrorInvalidParameter;
    if (buffer == nullptr || *size < sizeof(PxRasPppIp)) {
        *size = sizeof(PxRasPppIp);
        return kRasErrorBufferTooSmall;
    }
    return kRasSuccess;
}

// The answer of a projection query whose buffer passed CheckPppIpBuffer.
inline std::uint32_t ReturnPppIp(void* buffer, std::uint32_t* size, const char* localAddress)
{
    PxRasPppIp record{};
    record.size = sizeof record;
    RasCopyField(record.ipAddress, sizeof record.ipAddress, localAddress);
    std::memcpy(buffer, &record, sizeof record);
    *size = sizeof record;
    return kRasSuccess;
}

// RasGetErrorStringA: the text of an error code into the caller's buffer.
inline std::uint32_t CopyErrorString(std::uint32_t error, char* buffer, std::uint32_t size)
{
    const char* text = RasErrorText(error);
    if (buffer == nullptr || size == 0 || text == nullptr)
        return kRasErrorInvalidParameter;
    RasCopyField(buffer, size, text);
    return kRasSuccess;
}

} // namespace pxras
