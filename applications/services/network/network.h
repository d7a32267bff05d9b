#pragma once
// Network start: the IP stack's thread, and the record "network" (no object)
// that marks it running.

// Start hook ("Init" thread): returns once the IP stack's thread runs.
void network_on_system_start();
// Per-thread network hook of a user of the "network" record; nothing to do
// on this stack. Returns its argument.
void* network_init_current_thread(void* instance);
