// Program entry of the engine.
#include "platform/ProgramPaths.h"

#include <cstdio>

int main(int argc, char* argv[])
{
    px::SetProgramPath(argv[0]);
    std::fprintf(stderr, "PontrixEngine: the service shell is not built yet\n");
    return 1;
}
