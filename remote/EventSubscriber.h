// What the engine asks of an administration session subscribed to its
// events (CPontrixEngine::Subscribe).
//
// The remote control session implements it: QueueMessage appends a message
// to the session's outgoing queue (any thread may call it, it never waits
// for the network) and SubscriberAddress is the address of the session's
// client machine, which BroadcastToMachine compares.
//
//     class CRemoteControlSession : public CTCPSession, public IEventSubscriber { ... };
//     CPontrixEngine::Instance().Subscribe(this);    // on a registration command
//     CPontrixEngine::Instance().Unsubscribe(this);  // on close and at thread end
#pragma once

#include <cstdint>
#include <string>

class IEventSubscriber {
public:
    virtual ~IEventSubscriber() = default;

    // Queues one notification to the administration client. May raise (a
    // full queue); the engine's broadcast then drops this subscriber and
    // goes on with the others.
    virtual void QueueMessage(std::uint16_t type, const std::string& param1, const std::string& param2,
                              const std::string& param3) = 0;
    // The dotted address of the subscriber's client machine.
    virtual std::string SubscriberAddress() const = 0;

protected:
    IEventSubscriber() = default;
    IEventSubscriber(const IEventSubscriber&) = default;
    IEventSubscriber& operator=(const IEventSubscriber&) = default;
};
