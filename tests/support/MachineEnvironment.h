// For test programs of sockets, links and sessions that run without the
// engine: a temporary machine for the whole program and the X1Socket window
// thread, set up before the first test. However many of the program's files
// ask for it, it is set up once.
//
//     namespace { const bool g_machine = UseProgramMachine(); }
#pragma once

bool UseProgramMachine();
