// The engine as an NT service: starts the engine when the service runs and
// shuts it down when the service is stopped.
#pragma once

#include "engine/NTService.h"

#include <cstdint>

class CEngineService : public CNTService {
public:
    CEngineService();

    void Run() override;
    bool OnInit() override;
    void OnStop() override;
    void OnShutdown() override;
    bool OnUserControl(std::uint32_t code) override;

    // Writes the current value as "Current" under the service's Status key.
    void SaveCurrentStatus();

protected:
    std::uint32_t m_startValue = 0;   // "Start" of the service's Parameters key
    std::uint32_t m_currentValue = 0; // written on user control 128
};
