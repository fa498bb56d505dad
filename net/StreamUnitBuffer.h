// Bytes of a stream gathered until a protocol unit (a packet, a message, a
// header) is whole.
//
// A read notification reports that something has arrived, not that a unit
// has: a unit may come split over several notifications, and one
// notification may bring several units. A session that parses a stream
// keeps one of these per direction, fills it from the socket on each read
// notification and handles every unit that is whole, leaving the rest for
// the next fill. Units the protocol skips without reading (an ignored
// packet's payload) are skipped by count, so their size costs no memory.
//
// Used by one thread at a time (the session's own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class X1Socket;

class CStreamUnitBuffer {
public:
    explicit CStreamUnitBuffer(std::size_t capacity);

    // Receives what is waiting on the socket, up to the free space; the
    // bytes received. Raises X1SocketException as Receive does.
    int Fill(X1Socket& socket);
    // Adds bytes from elsewhere (false when they do not fit).
    bool Append(const void* data, std::size_t length);

    const std::uint8_t* Data() const { return m_Bytes.data(); }
    std::uint8_t* Data() { return m_Bytes.data(); }
    std::size_t Size() const { return m_Bytes.size(); }
    bool Has(std::size_t count) const { return m_Bytes.size() >= count; }
    std::size_t Capacity() const { return m_Capacity; }
    bool Full() const { return m_Bytes.size() >= m_Capacity; }

    // Drops the first count bytes (all of them when fewer are held).
    void Consume(std::size_t count);
    void Clear() { m_Bytes.clear(); }

    // The next count bytes of the stream are to be dropped, whether they are
    // held already or still to come.
    void Skip(std::size_t count);
    std::size_t SkipPending() const { return m_Skip; }

private:
    // Drops what of the pending skip is held.
    void ApplySkip();

    std::size_t m_Capacity;
    std::size_t m_Skip = 0;
    std::vector<std::uint8_t> m_Bytes;
};
