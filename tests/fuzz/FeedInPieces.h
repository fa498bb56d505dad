// Feeds a stream into a unit buffer as a socket delivers it: in pieces of
// a given size, as much of each as fits, the units handled after every
// addition. No unit may fill the buffer without being whole, so a full
// buffer that handling leaves full is a fault (abort).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/StreamUnitBuffer.h"

// handle() handles the whole units held and answers whether to go on.
template <class Handle>
void FeedInPieces(CStreamUnitBuffer& input, const std::uint8_t* data, std::size_t size, std::size_t piece,
                  Handle handle)
{
    for (std::size_t at = 0; at < size; at += piece) {
        std::size_t n = std::min(piece, size - at);
        for (std::size_t done = 0; done < n;) {
            std::size_t room = input.Capacity() - input.Size();
            if (room == 0)
                std::abort();
            std::size_t k = std::min(room, n - done);
            input.Append(data + at + done, k);
            done += k;
            if (!handle())
                return;
        }
    }
}
