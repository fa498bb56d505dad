// pontrix-ras: the simulated dial-up lines by hand, as a user dials and hangs
// up outside the engine.
//
//     pontrix-ras dial ENTRY      dials (with the phonebook's User and Password)
//     pontrix-ras hangup ENTRY    hangs up the entry's connection
//     pontrix-ras list            phonebook entries and active connections
//
// The phonebook is the one the simulated library uses (PONTRIX_RAS_SIM, or
// ras/phonebook.ini in the machine directory); connections made here are
// seen by the engine, and the other way round.
#include "platform/ProgramPaths.h"
#include "platform/rasapi/SimRas.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: pontrix-ras dial ENTRY | hangup ENTRY | list\n");
    return 2;
}

// Gives the library's wording for an error, or its bare number when the library has no text for
// it.
std::string Text(std::uint32_t error)
{
    char buffer[kRasErrorTextSize];
    if (pxras::SimGetErrorString(error, buffer, sizeof buffer) == 0)
        return buffer;
    return "dial-up error " + std::to_string(error);
}

// Asks twice: the call without a buffer reports the bytes needed, the second fills the records.
// With any first answer but "buffer too small" the list is empty.
std::vector<PxRasConnection> Connections()
{
    std::uint32_t bytes = 0, count = 0;
    std::vector<PxRasConnection> records;
    if (pxras::SimEnumConnections(nullptr, &bytes, &count) == kRasErrorBufferTooSmall) {
        records.resize(bytes / sizeof(PxRasConnection));
        // A failed second call must not let unfilled records through, so the count drops to zero.
        if (pxras::SimEnumConnections(records.data(), &bytes, &count) != 0)
            count = 0;
    }
    // Connections can end between the two calls. With room for 3 and 2 returned, the list is cut
    // to 2; it never grows past what was allocated.
    records.resize(count < records.size() ? count : records.size());
    return records;
}

int Dial(const std::string& entryName)
{
    std::vector<pxras::SimEntry> entries = pxras::ReadSimPhonebook();
    // The pointer leads into entries, so that vector has to live as long as entry is used.
    const pxras::SimEntry* entry = pxras::FindSimEntry(entries, entryName);
    if (entry == nullptr) {
        std::fprintf(stderr, "pontrix-ras: %s: %s\n", entryName.c_str(), Text(kRasErrorCannotFindEntry).c_str());
        return 1;
    }
    PxRasDialParams params{};
    // The structure carries its own size, which is set before it is handed to the library.
    params.size = sizeof params;
    RasCopyField(params.entryName, sizeof params.entryName, entryName.c_str());
    // A phonebook entry without User or Password is dialled with empty fields.
    RasCopyField(params.userName, sizeof params.userName, entry->user.value_or("").c_str());
    RasCopyField(params.password, sizeof params.password, entry->password.value_or("").c_str());
    RasCopyField(params.domain, sizeof params.domain, "*");
    PxRasHandle handle = 0;
    // No callback is passed, so the returned value is taken as the outcome of the whole dial.
    std::uint32_t result = pxras::SimDial(&params, nullptr, nullptr, &handle);
    if (result != 0) {
        // A failed dial can still hand back a handle. It is hung up so that no half-made
        // connection stays behind, and the message keeps the dial's error, not that of the
        // hang-up.
        if (handle != 0)
            pxras::SimHangUp(handle);
        std::fprintf(stderr, "pontrix-ras: %s: %s\n", entryName.c_str(), Text(result).c_str());
        return 1;
    }
    std::printf("%s connected (handle %lu)\n", entryName.c_str(), static_cast<unsigned long>(handle));
    return 0;
}

int HangUp(const std::string& entryName)
{
    for (const PxRasConnection& connection : Connections()) {
        // The name must match exactly, letter case included. Only the first match is hung up, and
        // the loop ends there either way.
        if (entryName == connection.entryName) {
            std::uint32_t result = pxras::SimHangUp(connection.handle);
            if (result != 0) {
                std::fprintf(stderr, "pontrix-ras: %s: %s\n", entryName.c_str(), Text(result).c_str());
                return 1;
            }
            std::printf("%s hung up\n", entryName.c_str());
            return 0;
        }
    }
    std::fprintf(stderr, "pontrix-ras: %s: not connected\n", entryName.c_str());
    return 1;
}

int List()
{
    for (const pxras::SimEntry& entry : pxras::ReadSimPhonebook())
        std::printf("entry\t%s\n", entry.name.c_str());
    for (const PxRasConnection& connection : Connections()) {
        PxRasConnStatus status{};
        status.size = sizeof status;
        // Stays when the status cannot be had, as for a connection that ended after it was listed.
        const char* state = "gone";
        // Connected is tested first; otherwise a nonzero error means failed, and no error means
        // the dial is still under way.
        if (pxras::SimGetConnectStatus(connection.handle, &status) == 0)
            state = status.state == kRasStateConnected ? "connected" : (status.error != 0 ? "failed" : "dialling");
        std::printf("connection\t%s\t%lu\t%s\n", connection.entryName, static_cast<unsigned long>(connection.handle),
                    state);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The program path has to be known before ProgramDirectory is asked for, and the simulated
    // library needs that directory before a command reads the phonebook.
    px::SetProgramPath(argv[0]);
    pxras::SetSimProgramDirectory(px::ProgramDirectory());
    // The argument count must fit exactly, so a missing or extra argument ends in the usage text
    // and status 2.
    if (argc == 3 && std::strcmp(argv[1], "dial") == 0)
        return Dial(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "hangup") == 0)
        return HangUp(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "list") == 0)
        return List();
    return Usage();
}
