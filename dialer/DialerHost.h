// What the dialer asks of the engine that owns it (CPontrixEngine implements
// it; tests give a host of their own):
//
//   Broadcast                  event 63 to the subscribed administrators
//   GetLogManager              the thread that writes Dialer.log; null: no log
//   AnySessionUsesLocalAddress is a dial-up link's local address in use by a
//                              session (the client machine table's walk)?
//   AnyServiceExists           the fallback when a link's address is unknown
//   RestartDialer              ends the dialer's thread and starts it again;
//                              called on the dialer's own thread, so it must
//                              hand the work to another thread
#pragma once

#include <cstdint>
#include <string>

class CLogManager;

class IDialerHost {
public:
    virtual ~IDialerHost() = default;

    virtual void Broadcast(std::uint32_t event, const std::string& text1, const std::string& text2,
                           const std::string& text3) = 0;
    virtual CLogManager* GetLogManager() = 0;
    virtual bool AnySessionUsesLocalAddress(const std::string& address) = 0;
    virtual bool AnyServiceExists() = 0;
    virtual void RestartDialer() = 0;

protected:
    IDialerHost() = default;
    IDialerHost(const IDialerHost&) = default;
    IDialerHost& operator=(const IDialerHost&) = default;
};
