// A Matter controller for the device-level tests and benchmarks: opens a PASE
// session by the node's known address (no BLE, no DNS-SD discovery of its
// own), then reads and commands over that session.
//
//   node pase_onoff.mjs --address ADDR%IF [--port 5540] --setup-file FILE
//        --storage DIR [--interface IF] [--wrong-passcode] [--mode check|bench|hold]
//
// check: prints "VendorID: 0x...", "OnOff: ..." after each step, exit 0 when
//        every step answered; bench: prints "pase_read_ms: N" (PASE set-up and
//        one read); hold: one read, "PASE: open", then keeps the session until
//        its standard input ends. Exit 3 when PASE fails, 2 (the usage on
//        standard error) for a command line it does not take, 1 for
//        anything else.
import { oneOf, readArgs, wholeNumbers } from "./args.mjs";
import { addressProblem, controllerOptions, fail, loadStack, readPasscode } from "./stack.mjs";

const usage = `usage: pase_onoff.mjs --address ADDR%IF [--port 5540] (--setup-file FILE | --passcode N)
           --storage DIR [--interface IF] [--wrong-passcode] [--mode check|bench|hold] [--timeout S]
       pase_onoff.mjs --help
`;
const opts = readArgs(usage, {
    ...controllerOptions,
    "wrong-passcode": { type: "boolean", default: false },
    mode: { type: "string", default: "check" },
}, o => {
    if (!o.storage) return "--storage is needed";
    if (!o.address) return "--address is needed";
    if (!(o["setup-file"] || o.passcode)) return "--setup-file or --passcode is needed";
    return addressProblem(o) ?? oneOf(o, "mode", ["check", "bench", "hold"]) ?? wholeNumbers(o, ["port", "passcode", "timeout"]);
});

// Another passcode the node accepts as a value, for a pairing that must fail.
function otherPasscode(p) {
    const q = p === 99999998 ? 1 : p + 1;
    return q === 12345678 || q === 87654321 || q % 11111111 === 0 ? q + 1 : q;
}

const { Environment, Seconds } = await loadStack(opts);
const { CommissioningController } = await import("@project-chip/matter.js");
const { BasicInformation } = await import("@matter/main/clusters/basic-information");
const { OnOff } = await import("@matter/main/clusters/on-off");
const { EndpointNumber } = await import("@matter/main/types");

const passcode = opts["wrong-passcode"] ? otherPasscode(readPasscode(opts)) : readPasscode(opts);
const limit = Seconds(Number(opts.timeout));

const controller = new CommissioningController({
    environment: { environment: Environment.default, id: "k37-controller" },
    autoConnect: false,
    adminFabricLabel: "k37 tests",
});

let exitCode = 0;
try {
    await controller.start();
    const started = performance.now();
    let session;
    try {
        session = await controller.connectPaseChannel({
            discovery: {
                identifierData: {},
                knownAddress: { type: "udp", ip: opts.address, port: Number(opts.port) },
                timeout: limit,
            },
            passcode,
            commissioning: {},
        });
    } catch (error) {
        fail(3, `PASE failed: ${error?.message ?? error}`);
    }
    console.log("PASE: established");
    const client = await controller.createInteractionClient(session);
    const read = (endpoint, cluster, attribute) =>
        client.getAttribute({ endpointId: EndpointNumber(endpoint), clusterId: cluster.id, attribute, requestFromRemote: true });
    const vendor = await read(0, BasicInformation, BasicInformation.attributes.vendorId);
    if (opts.mode === "bench") {
        console.log(`pase_read_ms: ${(performance.now() - started).toFixed(1)}`);
    } else if (opts.mode === "hold") {
        // The session stays up until the standard input ends.
        console.log("PASE: open");
        process.stdin.resume();
        await new Promise(resolve => process.stdin.on("end", resolve).on("close", resolve));
    } else {
        console.log(`VendorID: 0x${Number(vendor).toString(16)}`);
        const onOff = async () => console.log(`OnOff: ${await read(1, OnOff, OnOff.attributes.onOff)}`);
        await onOff();
        for (const command of [OnOff.commands.on, OnOff.commands.toggle]) {
            await client.invoke({ endpointId: EndpointNumber(1), clusterId: OnOff.id, command, request: undefined });
            await onOff();
        }
    }
    await session.close?.();
} catch (error) {
    console.log(`failed: ${error?.stack ?? error}`);
    exitCode = 1;
}
await controller.close().catch(() => {});
process.exit(exitCode);
