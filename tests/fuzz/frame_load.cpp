// Administration frames from arbitrary bytes, as a hostile client could
// send them: plain messages and data objects, and tagged objects of the
// expected classes. Receiving must end normally or with an exception of the
// platform's family, never read out of bounds, leak or crash; and a message
// that loaded must frame again to the bytes it came from.
//
// Input: one byte choosing the receive of each frame (cycled), then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "net/X1SocketException.h"
#include "platform/Archive.h"
#include "platform/Collections.h"
#include "remote/FrameChannel.h"
#include "remote/PXDataObject.h"
#include "remote/PXRCPMessage.h"
#include "tests/support/MemoryTransport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    unsigned kinds = data[0];
    MemoryTransport transport(std::vector<std::uint8_t>(data + 1, data + size));
    CFrameChannel channel(transport);
    for (int frame = 0; frame < 16 && transport.position < transport.input.size(); ++frame) {
        std::size_t start = transport.position;
        switch ((kinds >> (2 * (frame % 4))) & 3) {
        case 0: {
            CPXRCPMessage message(9, "old");
            try {
                channel.ReadObject(message);
            } catch (const px::Exception&) {
                // Not loaded: nothing of it taken.
                if (!(message == CPXRCPMessage(9, "old")))
                    std::abort();
                break;
            }
            // Loaded: framing it again gives its own bytes (the payload may
            // have carried trailing bytes, and texts their long forms).
            std::vector<std::uint8_t> again = CFrameChannel::PlainFrame(message);
            MemoryTransport reread(again);
            CFrameChannel check(reread);
            CPXRCPMessage copy;
            check.ReadObject(copy);
            if (!(copy == message))
                std::abort();
            break;
        }
        case 1: {
            CPXDataObject value;
            channel.ReceiveObject(value); // logs nothing here, swallows all
            break;
        }
        case 2:
            try {
                std::unique_ptr<px::Object> obj = channel.ReceiveTaggedObject(PX_RUNTIME_CLASS(CPXDataObject));
                if (obj && !obj->IsKindOf(PX_RUNTIME_CLASS(CPXDataObject)))
                    std::abort();
            } catch (const px::Exception&) {
            }
            break;
        default:
            try {
                std::unique_ptr<px::Object> obj = channel.ReceiveTaggedObject(PX_RUNTIME_CLASS(px::ObList));
                if (obj && !obj->IsKindOf(PX_RUNTIME_CLASS(px::ObList)))
                    std::abort();
            } catch (const px::Exception&) {
            }
            break;
        }
        if (transport.position == start)
            break; // nothing left to take
    }
    return 0;
}
