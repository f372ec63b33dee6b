#pragma once

// Read-back of OBS's output and remote control for tests (see probe_capture.cpp).
// ConnectSignals at module load (before the scene collection loads), Start once OBS has finished
// loading, Stop at module unload.
void ProbeCaptureConnectSignals();
void ProbeCaptureStart();
void ProbeCaptureStop();
