// The RealAudio proxy's parsers on arbitrary player and server streams, fed
// as the session feeds them: into a unit buffer piece by piece, every whole
// unit handled, skipped payloads dropped by count. Parsing must never read
// beyond the bytes held, never call a unit whole that is not, and find the
// same units however the stream is split (here: whole, and in pieces of a
// size taken from the input).
//
// Input: one byte for the piece size, one choosing the player's or the
// server's side, then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FeedInPieces.h"
#include "net/StreamUnitBuffer.h"
#include "proxies/realaudio/RealAudioPackets.h"

namespace {

using namespace RealAudio;

struct Walk {
    CStreamUnitBuffer input{4096};
    int state = 0; // 0 proxy packets, 1 player opening, 2 player messages, 3 server opening, 4 reply, 5 done
    std::vector<std::string> units;
    bool bad = false;

    void Handle()
    {
        while (!bad && state != 5) {
            std::string why;
            const std::uint8_t* d = input.Data();
            std::size_t n = input.Size();
            if (state == 0) {
                ProxyPacket p;
                Unit u = ParseProxyPacket(d, n, p, why);
                if (u == Unit::Incomplete)
                    return;
                if (u == Unit::Bad) {
                    bad = true;
                    units.push_back("bad packet " + why);
                    return;
                }
                if (p.payloadRead && kProxyHeaderSize + p.payloadLength > n)
                    std::abort(); // whole, but not there
                std::string unit = "packet " + std::to_string(p.command);
                if (p.payloadRead) {
                    unit += ":" + std::string(reinterpret_cast<const char*>(d) + kProxyHeaderSize, p.payloadLength);
                    if (p.command == kCommandServerName || p.command == kCommandStatus)
                        unit += "|" + PrintableText(d + kProxyHeaderSize, p.payloadLength);
                    input.Consume(kProxyHeaderSize + p.payloadLength);
                } else {
                    input.Consume(kProxyHeaderSize);
                    input.Skip(p.payloadLength);
                }
                units.push_back(unit);
                if (p.command == kCommandConnect)
                    state = 1;
            } else if (state == 1 || state == 3) {
                std::size_t size = state == 1 ? kClientOpeningSize : kServerOpeningSize;
                if (n < size)
                    return;
                units.push_back("opening");
                input.Consume(size);
                ++state;
            } else if (state == 2) {
                StreamMessage m;
                Unit u = ParseStreamMessage(d, n, m, why);
                if (u == Unit::Incomplete)
                    return;
                if (u == Unit::Bad) {
                    bad = true;
                    units.push_back("bad message " + why);
                    return;
                }
                if (m.Size() > n || m.Size() > kMessageHeaderSize + kMaxMessageBody)
                    std::abort();
                units.push_back("message " + std::to_string(m.id) + ":" +
                                std::string(reinterpret_cast<const char*>(d), m.Size()));
                input.Consume(m.Size());
                if (m.id == kMessageEnd)
                    state = 5;
            } else if (state == 4) {
                if (n < kServerReplySize)
                    return;
                units.push_back(IsRobustReply(d) ? "robust " + std::to_string(ReadBE16(d + 4)) : "plain reply");
                input.Consume(kServerReplySize);
                state = 5;
            }
        }
    }
};

std::vector<std::string> Parse(const std::uint8_t* data, std::size_t size, std::size_t piece, int firstState)
{
    Walk walk;
    walk.state = firstState;
    FeedInPieces(walk.input, data, size, piece, [&] {
        walk.Handle();
        return !walk.bad && walk.state != 5;
    });
    return walk.units;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::size_t piece = 1 + data[0] % 64;
    int firstState = data[1] % 2 == 0 ? 0 : 3;
    data += 2;
    size -= 2;
    if (Parse(data, size, size == 0 ? 1 : size, firstState) != Parse(data, size, piece, firstState))
        std::abort(); // the split changed what was found
    return 0;
}
