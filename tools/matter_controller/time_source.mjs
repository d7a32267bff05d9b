// A controller node that is a time source too: its root endpoint serves
// Time Synchronization's UTCTime from its own clock. It makes itself the
// node's trusted time source, or gives the node an NTP server, and watches
// the node's clock.
//
//   node time_source.mjs --storage DIR [--interface IF] [--timeout S] --phase P [--ntp ADDR]
//        [--code CODE | --address ADDR%IF --port 5540 (--setup-file FILE | --passcode N)]
//
// trusted: commissions the node (by its pairing code, or at the address
//   with the passcode given), sets itself as the node's TrustedTimeSource
//   and waits until the node says its time came from a node ("TimeSource: 3").
// ntp: the node commissioned before (same storage): no trusted source, the
//   NTP server ADDR as DefaultNTP; waits for "TimeSource: 4".
// failure: the node commissioned before: DefaultNTP ADDR (where nothing
//   answers, or nothing the node may take) and no trusted source; waits for
//   a TimeFailure event newer than any before ("TimeFailure: N", N its event
//   number), then prints the node's clock as it stands.
// set-utc: the node commissioned before: SetUTCTime with this node's clock
//   and --years Y (whole years of 365 days) on; prints "SetUTCTime: done".
// Once the node's time is set, prints "TimeSource: S", "Granularity: G" and
// "Offset ms: D" (the node's UTCTime less this node's clock). Exit 3 when commissioning
// fails, 2 (the usage on standard error) for a command line it does not
// take, 1 for anything else.
import { oneOf, readArgs, wholeNumbers } from "./args.mjs";
import {
    commissionNode, controllerOptions, createController, fail, loadStack, reachHint, readTarget, requireController,
    runController, targetProblem,
} from "./stack.mjs";

const usage = `usage: time_source.mjs --storage DIR --phase trusted --code CODE [--interface IF] [--timeout S]
       time_source.mjs --storage DIR --phase trusted --address ADDR%IF [--port 5540]
           (--setup-file FILE | --passcode N) [--interface IF] [--timeout S]
       time_source.mjs --storage DIR --phase ntp|failure --ntp ADDR [--interface IF] [--timeout S]
       time_source.mjs --storage DIR --phase set-utc --years Y [--interface IF] [--timeout S]
       time_source.mjs --help
`;
const opts = readArgs(usage, {
    ...controllerOptions,
    phase: { type: "string", default: "trusted" },
    ntp: { type: "string" },
    years: { type: "string", default: "0" },
    timeout: { type: "string", default: "150" },
}, o => {
    if (!o.storage) return "--storage is needed";
    const phase = oneOf(o, "phase", ["trusted", "ntp", "failure", "set-utc"]);
    if (phase) return phase;
    if (o.phase === "trusted") return targetProblem(o) ?? wholeNumbers(o, ["port", "passcode", "timeout"]);
    if ((o.phase === "ntp" || o.phase === "failure") && !o.ntp) return `--phase ${o.phase} needs --ntp ADDR`;
    return wholeNumbers(o, ["port", "passcode", "timeout", "years"]);
});

if (opts.phase !== "trusted") requireController(opts);
const stack = await loadStack(opts);
// Before the controller starts: a setup file that cannot be read, or a code
// that does not decode, is no failed commissioning.
const target = opts.phase === "trusted" ? await readTarget(opts) : undefined;
const { Seconds } = stack;
const { FabricAuthority, Invoke, Read } = await import("@matter/main/protocol");
const { TimeSynchronization } = await import("@matter/main/clusters/time-synchronization");
const { TimeSynchronizationServer } = await import("@matter/main/behaviors/time-synchronization");
const { AccessControlServer } = await import("@matter/main/behaviors/access-control");

const kTimeSynchronization = 0x38;
const kTimeFailure = 3;
const kMillisecondsGranularity = 3;
// AccessControl's values: privilege View, auth mode CASE.
const kView = 1;
const kCase = 2;

// This host's clock in µs since 1970: matter.js keeps epoch-us values on the
// Unix epoch (the wire's are from 2000).
function nowUs() {
    return Math.round(Date.now() * 1000);
}

const controller = await createController(stack, TimeSynchronizationServer);

