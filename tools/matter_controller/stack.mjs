// What the scripts here share: the device's passcode from its setup file,
// the options of a controller against the device, and the stack loaded
// with its settings made before anything of it starts.
import { readFileSync } from "node:fs";
import { networkInterfaces } from "node:os";
import { oneLine } from "./args.mjs";

export function fail(code, text) {
    console.log(text);
    process.exit(code);
}

// The passcode given, or the one of the device's commissioning settings
// ("passcode=N").
export function readPasscode(opts) {
    if (opts.passcode) return Number(opts.passcode);
    const m = /^passcode=(\d+)\s*$/m.exec(readFileSync(opts["setup-file"], "utf8"));
    if (!m) throw new Error(`${opts["setup-file"]}: no line passcode=N`);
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
    // Said in one line before the stack starts: the stack itself reports a
    // missing interface with a trace of its own.
    if (opts.interface && !(opts.interface in networkInterfaces())) {
        throw new Error(`--interface ${opts.interface}: no such network interface with an address here`);
    }
    process.argv.length = 2;
    const main = await import("@matter/main");
    const vars = main.Environment.default.vars;
    vars.set("storage.path", opts.storage);
    if (opts.interface) vars.set("mdns.networkInterface", opts.interface);
    vars.set("mdns.ipv4", false);
    vars.set("log.level", process.env.MATTER_LOG_LEVEL ?? "error");
    return main;
}

// The controller node of these scripts, on the stack loadStack gave; its
// root endpoint serves `behaviors` too.
export function createController({ ServerNode, ControllerBehavior }, ...behaviors) {
    return ServerNode.create(ServerNode.RootEndpoint.with(ControllerBehavior, ...behaviors), {
        id: "k37-controller",
        network: { ble: false, ipv4: false, port: 0 },
        controller: { adminFabricLabel: "k37 tests", ble: false },
        commissioning: { enabled: false },
        subscriptions: { persistenceEnabled: false },
    });
}

// Starts `controller`, runs `body` and closes the controller within
// `timeoutS` seconds, and exits: 1 when `body` threw or it all took too long.
export async function runController(controller, timeoutS, body) {
    const watchdog = setTimeout(() => fail(1, `failed: no end within ${timeoutS} s`), Number(timeoutS) * 1000);
    let exitCode = 0;
    try {
        await controller.start();
        await body();
    } catch (error) {
        console.log(`failed: ${oneLine(error)}`);
        exitCode = 1;
    }
    // The close is bounded too: a script that cannot end must say so.
    await controller.close().catch(() => {});
    clearTimeout(watchdog);
    process.exit(exitCode);
}

// The node at the address of `opts` commissioned into the controller's
// fabric with `passcode` (exit 3 when that fails); its peer.
export async function commissionAt(controller, opts, passcode, Seconds) {
    const [ip, scope] = opts.address.split("%");
    const peer = await controller.peers.forDescriptor({
        addresses: [{ type: "udp", ip: scope ? `${ip}%${scope}` : ip, port: Number(opts.port) }],
    });
    try {
        await peer.commission({ passcode, timeout: Seconds(30) });
    } catch (error) {
        fail(3, `Commissioning failed: ${error?.message ?? error}`);
    }
    console.log("Commissioned");
    return peer;
}
