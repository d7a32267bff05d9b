#pragma once
// The device's recent log for the Matter stack's Diagnostic Logs: the last
// bytes the core log put out, kept from the Matter service's start on.

// Starts keeping the log (once; later calls do nothing).
void matter_recent_log_start();
// Hands the kept log to the stack as its log provider; with the stack lock.
void matter_recent_log_provide();
