/*
 * Plugs the RealAudio session into the general TCP service: the constructor sets the defaults, and
 * each accepted connection gets a newly allocated session.
 */
#include "proxies/realaudio/RealAudioService.h"

#include "proxies/realaudio/RealAudioSession.h"

PX_IMPLEMENT_SERIAL(CRealAudioService, CTCPService, 1)

const char* const CRealAudioService::kDefaultName = "RealAudio Proxy server";

CRealAudioService::CRealAudioService() : CTCPService(kDefaultPort, kDefaultName, kDefaultName)
{
    m_Kind = kKindRealAudio;
}

CTCPSession* CRealAudioService::CreateSession(px::SOCKET acceptedHandle)
{
    return new CRealAudioSession(acceptedHandle);
}
