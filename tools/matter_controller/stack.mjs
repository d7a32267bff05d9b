// What the scripts here share: the device's passcode from its setup file,
// the options of a controller against the device, how the node to
// commission is given, and the stack loaded with its settings made before
// anything of it starts. Failures go to standard error.
import { existsSync, readFileSync } from "node:fs";
import { networkInterfaces } from "node:os";
import { join } from "node:path";
import { exitWith, oneLine } from "./args.mjs";

export function fail(code, text) {
    process.stderr.write(`${text}\n`);
    process.exit(code);
}

// What to check when the node does not answer.
export function reachHint(opts) {
    const where = opts.interface ? `--interface ${opts.interface}` : "an --interface";
    return `check that the node's station is up (k37_peer wifi init, wifi connect) and that ${where} reaches it`;
}

// Errors that say the node was not reached (not that it refused).
function unreached(error) {
    return /unreachable|timed? ?out|timeout|could not connect|no device could be commissioned|not been located/i.test(
        `${error?.name ?? ""} ${oneLine(error)}`,
    );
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
    code: { type: "string" },
    port: { type: "string", default: "5540" },
    "setup-file": { type: "string" },
    passcode: { type: "string" },
    storage: { type: "string" },
    interface: { type: "string" },
    timeout: { type: "string", default: "60" },
};

// What is wrong with --address, or nothing: a link-local address is only
// reached through its interface.
export function addressProblem(o) {
    if (o.address !== undefined && /^fe[89ab][0-9a-f]:/i.test(o.address) && !o.address.includes("%")) {
        return `--address ${o.address} is link-local: it needs its interface, ${o.address}%IF`;
    }
    return undefined;
}

// What is wrong with how the node to commission is given, or nothing: by a
// pairing code (--code, the node found by its commissionable advertisement,
// or at --address), or at --address with --setup-file or --passcode.
export function targetProblem(o) {
    if (o.code !== undefined) {
        if (o.passcode !== undefined || o["setup-file"] !== undefined) return "--code, --passcode and --setup-file: one of them";
        const digits = o.code.replace(/[-\s]/g, "");
        if (!/^MT:[0-9A-Z.-]+$/.test(o.code) && !/^(\d{11}|\d{21})$/.test(digits)) {
            return `--code takes a QR code payload (MT:...) or a manual pairing code of 11 or 21 digits, not ${o.code}`;
        }
        return addressProblem(o);
    }
    if (!o.address) return "--address or --code is needed to commission";
    if (!(o["setup-file"] || o.passcode)) return "--setup-file or --passcode is needed to commission";
    return addressProblem(o);
}

// A script that works with the controller made before: a storage that holds
// none is named before anything starts, and no store is made for it.
export function requireController(opts) {
    if (!existsSync(join(opts.storage, kControllerId, "fabrics.fabrics"))) {
        fail(1, `--storage ${opts.storage} holds no controller (commission.mjs --storage ${opts.storage} makes one)`);
    }
}

// The node to commission: its passcode and, for a pairing code, what finds
// it by its commissionable advertisement (its long discriminator in a QR
// code, the short one in a manual code). Needs the stack loaded.
// A setup file that cannot be read, or a code that does not decode, ends
// the script in one line.
export async function readTarget(opts) {
    try {
        if (opts.code === undefined) return { passcode: readPasscode(opts) };
    } catch (error) {
        exitWith(error);
    }
    const { QrPairingCodeCodec, ManualPairingCodeCodec } = await import("@matter/main/types");
    try {
        if (opts.code.startsWith("MT:")) {
            const [{ passcode, discriminator }] = QrPairingCodeCodec.decode(opts.code);
            return { passcode, discovery: { discriminator } };
        }
        const { passcode, shortDiscriminator } = ManualPairingCodeCodec.decode(opts.code);
        return { passcode, discovery: { shortDiscriminator } };
    } catch (error) {
        exitWith(new Error(`--code ${opts.code}: ${oneLine(error)}`));
    }
}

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

const kControllerId = "k37-controller";

// The controller node of these scripts, on the stack loadStack gave; its
// root endpoint serves `behaviors` too.
export function createController({ ServerNode, ControllerBehavior }, ...behaviors) {
    return ServerNode.create(ServerNode.RootEndpoint.with(ControllerBehavior, ...behaviors), {
        id: kControllerId,
        network: { ble: false, ipv4: false, port: 0 },
        controller: { adminFabricLabel: "k37 tests", ble: false },
        commissioning: { enabled: false },
        subscriptions: { persistenceEnabled: false },
    });
}

// Starts `controller`, runs `body` and closes the controller within
// `timeoutS` seconds, and exits: 1 when `body` threw or it all took too long.
// A node that does not answer gets `hint`, what to check, on the line.
export async function runController(controller, timeoutS, body, hint) {
    const watchdog = setTimeout(
        () => fail(1, `failed: no end within ${timeoutS} s${hint ? `: ${hint}` : ""}`),
        Number(timeoutS) * 1000,
    );
    let exitCode = 0;
    try {
        await controller.start();
        await body();
    } catch (error) {
        process.stderr.write(`failed: ${oneLine(error)}${hint && unreached(error) ? `: ${hint}` : ""}\n`);
        exitCode = 1;
    }
    // The close is bounded too: a script that cannot end must say so.
    await controller.close().catch(() => {});
    clearTimeout(watchdog);
    process.exit(exitCode);
}

// The node `target` gives (readTarget) commissioned into the controller's
// fabric, `options` passed on (exit 3 when that fails); its peer. At
// --address when given, else found by the code's discriminator (the
// options' timeout bounds that search too).
export async function commissionNode(controller, opts, target, options) {
    let peer;
    try {
        if (opts.address) {
            const [ip, scope] = opts.address.split("%");
            peer = await controller.peers.forDescriptor({
                addresses: [{ type: "udp", ip: scope ? `${ip}%${scope}` : ip, port: Number(opts.port) }],
            });
            await peer.commission({ ...options, passcode: target.passcode });
        } else {
            peer = await controller.peers.commission({ ...options, ...target.discovery, passcode: target.passcode });
        }
    } catch (error) {
        fail(3, `Commissioning failed: ${oneLine(error)}${unreached(error) ? `: ${reachHint(opts)}` : ""}`);
    }
    console.log("Commissioned");
    return peer;
}
