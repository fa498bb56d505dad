// The VDOLive proxy's message parsers on arbitrary player streams, fed as
// the session feeds them: into a unit buffer piece by piece, every whole
// message handled (proxy request, open request, hello and their ports).
// Parsing must never read beyond a message, never accept a message over
// the 2048-byte buffer, and find the same messages however the stream is
// split (here: whole, and in pieces of a size taken from the input).
//
// Input: one byte for the piece size, then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FeedInPieces.h"
#include "net/StreamUnitBuffer.h"
#include "proxies/vdolive/VDOLiveMessages.h"

namespace {

using namespace VDOLive;

struct Walk {
    CStreamUnitBuffer input{2 * kMaxMessage};
    std::vector<std::string> units;
    bool bad = false;

    void Handle()
    {
        while (!bad) {
            std::string why;
            Message m;
            Unit u = ParseMessage(input.Data(), input.Size(), m, why);
            if (u == Unit::Incomplete)
                return;
            if (u == Unit::Bad) {
                bad = true;
                units.push_back("bad " + why);
                return;
            }
            if (m.Size() > input.Size() || m.Size() > kMaxMessage)
                std::abort();
            // The parsers see only the message, as a copy of its own size.
            std::vector<std::uint8_t> message(input.Data(), input.Data() + m.Size());
            std::string unit = "type " + std::to_string(m.type);
            if (m.type == kTypeProxyRequest) {
                ProxyRequest r;
                unit += ParseProxyRequest(message.data(), message.size(), r, why)
                            ? " " + std::to_string(r.port) + " " + r.host + " " + r.file
                            : " refused " + why;
            } else if (m.type == kTypeOpenRequest || m.type == kTypeHello) {
                std::size_t offset = 0;
                std::uint32_t port = 0;
                if (m.type == kTypeOpenRequest && FindOpenRequestPort(message.data(), message.size(), offset, why)) {
                    if (offset + 4 > message.size())
                        std::abort();
                    WriteBE32(message.data() + offset, 1234);
                    unit += " port at " + std::to_string(offset);
                } else if (m.type == kTypeHello && IsExactHello(message.data(), message.size()) &&
                           HelloPort(message.data(), message.size(), port, why)) {
                    unit += " hello " + std::to_string(port);
                } else {
                    unit += " refused " + why;
                }
            }
            units.push_back(unit);
            input.Consume(m.Size());
        }
    }
};

std::vector<std::string> Parse(const std::uint8_t* data, std::size_t size, std::size_t piece)
{
    Walk walk;
    FeedInPieces(walk.input, data, size, piece, [&] {
        walk.Handle();
        return !walk.bad;
    });
    return walk.units;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    if (Parse(data, size, size == 0 ? 1 : size) != Parse(data, size, piece))
        std::abort();
    return 0;
}
