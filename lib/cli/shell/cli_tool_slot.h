#pragma once
// One tool at a time: the tool commands share one slot, whichever shell
// they are typed in. A tool's module state (its record pointer, the radio
// set-up it drives) admits a single user.

// Takes the slot, or prints "Another tool is running" in red on the
// caller's standard output and returns false.
bool cli_tool_slot_take();
void cli_tool_slot_release();
bool cli_tool_slot_is_taken();

// Held for the whole of a tool's command body.
class CliToolSlot {
public:
    CliToolSlot() : taken_(cli_tool_slot_take()) {}
    ~CliToolSlot() {
        if(taken_) cli_tool_slot_release();
    }
    CliToolSlot(const CliToolSlot&) = delete;
    CliToolSlot& operator=(const CliToolSlot&) = delete;
    bool taken() const { return taken_; }

private:
    bool taken_;
};
