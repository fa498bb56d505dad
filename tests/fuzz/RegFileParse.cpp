// The .reg reader on arbitrary bytes: it must refuse or accept, never crash.
#include "platform/RegFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<px::RegFileChange> changes;
    px::RegFileError error;
    px::ParseRegFile(text, &changes, &error);
    std::string key;
    px::ParseMachineKeyName(text, &key);
    return 0;
}
