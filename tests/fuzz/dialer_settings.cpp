// Loads the dialer's settings (the archive form commands 61 and 62 upload,
// and the one command 60 and notification 62 give the web console) from
// arbitrary bytes into a dialer that was never started. Whatever the input,
// loading must end normally or with an archive or memory exception, never
// read out of bounds, leak or overflow; and whatever loaded must store and
// load again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "dialer/Dialer.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"

namespace {

std::vector<std::uint8_t> Stored(CDialer& dialer)
{
    px::Archive out = px::Archive::ForStoring();
    dialer.Serialize(out);
    return out.TakeBytes();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CDialer dialer;
    try {
        px::Archive in = px::Archive::ForLoading(data, size);
        dialer.Serialize(in);
    } catch (const px::ArchiveException&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const std::vector<std::uint8_t> once = Stored(dialer);
    CDialer again;
    px::Archive in = px::Archive::ForLoading(once.data(), once.size());
    again.Serialize(in);
    if (Stored(again) != once)
        std::abort();
    return 0;
}
