// Program entry of the engine.
#include "engine/ProgramEntry.h"
#include "platform/ProgramPaths.h"

int main(int argc, char* argv[])
{
    px::SetProgramPath(argv[0]);
    return PontrixEngineMain(argc, argv);
}
