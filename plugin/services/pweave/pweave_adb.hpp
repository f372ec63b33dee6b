#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace relmux {

// Where adb is looked for, in order: "adb" on PATH, $ANDROID_HOME/platform-tools/adb,
// $HOME/Android/Sdk/platform-tools/adb.
std::vector<std::string> AdbCandidates();

// Runs "adb reverse tcp:PORT tcp:PORT" with the first candidate that starts, so the phone's
// connection to PORT over the USB cable reaches our loopback listener. Does not wait for it.
void AdbReverse(uint16_t port);

} // namespace relmux
