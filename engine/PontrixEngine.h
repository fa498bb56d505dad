// The engine: the one object that owns the engine's whole state.
//
// For now only the two entry points the service shell calls exist, and they
// do nothing; the engine thread (configuration, services, log manager, cache,
// dialer) fills them in.
#pragma once

class CPontrixEngine {
public:
    CPontrixEngine() = default;
    CPontrixEngine(const CPontrixEngine&) = delete;
    CPontrixEngine& operator=(const CPontrixEngine&) = delete;

    // Starts the engine thread and returns at once.
    bool Initialize();
    // Tears the engine down; exitProcess 1 ends the process afterwards.
    void ShutDown(int exitProcess);

    // The process-wide engine, created with the process.
    static CPontrixEngine& Instance();
};