async function readClock(peer) {
    const values = {};
    const request = Read(
        Read.Attribute({ endpoint: 0, cluster: TimeSynchronization, attributes: ["utcTime", "granularity", "timeSource"] }),
    );
    for await (const chunk of peer.interaction.read(request)) {
        for await (const entry of chunk) {
            if (entry.kind === "attr-value") values[["utcTime", "granularity", "timeSource"][Number(entry.path.attributeId)]] = entry.value;
        }
    }
    return values;
}

async function invoke(peer, command, fields) {
    const request = Invoke({ commands: [{ endpoint: 0, cluster: TimeSynchronization, command, fields }] });
    for await (const data of peer.interaction.invoke(request)) {
        for (const entry of data) {
            if (entry.kind === "cmd-status" && entry.status !== 0) throw new Error(`${command}: status ${entry.status}`);
        }
    }
}

function printClock(c) {
    console.log(`TimeSource: ${Number(c.timeSource)}`);
    if (c.utcTime === null || c.utcTime === undefined) return;
    console.log(`Granularity: ${c.granularity}`);
    console.log(`Offset ms: ${((Number(c.utcTime) - nowUs()) / 1000).toFixed(1)}`);
}

async function waitForSource(peer, source) {
    for (;;) {
        const c = await readClock(peer);
        if (Number(c.timeSource) === source && c.utcTime !== null && c.utcTime !== undefined) {
            printClock(c);
            return;
        }
        await new Promise(resolve => setTimeout(resolve, 500));
    }
}

async function highestTimeFailure(peer) {
    let highest = -1n;
    const request = Read({ events: [{ endpointId: 0, clusterId: kTimeSynchronization, eventId: kTimeFailure }] });
    for await (const chunk of peer.interaction.read(request)) {
        for await (const entry of chunk) {
            if (entry.kind === "event-value" && BigInt(entry.number) > highest) highest = BigInt(entry.number);
        }
    }
    return highest;
}

// This node's clock into its UTCTime, kept current while it runs.
async function serveTime() {
    const update = () => controller.setStateOf(TimeSynchronizationServer, { utcTime: nowUs(), granularity: kMillisecondsGranularity });
    await update();
    const timer = setInterval(() => update().catch(() => {}), 50);
    timer.unref();
}

// The node may read this one: View on its own fabric.
async function letNodeRead(own, nodeId) {
    const acl = controller.stateOf(AccessControlServer).acl ?? [];
    const entry = { privilege: kView, authMode: kCase, subjects: [nodeId], targets: null, fabricIndex: own.fabricIndex };
    await controller.setStateOf(AccessControlServer, { acl: [...acl, entry] });
}

await runController(controller, opts.timeout, async () => {
    let peer;
    if (opts.phase === "trusted") {
        // No subscription: the node keeps few, and this one reads what it needs.
        peer = await commissionNode(controller, opts, target, { timeout: Seconds(30), autoSubscribe: false });
    } else {
        peer = [...controller.peers].find(p => p.peerAddress !== undefined);
        if (peer === undefined) fail(1, "no commissioned node in the storage");
    }
    if (opts.phase === "set-utc") {
        const years = BigInt(opts.years);
        await invoke(peer, "setUtcTime", {
            utcTime: BigInt(nowUs()) + years * 365n * 86400n * 1000000n,
            granularity: kMillisecondsGranularity,
        });
        console.log("SetUTCTime: done");
        return;
    }
    const own = (await controller.env.load(FabricAuthority)).fabrics[0];
    await serveTime();
    await letNodeRead(own, peer.peerAddress.nodeId);

    if (opts.phase === "trusted") {
        await invoke(peer, "setTrustedTimeSource", { trustedTimeSource: { nodeId: own.nodeId, endpoint: 0 } });
        console.log(`TrustedTimeSource: ${BigInt(own.nodeId)}`);
        await waitForSource(peer, 3);
        return;
    }
    const before = await highestTimeFailure(peer);
    await invoke(peer, "setTrustedTimeSource", { trustedTimeSource: null });
    await invoke(peer, "setDefaultNtp", { defaultNtp: opts.ntp });
    console.log(`DefaultNTP: ${opts.ntp}`);
    if (opts.phase === "ntp") {
        await waitForSource(peer, 4);
        return;
    }
    for (;;) {
        const highest = await highestTimeFailure(peer);
        if (highest > before) {
            console.log(`TimeFailure: ${highest}`);
            printClock(await readClock(peer));
            return;
        }
        await new Promise(resolve => setTimeout(resolve, 1000));
    }
}, reachHint(opts));
