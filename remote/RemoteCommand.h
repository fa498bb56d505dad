// The numbers of the administration protocol's commands and notifications,
// and the activity text of each command - shared by the engine's remote
// control session and the administration clients.
//
// A command is a CPXRCPMessage whose type is one of these numbers; its
// parameters are the message's three texts. Numbers inside texts are decimal
// (read with the C library's conversion: a text that is not a number is 0).
#pragma once

#include <cstdint>
#include <string>

class CPXRCPMessage;

namespace RemoteCommand {

enum Code : std::uint16_t {
    // Replies and the end of the login (see CPXRCPMessage::Reply).
    kAccepted = 1,
    kRefused = 2,
    kCompleted = 3,
    kFailed = 4,
    kLoginComplete = 5,

    kRetrieveAllSettings = 10, // always refused
    kUploadAllSettings = 11,   // always refused
    kCommit = 12,
    kReload = 13,

    kRetrieveUsers = 20,
    kUploadUsers = 21,
    kAddUser = 22,
    kDeleteUser = 23,
    kModifyUser = 24,
    kAddGroup = 25,
    kDeleteGroup = 26,
    kModifyGroup = 27,

    kRetrieveServices = 30,
    kUploadServices = 31,
    kAddService = 32,
    kDeleteService = 33,
    kModifyService = 34,
    kStartStopService = 35, // also the service-state notification

    kRetrievePolicies = 40,
    kUploadPolicies = 41,
    kModifyPolicies = 42,

    kRetrieveLocations = 50,
    kUploadLocations = 51,
    kAddLocation = 52,
    kDeleteLocation = 53,
    kModifyLocation = 54,
    kPromoteLocation = 55,
    kDemoteLocation = 56,

    kRetrieveDialer = 60,
    kUploadDialer = 61,
    kModifyDialer = 62,
    kDialHangUp = 63, // also the dialer's notification

    kRetrieveActivity = 70,
    kMachineAdded = 71,
    kMachineLevelSet = 72,
    kTerminateMachine = 73, // also "machine removed"
    kSessionCreated = 74,
    kSessionActivity = 75,
    kTerminateSession = 76, // also "session ended"

    kRegisterEverything = 80,
    kRegisterAlerts = 81,
    kRegisterMessages = 82,
    kRegisterActivity = 83,
    kRegisterDialler = 84,

    kAlert = 90, // also a command that does nothing
    kSendMessage = 91,
    kRequestToMachine = 100,
    kMachineRequest = 101,
    kNoOperation102 = 102,
    kNoOperation103 = 103,
    kNoOperation104 = 104,
    kNoOperation110 = 110,
    kNoOperation111 = 111,

    kChangePassword = 120, // also "the password must be changed first"

    kRetrieveCache = 130,
    kUpdateCache = 131, // also "cache settings changed"
    kPurgeCache = 132,
    kRemoveCacheEntry = 133,
    kRebuildCacheIndex = 134,

    kShutdown = 140,
};

// The command's activity text with its parameters put in ("Add user Bob",
// "Terminate session 17 on 192.168.0.5"); empty for commands without one and
// for 35 and 63 with a Param2 other than "0" and "1".
std::string Describe(const CPXRCPMessage& message);

// A number in a text, as the C library reads it (not a number: 0).
long NumberOf(const std::string& text);

// How many object frames follow a queued result or notification of this
// type when the engine sends it (22 a user, 32 a tagged service, 42 the
// eleven rights ...); 0 for the others.
unsigned ObjectFramesAfter(std::uint16_t type);

// The number of engine rights the policy commands carry.
constexpr unsigned kEngineRightCount = 11;

} // namespace RemoteCommand
