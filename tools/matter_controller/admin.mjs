// The administrator's side of a node commissioned before (same storage as
// commission.mjs), reached by CASE:
//
//   node admin.mjs --storage DIR --phase open-window|remove-own [--window S] [--timeout S]
//
// open-window: opens an enhanced commissioning window (timed
//   OpenCommissioningWindow) with a fresh passcode, discriminator and salt,
//   the PAKE verifier computed here; prints "Passcode: N",
//   "Discriminator: N" and the "Manual pairing code: N" they give, for the
//   next commissioner.
// remove-own: removes the controller's own fabric from the node (RemoveFabric
//   of the CurrentFabricIndex it reads); prints "Removed fabric N".
// Exit 1 on any failure.
import { createECDH, pbkdf2Sync, randomBytes, randomInt } from "node:crypto";
import { oneOf, readArgs, wholeNumbers } from "./args.mjs";
import { controllerOptions, createController, fail, loadStack, reachHint, requireController, runController } from "./stack.mjs";

const usage = `usage: admin.mjs --storage DIR --phase open-window|remove-own [--window S] [--interface IF] [--timeout S]
       admin.mjs --help
`;
const opts = readArgs(usage, {
    ...controllerOptions,
    phase: { type: "string" },
    window: { type: "string", default: "180" },
}, o => {
    if (!o.storage) return "--storage is needed";
    if (!o.phase) return "--phase is needed";
    return oneOf(o, "phase", ["open-window", "remove-own"]) ?? wholeNumbers(o, ["window", "timeout"]);
});

requireController(opts);
const stack = await loadStack(opts);
const { Read, Invoke } = await import("@matter/main/protocol");
const { AdministratorCommissioning } = await import("@matter/main/clusters/administrator-commissioning");
const { OperationalCredentials } = await import("@matter/main/clusters/operational-credentials");
const { ManualPairingCodeCodec } = await import("@matter/main/types");
const controller = await createController(stack);

// The SPAKE2+ verifier of Matter's PASE: w0s || w1s = PBKDF2-SHA256 of the
// passcode (4 bytes little-endian), 80 bytes; w0 = w0s mod n, L = (w1s mod n) G.
const P256_N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551n;
function verifier(passcode, salt, iterations) {
    const pin = Buffer.alloc(4);
    pin.writeUInt32LE(passcode);
    const ws = pbkdf2Sync(pin, salt, iterations, 80, "sha256");
    const reduce = bytes => BigInt(`0x${bytes.toString("hex")}`) % P256_N;
    const scalar = v => Buffer.from(v.toString(16).padStart(64, "0"), "hex");
    const ecdh = createECDH("prime256v1");
    ecdh.setPrivateKey(scalar(reduce(ws.subarray(40, 80))));
    return Buffer.concat([scalar(reduce(ws.subarray(0, 40))), ecdh.getPublicKey(null, "uncompressed")]);
}

// A passcode a node accepts: none of the repeated-digit or sequential ones.
function randomPasscode() {
    const invalid = new Set([0, 11111111, 22222222, 33333333, 44444444, 55555555, 66666666, 77777777, 88888888,
        99999999, 12345678, 87654321]);
    for (;;) {
        const p = randomInt(1, 99999999);
        if (!invalid.has(p)) return p;
    }
}

async function invokeRoot(peer, cluster, command, fields, timed) {
    for await (const data of peer.interaction.invoke(Invoke({ commands: [{ endpoint: 0, cluster, command, fields }], timed }))) {
        for (const entry of data) {
            if (entry.kind === "cmd-status" && entry.status !== 0) {
                throw new Error(`${command}: status ${entry.status} cluster status ${entry.clusterStatus}`);
            }
            if (entry.kind === "cmd-response") return entry.data;
        }
    }
    return undefined;
}

async function readRoot(peer, cluster, attribute) {
    for await (const data of peer.interaction.read(Read(Read.Attribute({ endpoint: 0, cluster, attributes: [attribute] })))) {
        for await (const entry of data) {
            if (entry.kind === "attr-value") return entry.value;
        }
    }
    throw new Error(`no ${attribute} in the report`);
}

await runController(controller, opts.timeout, async () => {
    const peer = [...controller.peers].find(p => p.peerAddress !== undefined);
    if (peer === undefined) fail(1, "no commissioned node in the storage");
    if (opts.phase === "open-window") {
        const passcode = randomPasscode();
        const discriminator = randomInt(0, 4096);
        const salt = randomBytes(32);
        const iterations = 1000;
        await invokeRoot(peer, AdministratorCommissioning, "openCommissioningWindow", {
            commissioningTimeout: Number(opts.window),
            pakePasscodeVerifier: verifier(passcode, salt, iterations),
            discriminator,
            iterations,
            salt,
        }, true);
        const code = ManualPairingCodeCodec.encode({ discriminator, passcode });
        console.log(`Window opened\nPasscode: ${passcode}\nDiscriminator: ${discriminator}\nManual pairing code: ${code}`);
    } else {
        const index = await readRoot(peer, OperationalCredentials, "currentFabricIndex");
        const answer = await invokeRoot(peer, OperationalCredentials, "removeFabric", { fabricIndex: index }, false);
        if (answer?.statusCode !== 0) throw new Error(`RemoveFabric: NOCResponse ${answer?.statusCode}`);
        console.log(`Removed fabric ${index}`);
    }
}, reachHint(opts));
