#pragma once
// Named records: services publish an object under a name; openers wait for it.

void mivo_record_init();
void mivo_record_create(const char* name, void* data);
// Waits without limit until the record exists; returns its data.
void* mivo_record_open(const char* name);
