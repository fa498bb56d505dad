// The administration tests' engine (accounts seeded, a Telnet proxy, the
// remote control service on a free port), compiled into this folder's
// test program as well.
#include "../remote/RemoteAdminTestBed.cpp"
