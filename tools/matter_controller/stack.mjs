// What the scripts here share: the device's passcode from its setup file,
// the options of a controller against the device, and the stack loaded
// with its settings made before anything of it starts.
import { readFileSync } from "node:fs";

export function fail(code, text) {
    console.log(text);
    process.exit(code);
}

// The passcode given, or the one of the device's commissioning settings
// ("passcode=N").
export function readPasscode(opts) {
    if (opts.passcode) return Number(opts.passcode);
    const m = /^passcode=(\d+)\s*$/m.exec(readFileSync(opts["setup-file"], "utf8"));
    if (!m) fail(1, "no passcode in the setup file");
    return Number(m[1]);
}

export const controllerOptions = {
    address: { type: "string" },
    port: { type: "string", default: "5540" },
    "setup-file": { type: "string" },
    passcode: { type: "string" },
    storage: { type: "string" },
    interface: { type: "string" },
    timeout: { type: "string", default: "60" },
};

// @matter/main with the storage path, the mDNS interface and the log level
// set. The stack reads its own settings from the command line too: it gets
// none.
export async function loadStack(opts) {
    process.argv.length = 2;
    const main = await import("@matter/main");
    const vars = main.Environment.default.vars;
    vars.set("storage.path", opts.storage);
    if (opts.interface) vars.set("mdns.networkInterface", opts.interface);
    vars.set("mdns.ipv4", false);
    vars.set("log.level", process.env.MATTER_LOG_LEVEL ?? "error");
    return main;
}
