#include "engine/PontrixEngine.h"

bool CPontrixEngine::Initialize()
{
    return true;
}

void CPontrixEngine::ShutDown(int exitProcess)
{
    (void)exitProcess;
}

CPontrixEngine& CPontrixEngine::Instance()
{
    static CPontrixEngine engine;
    return engine;
}
