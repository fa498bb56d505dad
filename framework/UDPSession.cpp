/*
 * Passes an ended session back to its service for deletion; a session without a service deletes
 * itself.
 */
#include "framework/UDPSession.h"

#include "framework/UDPService.h"

PX_IMPLEMENT_SERIAL(CUDPSession, CSession, 1)

CUDPSession::CUDPSession(CUDPService* service) : m_Service(service) {}

CUDPSession::~CUDPSession() = default;

void CUDPSession::PostQuit(int)
{
    if (m_Service != nullptr) {
        m_Service->SessionEnded(this);
        return;
    }
    delete this;
}
