// The streaming services as the service manager makes them, and the
// quick-start configuration that offers both on loopback.
#include "config/RegistryAccess.h"
#include "framework/Service.h"
#include "platform/Registry.h"
#include "support/ChildProcess.h"
#include "support/ServiceTestBed.h"

#include <gtest/gtest.h>

namespace {

TEST(StreamingServices, MadeByClassNameWithTheirDefaults)
{
    struct Case {
        const char* className;
        std::uint32_t port;
        const char* name;
        std::uint32_t kind;
    };
    for (Case k : {Case{"CRealAudioService", 1090, "RealAudio Proxy server", CService::kKindRealAudio},
                   Case{"CVDOLiveService", 7000, "VDOLive Proxy server", CService::kKindVDOLive}}) {
        SCOPED_TRACE(k.className);
        std::unique_ptr<CService> service = px::CreateObjectAs<CService>(k.className);
        // Stops the test before the checks below would go through a null pointer.
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->m_Port, k.port);
        EXPECT_EQ(service->GetName(), k.name);
        // A new service's description equals its name, so one field of the case serves both
        // checks.
        EXPECT_EQ(service->GetDescription(), k.name);
        EXPECT_EQ(service->GetKind(), k.kind);
    }
}

TEST(StreamingQuickStart, RealAudioOn1090AndVDOLiveOn7000BoundToLoopback)
{
    TempProgramDirectory dir;
    // The import runs in a child process. This process closes its registry before that and reopens
    // it afterwards, so that the reads below see what the child stored.
    px::Registry::Close();
    ProgramResult imported =
        RunProgram(dir.Program("pontrix-reg"), {"import", std::string(PONTRIX_SOURCE_DIR) + "/resources/default-config.reg"});
    ASSERT_EQ(imported.exitCode, 0) << imported.out << imported.err;
    px::Registry::Reopen();
    struct Case {
        const char* key;
        const char* type;
        std::uint32_t port;
    };
    for (Case k : {Case{"Services\\RealAudio Proxy server", "CRealAudioService", 1090},
                   Case{"Services\\VDOLive Proxy server", "CVDOLiveService", 7000}}) {
        SCOPED_TRACE(k.key);
        // The fallbacks passed to the reads, an empty text and 0, differ from every expected value
        // in these checks, so an entry missing from the imported file fails the test instead of
        // passing unnoticed.
        EXPECT_EQ(ReadText(k.key, "ServiceType", ""), k.type);
        EXPECT_EQ(ReadDWORD(k.key, "PortNumber", 0), k.port);
        EXPECT_EQ(ReadDWORD(k.key, "SpecifiedInterfaceAddress", 0), 1u);
        EXPECT_EQ(ReadText(k.key, "InterfaceAddress", ""), "127.0.0.1");
        EXPECT_EQ(ReadDWORD(k.key, "Enabled", 0), 1u);
    }
}

} // namespace
