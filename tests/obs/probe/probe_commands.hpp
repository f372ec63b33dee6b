#pragma once

// Reads commands from the FIFO at path on the main window's event loop (see probe_commands.cpp).
void StartProbeCommands(const char *path);
