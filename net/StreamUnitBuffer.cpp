/*
 * Gathers stream bytes up to a fixed capacity and drops skipped ones as they arrive. Each way in
 * ends with ApplySkip, so while a skip is pending the buffer is empty.
 */
#include "net/StreamUnitBuffer.h"

#include "net/X1Socket.h"

#include <algorithm>
#include <cstring>

CStreamUnitBuffer::CStreamUnitBuffer(std::size_t capacity) : m_Capacity(capacity) { m_Bytes.reserve(capacity); }

int CStreamUnitBuffer::Fill(X1Socket& socket)
{
    if (Full())
        return 0;
    std::size_t held = m_Bytes.size();
    // Opens all the free space for Receive to write into; the size is then cut back to what
    // arrived, or to the old size on an exception.
    m_Bytes.resize(m_Capacity);
    int n = 0;
    try {
        n = socket.Receive(m_Bytes.data() + held, static_cast<int>(m_Capacity - held));
    } catch (...) {
        m_Bytes.resize(held);
        throw;
    }
    m_Bytes.resize(held + static_cast<std::size_t>(std::max(n, 0)));
    ApplySkip();
    return n;
}

bool CStreamUnitBuffer::Append(const void* data, std::size_t length)
{
    if (length > m_Capacity - m_Bytes.size())
        return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    m_Bytes.insert(m_Bytes.end(), p, p + length);
    ApplySkip();
    return true;
}

void CStreamUnitBuffer::Consume(std::size_t count)
{
    count = std::min(count, m_Bytes.size());
    m_Bytes.erase(m_Bytes.begin(), m_Bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

void CStreamUnitBuffer::Skip(std::size_t count)
{
    m_Skip += count;
    ApplySkip();
}

void CStreamUnitBuffer::ApplySkip()
{
    // Skip(10) with 4 bytes held drops those 4 and leaves 6 pending.
    std::size_t n = std::min(m_Skip, m_Bytes.size());
    if (n == 0)
        return;
    Consume(n);
    m_Skip -= n;
}
