// The remote control session's command dispatcher fed arbitrary frames, as
// a logged-in administrator's hostile client could send them: commands with
// any parameters, the objects of their exchanges (whole, cut short, of the
// wrong class, oversized), in any order. Every command must end with a
// reply, never crash, read out of bounds or leak; queued results are sent.
//
// Input: one byte (bit 0: the login is complete), then the byte stream.
// The engine object is the process's, without its threads; the rights that
// would end the process (Shutdown) or open listening sockets (ServiceAdd)
// are given to nobody, so those commands are refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/PontrixEngine.h"
#include "platform/Archive.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/User.h"
#include "remote/FrameChannel.h"
#include "remote/RemoteControlSession.h"
#include "tests/support/MemoryTransport.h"

namespace {

struct Setup {
    std::vector<std::vector<std::uint8_t>> rights;

    Setup()
    {
        // A machine of its own for the registry the commit command writes.
        char dir[] = "/tmp/pxfuzz.XXXXXX";
        if (::mkdtemp(dir) != nullptr)
            ::setenv("PONTRIX_MACHINE", dir, 1);
        CPontrixEngine& engine = CPontrixEngine::Instance();
        engine.MakeProcessWide();
        engine.EnsureDefaultRights();
        engine.Right(CPontrixEngine::kShutdown).RemoveRecipient("Administrators");
        engine.Right(CPontrixEngine::kServiceAdd).RemoveRecipient("Administrators");
        for (std::size_t i = 0; i < CPontrixEngine::kRightCount; ++i) {
            std::vector<std::uint8_t> frame = CFrameChannel::PlainFrame(engine.Right(i));
            rights.emplace_back(frame.begin() + 4, frame.end());
        }
    }

    // Every input starts from the same configuration.
    void Reset()
    {
        CPontrixEngine& engine = CPontrixEngine::Instance();
        CGroupMemberDatabase& database = engine.UserDatabase();
        {
            CGroupMemberDatabase::Guard lock(database);
            database.DeleteAllAccounts();
            database.EnsureBuiltInAccounts();
            if (CUser* admin = database.GetUser("Administrator")) {
                admin->m_Password = "secret";
                admin->m_UserMustChangePassword = false;
            }
        }
        engine.Locations().DeleteAll();
        for (std::size_t i = 0; i < CPontrixEngine::kRightCount; ++i) {
            px::Archive ar = px::Archive::ForLoading(rights[i].data(), rights[i].size());
            engine.Right(i).Serialize(ar);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Setup setup;
    if (size < 1)
        return 0;
    setup.Reset();
    MemoryTransport transport(std::vector<std::uint8_t>(data + 1, data + size));
    auto session = std::make_unique<CRemoteControlSession>();
    session->AdoptChannel(std::make_unique<CFrameChannel>(transport), "Administrator");
    if ((data[0] & 1) != 0) {
        session->QueueResult(5);
        session->SendNextQueued();
    }
    for (int command = 0; command < 64 && transport.position < transport.input.size(); ++command) {
        bool goesOn = session->ReceiveCommand();
        while (session->QueuedCount() > 0)
            session->SendNextQueued();
        if (!goesOn)
            break;
    }
    CPontrixEngine::Instance().Unsubscribe(session.get());
    return 0;
}
